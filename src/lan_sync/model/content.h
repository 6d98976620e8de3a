// The recognised text of an image record as it travels between devices: the current result with
// its prompt and engine details, and every stored version of it. Reading checks JSON shapes only;
// the limits on versions and size are checked where a content is built and applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tova::lan_sync {

// Members in declaration order, which is also the key order written and the array form's order
// (here `timestamp` comes fifth). An optional text is absent or present; "" is present.
struct SyncVersion {
  std::string id;
  std::string result;
  std::optional<std::string> prompt_name;
  std::optional<std::string> prompt_text;
  std::int64_t timestamp = 0;  // milliseconds since the Unix epoch
  std::optional<std::string> engine;
  std::optional<std::string> model;
  bool operator==(const SyncVersion&) const = default;
};

struct SyncContent {
  std::int64_t timestamp = 0;  // the record's time, milliseconds since the Unix epoch
  std::string result;          // may be empty
  std::optional<std::string> ocr_status;  // free text ("incomplete", "no_text", ...)
  std::optional<std::string> prompt_name;
  std::optional<std::string> prompt_text;
  std::optional<std::string> engine;
  std::optional<std::string> model;
  std::vector<SyncVersion> versions;  // in the record's version order
  bool operator==(const SyncContent&) const = default;
};

// Foreign and repeated keys refused, null the same as absence for the optional texts only; the
// array form must hold every member (seven or eight elements). Writers write every key, an
// absent optional as null.
const json::Record<SyncVersion>& describe(json::Tag<SyncVersion>);
const json::Record<SyncContent>& describe(json::Tag<SyncContent>);

// Readers from a value already parsed; the failure is the JSON reader's description (the
// enclosing message's reader reports SYNC_INVALID_MESSAGE).
Result<SyncContent> read_sync_content(const json::Value& value);
// A JSON array of versions (null or an object fails); the first failing element fails the list.
Result<std::vector<SyncVersion>> read_sync_versions(const json::Value& value);
// From JSON text: one value at most 128 levels deep, nothing but white space after it; any
// failure is SYNC_INVALID_MESSAGE.
Result<SyncContent> read_sync_content_text(std::string_view text);

// Appends the compact object, keys in declaration order.
void write_sync_content(std::string& out, const SyncContent& content);

}  // namespace tova::lan_sync
