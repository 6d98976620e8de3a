#include "lan_sync/model/files.h"

#include "core/json_record.h"
#include "lan_sync/model/leaf_text.h"

namespace tova::lan_sync {

const json::Record<SyncFile>& describe(json::Tag<SyncFile>) {
  static const auto& r = json::describe_record<SyncFile>("SyncFile", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("name", &SyncFile::name).required();
    r.field("size", &SyncFile::size).required();
    r.field("sha256", &SyncFile::sha256).required();
  });
  return r;
}

const json::Record<TransferGroup>& describe(json::Tag<TransferGroup>) {
  static const auto& r = json::describe_record<TransferGroup>("TransferGroup", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("id", &TransferGroup::id).required();
    r.field("sourceId", &TransferGroup::source_id).required();
    r.field("name", &TransferGroup::name).required();
    r.field("position", &TransferGroup::position).required();
    r.field("count", &TransferGroup::count).required();
    // The array form may end before it: a sender without a creation time leaves it out.
    r.field("createdAtMs", &TransferGroup::created_at_ms).omit_empty();
  });
  return r;
}

Result<SyncFile> read_sync_file(const json::Value& value) { return json::decode<SyncFile>(value); }
Result<TransferGroup> read_transfer_group(const json::Value& value) { return json::decode<TransferGroup>(value); }
Result<SyncFile> read_sync_file_text(std::string_view text) { return read_leaf_message_text<SyncFile>(text); }
Result<TransferGroup> read_transfer_group_text(std::string_view text) {
  return read_leaf_message_text<TransferGroup>(text);
}

void write_sync_file(std::string& out, const SyncFile& file) { json::encode_into(out, file); }
void write_transfer_group(std::string& out, const TransferGroup& group) { json::encode_into(out, group); }

}  // namespace tova::lan_sync
