#include "lan_sync/model/content.h"

#include "core/json_record.h"
#include "lan_sync/model/leaf_text.h"

namespace tova::lan_sync {

const json::Record<SyncVersion>& describe(json::Tag<SyncVersion>) {
  static const auto& r = json::describe_record<SyncVersion>("SyncVersion", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.whole_array();
    r.field("id", &SyncVersion::id).required();
    r.field("result", &SyncVersion::result).required();
    r.field("promptName", &SyncVersion::prompt_name);
    r.field("promptText", &SyncVersion::prompt_text);
    r.field("timestamp", &SyncVersion::timestamp).required();
    r.field("engine", &SyncVersion::engine);
    r.field("model", &SyncVersion::model);
  });
  return r;
}

const json::Record<SyncContent>& describe(json::Tag<SyncContent>) {
  static const auto& r = json::describe_record<SyncContent>("SyncContent", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.whole_array();
    r.field("timestamp", &SyncContent::timestamp).required();
    r.field("result", &SyncContent::result).required();
    r.field("ocrStatus", &SyncContent::ocr_status);
    r.field("promptName", &SyncContent::prompt_name);
    r.field("promptText", &SyncContent::prompt_text);
    r.field("engine", &SyncContent::engine);
    r.field("model", &SyncContent::model);
    r.field("versions", &SyncContent::versions).required();
  });
  return r;
}

Result<SyncContent> read_sync_content(const json::Value& value) { return json::decode<SyncContent>(value); }

Result<std::vector<SyncVersion>> read_sync_versions(const json::Value& value) {
  return json::decode<std::vector<SyncVersion>>(value);
}

Result<SyncContent> read_sync_content_text(std::string_view text) {
  return read_leaf_message_text<SyncContent>(text);
}

void write_sync_content(std::string& out, const SyncContent& content) { json::encode_into(out, content); }

}  // namespace tova::lan_sync
