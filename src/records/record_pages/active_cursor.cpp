#include "records/record_pages/active_cursor.h"

#include "core/base64.h"
#include "core/json.h"

namespace tova {

const json::Record<ActiveCursor>& describe(json::Tag<ActiveCursor>) {
  static const auto& r = json::describe_record<ActiveCursor>("ActiveCursor", [](auto& r) {
    r.field("version", &ActiveCursor::version).required();
    r.field("kind", &ActiveCursor::kind).required();
    r.field("querySha256", &ActiveCursor::query_sha256).required();
    r.field("sortValue", &ActiveCursor::sort_value).required();
    r.field("primaryKey", &ActiveCursor::primary_key).required();
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(false);
  });
  return r;
}

Result<std::string, StorageError> encode_active_cursor(const ActiveCursor& cursor) {
  return base64::encode(json::encode_text(cursor), base64::Alphabet::UrlSafe);
}

Result<ActiveCursorPosition, StorageError> decode_active_cursor(std::string_view text, std::string_view kind,
                                                                std::string_view query_hash) {
  if (text.size() > kActiveCursorMaxTextBytes) return err(StorageError::invalid_data("active cursor 超过长度限制"));
  auto bytes = base64::decode(text, base64::DecodeOptions{base64::Alphabet::UrlSafe, false});
  if (!bytes) return err(StorageError::invalid_data("无效的 active cursor 编码"));
  if (bytes->size() > kActiveCursorMaxJsonBytes)
    return err(StorageError::invalid_data("active cursor 内容超过长度限制"));
  const std::string_view json_text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto cursor = json::decode_text<ActiveCursor>(json_text);
  if (!cursor) return err(StorageError::invalid_data("无效的 active cursor 内容"));
  if (cursor->version != 1 || cursor->kind != kind || cursor->query_sha256 != query_hash ||
      cursor->primary_key <= 0)
    return err(StorageError::invalid_data("active cursor 与当前查询不匹配"));
  return ActiveCursorPosition{cursor->sort_value, cursor->primary_key};
}

}  // namespace tova
