// The keyset cursor of every live record list: a compact JSON object in URL-safe base64 without
// padding, accepted back only for the same page kind and query hash. Nothing is kept on the native
// side between pages; the cursor is the whole state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"
#include "storage/errors.h"

namespace tova {

struct ActiveCursor {
  std::uint8_t version = 1;
  std::string kind;
  std::string query_sha256;
  std::int64_t sort_value = 0;
  std::int64_t primary_key = 0;
};
// Keys in this order, each exactly once; no other key; the object form only.
const json::Record<ActiveCursor>& describe(json::Tag<ActiveCursor>);

// The keyset position (sort value, primary key) of the last row of a page.
struct ActiveCursorPosition {
  std::int64_t sort_value = 0;
  std::int64_t primary_key = 0;
  bool operator==(const ActiveCursorPosition&) const = default;
};

inline constexpr std::size_t kActiveCursorMaxTextBytes = 1024;
inline constexpr std::size_t kActiveCursorMaxJsonBytes = 512;

// The cursor's text: its compact JSON in URL-safe unpadded base64.
Result<std::string, StorageError> encode_active_cursor(const ActiveCursor& cursor);

// Checks a cursor text against the query it is sent with and returns its position. Refusals, in
// the order they are checked: "active cursor 超过长度限制", "无效的 active cursor 编码",
// "active cursor 内容超过长度限制", "无效的 active cursor 内容", "active cursor 与当前查询不匹配".
Result<ActiveCursorPosition, StorageError> decode_active_cursor(std::string_view text, std::string_view kind,
                                                                std::string_view query_hash);

}  // namespace tova
