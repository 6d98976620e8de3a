/*
 * Keeps a small JSON record beside the database of how far received events got, and judges from it
 * whether a resumed join has a gap. The writer object holds the session's mark in memory and puts
 * it on disk through a temporary file and a rename. A missing, oversized or undecodable file reads
 * as no mark, and without a mark the gap check answers false.
 */
#include "lan_sync/session/received_cursor.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "core/fs_util.h"
#include "core/json_record.h"

namespace tova::lan_sync {

namespace {

// The largest file still read: 4096 bytes pass, 4097 count as no mark.
constexpr std::uintmax_t kReceivedCursorMaxBytes = 4096;

struct ReceivedCursorDocument {
  std::uint32_t version = 1;
  std::string room;
  std::string peer;
  std::string host;
  std::uint64_t cursor = 0;
};

const json::Record<ReceivedCursorDocument>& describe(json::Tag<ReceivedCursorDocument>) {
  static const auto& r = json::describe_record<ReceivedCursorDocument>("ReceivedCursor", [](auto& r) {
    // Strict both ways: an unknown or a missing key fails the decode, so adding a required field
    // or removing one makes files already on disk read as no mark.
    r.unknown_keys(json::UnknownKeys::Refuse).positional(false);
    r.field("version", &ReceivedCursorDocument::version).required();
    r.field("room", &ReceivedCursorDocument::room).required();
    r.field("peer", &ReceivedCursorDocument::peer).required();
    r.field("host", &ReceivedCursorDocument::host).required();
    r.field("cursor", &ReceivedCursorDocument::cursor).required();
  });
  return r;
}

}  // namespace

std::filesystem::path received_cursor_path(const std::filesystem::path& database_path) {
  return database_path.parent_path() / kReceivedCursorFileName;
}

std::optional<ReceivedCursorMark> read_received_cursor(const std::filesystem::path& file) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size > kReceivedCursorMaxBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto document = json::decode_text<ReceivedCursorDocument>(text);
  if (!document || document->version != 1) return std::nullopt;
  return ReceivedCursorMark{std::move(document->room), std::move(document->peer), std::move(document->host),
                            document->cursor};
}

bool write_received_cursor(const std::filesystem::path& file, const ReceivedCursorMark& mark) {
  // Filled by position: room, peer and host are all strings, so a swapped pair would still
  // compile.
  const ReceivedCursorDocument document{1, mark.room_id, mark.peer_id, mark.host, mark.cursor};
  const std::string text = json::encode_text(document);
  // In the target's own directory, so the rename below stays within one file system.
  const std::filesystem::path temporary = file.parent_path() / atomic_write_temporary_name(kReceivedCursorFileName);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    // Closing flushes the buffer, so the check after it also catches a write that fails late, as
    // on a full disk. The previous mark is still untouched then.
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, file, ec);
  if (!ec) return true;
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  return false;
}

// With room, peer and host equal, a stored cursor of 40 and an answered 45 give true; 40 or 38
// give false, as nothing lies beyond the stored one.
bool resume_skips_changes(const std::optional<ReceivedCursorMark>& stored, const ReceivedCursorMark& answered) {
  return stored && stored->room_id == answered.room_id && stored->peer_id == answered.peer_id &&
         stored->host == answered.host && answered.cursor > stored->cursor;
}

ReceivedCursorWriter::ReceivedCursorWriter(std::filesystem::path file, ReceivedCursorMark mark)
    : file_(std::move(file)), mark_(std::move(mark)) {}

void ReceivedCursorWriter::note(std::uint64_t cursor) {
  // The first call writes even when the cursor equals the initial mark, and a failed write is
  // tried again on the next call. After a successful write of 7, another 7 is skipped and 8 is
  // written.
  if (written_ && cursor == mark_.cursor) return;
  mark_.cursor = cursor;
  // A mark that could not be written only costs a warning at a later resume that was not needed.
  written_ = write_received_cursor(file_, mark_);
}

}  // namespace tova::lan_sync
