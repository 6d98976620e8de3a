// The table and file work of the four dropped-file commands, each under the drop table's lock.
// The session checks around them are the commands' own (drop_commands.h); nothing here looks at
// the LAN session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"


namespace tova::lan_sync {

struct DropFileState;

// The portable file-name rule: 1 to 240 bytes, no reserved device stem, no forbidden character.
bool is_valid_drop_name(std::string_view name);

// One new folder of mode 0700, parents not created; "SYNC_FILE_WRITE_FAILED".
Status<> create_drop_directory(const std::filesystem::path& path);

// A header's value when present, not empty and all visible ASCII or tabs; else "SYNC_FILE_INVALID".
// Names match without regard to ASCII case.
Result<std::string> read_drop_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                     std::string_view name);

// An optional "+" then one or more decimal digits, within 64 bits; else "SYNC_FILE_INVALID_OFFSET".
Result<std::uint64_t> parse_drop_offset(std::string_view text);

// A new drop owned by `peer_id`: the name rule ("SYNC_FILE_INVALID"), at most 8 GiB
// ("SYNC_FILE_TOO_LARGE"), at most 16 pending and 16 GiB declared in all ("SYNC_FILE_SPOOL_FULL"),
// then the drops directory (created when absent), the drop's folder and its file (new, write-only,
// 0600). The answer is the new id; a failure leaves no entry.
Result<std::string> begin_pending_drop(DropFileState& drops, const std::string& peer_id, const std::string& name,
                                       std::uint64_t size);

// Writes one chunk at `offset`, which must be the bytes written so far. An unknown id
// ("SYNC_FILE_NOT_READY"), another owner ("SYNC_SESSION_EXPIRED") or a broken lock leave the table
// as it was; every other refusal discards the drop ("SYNC_FILE_NOT_READY" once finished,
// "SYNC_FILE_INVALID_OFFSET", "SYNC_FILE_UNAVAILABLE", "SYNC_FILE_NOT_REGULAR",
// "SYNC_FILE_CHANGED" when the file's length moved from outside, "SYNC_FILE_WRITE_FAILED").
Status<> append_drop_chunk(DropFileState& drops, const std::string& peer_id, const std::string& id,
                           std::uint64_t offset, std::span<const std::uint8_t> chunk);

// Flushes the complete file to the device, closes it and answers its path; a finished drop answers
// the same path again after the same checks. Refusals as for append (a short or changed file is
// "SYNC_FILE_CHANGED", a link put in its place "SYNC_FILE_NOT_REGULAR").
Result<std::string> finish_pending_drop(DropFileState& drops, const std::string& peer_id, const std::string& id);

// Discards the drop when `peer_id` owns it ("SYNC_SESSION_EXPIRED" and nothing changes when another
// does); an unknown id is a success. Releases the idle drops directory afterwards.
Status<> discard_owned_drop(DropFileState& drops, const std::string& peer_id, const std::string& id);

}  // namespace tova::lan_sync
