// The session's list of incoming files as the LAN status shows it ("incomingFiles"): newest first,
// at most eight entries, each in phase "receiving", "paused", "saving" or "failed". Every function
// takes the list's own lock and no other; a poisoned list is used as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tova::lan_sync {

struct LanSessionShared;
struct IncomingTransfer;

inline constexpr std::size_t kMaxIncomingFileEntries = 8;
inline constexpr const char* kIncomingFileReceiving = "receiving";
inline constexpr const char* kIncomingFilePaused = "paused";
inline constexpr const char* kIncomingFileSaving = "saving";
inline constexpr const char* kIncomingFileFailed = "failed";

// Removes the entries of `key` and puts a new one at the front for the transfer (phase
// "receiving", bytes 0, no error; peer id = the key up to its first ':', empty without one);
// the oldest entries beyond eight go.
void push_incoming_file_entry(LanSessionShared& shared, const std::string& key, const IncomingTransfer& transfer);

// Sets phase and bytes of the newest entry when it has `key`; otherwise nothing changes.
void update_incoming_file_entry(LanSessionShared& shared, std::string_view key, std::string_view phase,
                                std::uint64_t bytes);

// Removes every entry of `key`.
void remove_incoming_file_entries(LanSessionShared& shared, std::string_view key);

// The first entry of `key` becomes "failed" with `error`.
void fail_incoming_file_entry(LanSessionShared& shared, std::string_view key, std::string error);

}  // namespace tova::lan_sync
