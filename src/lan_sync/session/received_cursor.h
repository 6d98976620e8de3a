// How far this device's database got with the events of the room it last took part in as a
// member, kept in a small file beside the database: a crash takes the session's memory with it,
// and a resumed join must be able to tell whether the room still gives it everything it missed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tova::lan_sync {

inline constexpr std::string_view kReceivedCursorFileName = "lan-sync-received.json";

// The room (its identity), this device's peer id in it, the host's address as the invitation gave
// it (a hosting session listens on a port of its own, so a restarted host has another), and the
// cursor of the last answer whose events the database holds.
struct ReceivedCursorMark {
  std::string room_id;
  std::string peer_id;
  std::string host;
  std::uint64_t cursor = 0;
  bool operator==(const ReceivedCursorMark&) const = default;
};

// The file for the database at `database_path`.
std::filesystem::path received_cursor_path(const std::filesystem::path& database_path);

// The mark in `file`; none when the file is missing or unreadable (then nothing is known).
std::optional<ReceivedCursorMark> read_received_cursor(const std::filesystem::path& file);

// Replaces the file (a reader sees the old mark or the new one). Not flushed to disk on every
// exchange: a crash of the program loses nothing of it, and a mark older than the database only
// makes the next resumed join warn where it need not.
bool write_received_cursor(const std::filesystem::path& file, const ReceivedCursorMark& mark);

// Whether the answer to a resumed join skips events the database never received: the same room,
// peer and hosting session, and the room's cursor beyond the stored one. A room that kept this
// member's cursor answers with one at most the stored one.
bool resume_skips_changes(const std::optional<ReceivedCursorMark>& stored, const ReceivedCursorMark& answered);

// The member worker's writer: the mark of its session, written again whenever the cursor moves.
class ReceivedCursorWriter {
 public:
  ReceivedCursorWriter(std::filesystem::path file, ReceivedCursorMark mark);
  void note(std::uint64_t cursor);

 private:
  std::filesystem::path file_;
  ReceivedCursorMark mark_;
  bool written_ = false;
};

}  // namespace tova::lan_sync
