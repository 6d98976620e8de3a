// The ledger entry of one received file: what the receive spool writes before the first byte of
// the file reaches its folder, so that after a crash the program knows what it may remove and how
// to recognise it. One compact JSON object per ledger file, read back strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova::lan_sync {

inline constexpr std::uint32_t kReceiveLedgerVersion = 1;
// The owner tag every entry carries (the application id + "/lan-receive").
inline constexpr std::string_view kReceiveLedgerApplication = "com.pelkaro.desktop/lan-receive";
inline constexpr std::string_view kReceiveTemporaryPrefix = ".receive-";
inline constexpr std::size_t kMaxReceiveLedgerBytes = 4096;

struct ReceiveLedgerEntry {
  std::uint32_t version = kReceiveLedgerVersion;
  std::string application;
  std::string target;     // normalized receive target, relative to the data root
  std::string temporary;  // ".receive-" + nonce, beside the target
  std::string nonce;      // 32 lower-case hex digits
  std::string sha256;     // declared digest, 64 lower-case hex digits
  std::uint64_t size = 0;  // declared size, at most 8 GiB
  bool operator==(const ReceiveLedgerEntry&) const = default;
};

// The ledger file's name for a normalized target: its SHA-256 in lower-case hex + ".json".
std::string receive_ledger_file_name(std::string_view normalized_target);

// The compact encoding, keys in field order; "SYNC_FILE_INVALID" when it would not fit a ledger
// file (over 4096 bytes), so whatever is written can be read back.
Result<std::string> write_receive_ledger_entry(const ReceiveLedgerEntry& entry);

// Reads ledger bytes: any key order and white space, each key exactly once, no other key, nothing
// after the object; then the field rules (the target's own code first, then each
// "SYNC_FILE_INVALID": version 1, the owner tag, the target in normalized form, size at most
// 8 GiB, lower-case digest and nonce, temporary = ".receive-" + nonce, and `file_name` the name
// the target gives). More than 4096 bytes is "SYNC_FILE_INVALID" before parsing.
Result<ReceiveLedgerEntry> parse_receive_ledger_entry(std::string_view bytes, std::string_view file_name);

// Reads the open ledger file `fd` from its start (at most 4097 bytes): nothing when it is empty
// (reserved), else parse_receive_ledger_entry. Examining, rewinding or reading failures are
// "SYNC_FILE_UNAVAILABLE"; a file over 4096 bytes is "SYNC_FILE_INVALID".
Result<std::optional<ReceiveLedgerEntry>> read_receive_ledger_entry(int fd, std::string_view file_name);

}  // namespace tova::lan_sync
