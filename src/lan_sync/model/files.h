// A file that a file record refers to (name, size, digest; its bytes travel separately) and the
// content group a record is sent in. Reading checks JSON shapes only: the file rules are checked
// by the file transfer, and a group's values are the user interface's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace tova::lan_sync {

struct SyncFile {
  std::string name;  // without any folder part
  std::uint64_t size = 0;
  std::string sha256;  // hexadecimal, as the sender wrote it
  bool operator==(const SyncFile&) const = default;
};

struct TransferGroup {
  std::string id;
  std::string source_id;
  std::string name;
  std::uint64_t position = 0;  // not related to count by the reader
  std::uint64_t count = 0;
  std::optional<std::int64_t> created_at_ms;  // left out of the text when absent
  bool operator==(const TransferGroup&) const = default;
};

// Foreign and repeated keys refused; every member but createdAtMs required (null is none
// there). Array forms: a file exactly three elements, a group five or six.
const json::Record<SyncFile>& describe(json::Tag<SyncFile>);
const json::Record<TransferGroup>& describe(json::Tag<TransferGroup>);

// Readers from a value already parsed; the failure is the JSON reader's description.
Result<SyncFile> read_sync_file(const json::Value& value);
Result<TransferGroup> read_transfer_group(const json::Value& value);
// From JSON text (one value, at most 128 levels); any failure is SYNC_INVALID_MESSAGE.
Result<SyncFile> read_sync_file_text(std::string_view text);
Result<TransferGroup> read_transfer_group_text(std::string_view text);

// Append the compact objects, keys in declaration order.
void write_sync_file(std::string& out, const SyncFile& file);
void write_transfer_group(std::string& out, const TransferGroup& group);

}  // namespace tova::lan_sync
