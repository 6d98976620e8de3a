// The session file table: prepared files stored once per digest in the registry's LAN temporary
// directory, the references that keep them, the reservation limits, and the tables a session
// shares with its room.
#include "lan_sync/files/file_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/crypto.h"
#include "lan_sync/data/tracking/tracking.h"
#include "lan_sync/files/receive_registry.h"
#include "lan_sync/hub/change_tracking.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/session/storage_session_parts.h"
#include "lan_sync/files/session_tables.h"
#include "support/scoped_env.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using tova::testing::read_file;
using tova::testing::ScratchDir;
using tova::testing::write_file;

// The size and digest are computed from the content itself, so a test that wants a mismatch builds
// its own SyncFile with one field altered.
SyncFile file_of(std::string_view content, std::string name = "report.txt") {
  return SyncFile{std::move(name), content.size(), sha256_hex_of(content)};
}

// Reduces a result to one string, so a failed EXPECT_EQ prints the code that came back instead of
// just true or false.
std::string code_of(const Status<>& status) { return status ? "ok" : status.error(); }
template <typename T>
std::string code_of(const Result<T>& result) {
  return result ? "ok" : result.error();
}

class FileTableTest : public ::testing::Test {
 protected:
  // Writes `content` where a staging or an upload would, reserves it and publishes it for `owner`.
  Status<> prepare(ReceiveRegistry& registry, std::string_view owner, std::string_view content) {
    auto dir = lan_temp_dir(registry);
    if (!dir) return err(dir.error());
    // The counter gives each call its own file name, so preparing the same content twice in one
    // test really presents two separate files.
    const fs::path written = fs::path(*dir) / ("upload-" + std::to_string(++written_count_));
    write_file(written, std::string(content));
    const SyncFile file = file_of(content);
    // The bytes are reserved before publishing. If publishing fails, the reservation is given back
    // below; if it succeeds, the bytes stay counted with the prepared file until its last
    // reference goes.
    TOVA_CHECK(reserve_file_bytes(registry, file.size));
    auto published = publish_prepared_file(registry, owner, file, written);
    if (!published) release_reserved_file_bytes(registry, file.size);
    fs::remove(written);  // still there when the digest was already prepared
    return published;
  }

  // Must be declared before cache_home_, whose initializer reads scratch_.path(). In the reverse
  // order it would use a directory object that is not constructed yet.
  ScratchDir scratch_;
  ::tova::testing::ScopedEnvVar cache_home_{"XDG_CACHE_HOME", (scratch_.path() / "cache").string()};
  int written_count_ = 0;
};

TEST_F(FileTableTest, PreparedFileIsFoundByDigestAndSize) {
  ReceiveRegistry registry;
  const SyncFile file = file_of("hello");
  EXPECT_EQ(code_of(prepared_file_path(registry, file)), "SYNC_FILE_NOT_READY");
  EXPECT_FALSE(registry.dir.has_value());  // a lookup of nothing makes no directory

  ASSERT_TRUE(prepare(registry, "receive:dev:transfer-1", "hello"));
  auto path = prepared_file_path(registry, file);
  ASSERT_TRUE(path) << path.error();
  // The digest is the file's name in the directory, which is why a lookup needs no name from the
  // caller.
  EXPECT_EQ(fs::path(*path), fs::path(registry.dir->path) / file.sha256);
  EXPECT_EQ(read_file(*path), "hello");
  // The same digest under another name is the same prepared file; another size is not.
  EXPECT_TRUE(prepared_file_path(registry, SyncFile{"other.bin", 5, file.sha256}));
  // "hello" is 5 bytes, so a claim of 6 with the right digest is answered as if nothing were
  // prepared, not as a malformed request.
  EXPECT_EQ(code_of(prepared_file_path(registry, SyncFile{"report.txt", 6, file.sha256})), "SYNC_FILE_NOT_READY");

  // The digest of "hello" contains hex letters, so upper-casing really changes it. Only the
  // lower-case spelling is accepted, which keeps one content from having two keys.
  const std::string upper = [&] {
    std::string s = file.sha256;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  EXPECT_EQ(code_of(prepared_file_path(registry, SyncFile{"report.txt", 5, upper})), "SYNC_FILE_INVALID");
  // CON is a reserved device name on Windows. The name is checked even though the lookup goes by
  // digest, so a bad name fails although the file is there.
  EXPECT_EQ(code_of(prepared_file_path(registry, SyncFile{"CON", 5, file.sha256})), "SYNC_FILE_INVALID");
  // This is 8 GiB plus one byte. The size code comes back instead of SYNC_FILE_NOT_READY, so the
  // size limit is checked before the size is compared with the 5 stored bytes.
  EXPECT_EQ(code_of(prepared_file_path(registry, SyncFile{"big", 8'589'934'593ULL, file.sha256})), "SYNC_FILE_TOO_LARGE");
}

TEST_F(FileTableTest, OneContentIsStoredOnceAndGoesWithItsLastReference) {
  ReceiveRegistry registry;
  ASSERT_TRUE(prepare(registry, "local", "shared bytes"));
  ASSERT_TRUE(prepare(registry, "peer-b", "shared bytes"));
  const SyncFile file = file_of("shared bytes");
  EXPECT_EQ(registry.files.state.prepared.size(), 1u);
  // Each prepare reserved 12 bytes, 24 in all, yet 12 remain counted: publishing a digest that is
  // already there gives the second reservation back.
  EXPECT_EQ(registry.files.state.reserved_bytes, file.size);
  // A reference is keyed by owner, a colon and the digest. The owner may contain colons itself, as
  // the delivery key below does.
  EXPECT_TRUE(registry.files.holds("local:" + file.sha256));
  EXPECT_TRUE(registry.files.holds("peer-b:" + file.sha256));
  // Only the prepared file itself is in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(registry.dir->path), fs::directory_iterator()), 2);  // + marker

  SessionFileTable& table = registry.files;
  ASSERT_TRUE(table.hold_prepared_file("delivery:dev:transfer-9", file));
  EXPECT_TRUE(table.holds("delivery:dev:transfer-9:" + file.sha256));

  const fs::path path = fs::path(registry.dir->path) / file.sha256;
  // Three references exist at this point. Two are dropped, one by release and one by discarding an
  // upload, and the file has to survive both because the delivery still holds it.
  ASSERT_TRUE(table.release_prepared_file("local", file));
  table.discard_file_upload("peer-b", file);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(table.holds("local:" + file.sha256));
  // The last reference takes the file on disk, the table entry and the 12 reserved bytes with it.
  // If any of the three stayed behind, space would leak or a lookup would point at nothing.
  ASSERT_TRUE(table.release_prepared_file("delivery:dev:transfer-9", file));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(registry.files.state.prepared.empty());
  EXPECT_EQ(registry.files.state.reserved_bytes, 0u);
  EXPECT_EQ(code_of(table.prepared_file_path(file)), "SYNC_FILE_NOT_READY");
  // Releasing what is not held changes nothing and is no failure.
  EXPECT_TRUE(table.release_prepared_file("local", file));
}

TEST_F(FileTableTest, HoldsNeedAPreparedFileOfThatSize) {
  ReceiveRegistry registry;
  SessionFileTable& table = registry.files;
  const SyncFile file = file_of("content");
  EXPECT_EQ(code_of(table.hold_prepared_file("delivery:k", file)), "SYNC_FILE_NOT_READY");
  ASSERT_TRUE(prepare(registry, "local", "content"));
  // "content" is 7 bytes; asking for 8 under the same digest must not gain a reference to the
  // 7-byte file.
  EXPECT_EQ(code_of(table.hold_prepared_file("delivery:k", SyncFile{"report.txt", 8, file.sha256})),
            "SYNC_FILE_NOT_READY");
  EXPECT_EQ(code_of(table.hold_prepared_file("delivery:k", SyncFile{"a/b", file.size, file.sha256})),
            "SYNC_FILE_INVALID");
  // The file is prepared and the request is well formed, so the stop flag alone causes this
  // refusal, and no reference may be left behind.
  registry.files.stopped = true;
  EXPECT_EQ(code_of(table.hold_prepared_file("delivery:k", file)), "SYNC_STOPPED");
  EXPECT_FALSE(table.holds("delivery:k:" + file.sha256));
}

TEST_F(FileTableTest, ReservationLimits) {
  ReceiveRegistry registry;
  // The counter is set directly, so the limit can be tested without writing files of that size.
  registry.files.state.reserved_bytes = kMaxReservedFileBytes - 10;
  // With 10 bytes left, 11 are refused whole and the counter stays as it was. The next call takes
  // exactly 10, which shows that the limit itself may be reached.
  EXPECT_EQ(code_of(reserve_file_bytes(registry, 11)), "SYNC_FILE_SPOOL_FULL");
  EXPECT_EQ(registry.files.state.reserved_bytes, kMaxReservedFileBytes - 10);
  ASSERT_TRUE(reserve_file_bytes(registry, 10));
  EXPECT_EQ(registry.files.state.reserved_bytes, kMaxReservedFileBytes);
  // Added to a full counter, UINT64_MAX would wrap to one below the limit and look acceptable, so
  // the check has to compare without that sum.
  EXPECT_EQ(code_of(reserve_file_bytes(registry, UINT64_MAX)), "SYNC_FILE_SPOOL_FULL");  // no wrap-around
  // Releasing more than is reserved stops at 0. An unsigned wrap here would make the spool look
  // full from then on.
  release_reserved_file_bytes(registry, kMaxReservedFileBytes + 5);
  EXPECT_EQ(registry.files.state.reserved_bytes, 0u);

  // Fills the table to one entry below its count limit. The reservations that follow ask for 0
  // bytes, so the byte limit cannot be what refuses them.
  for (std::size_t i = 0; i < kMaxPreparedFiles - 1; ++i) {
    registry.files.state.prepared.emplace(std::to_string(i), SyncFile{});
  }
  ASSERT_TRUE(reserve_file_bytes(registry, 0));
  registry.files.state.prepared.emplace("last", SyncFile{});
  EXPECT_EQ(code_of(reserve_file_bytes(registry, 0)), "SYNC_FILE_SPOOL_FULL");
  registry.files.state.prepared.clear();
}

TEST_F(FileTableTest, PublishingRefusesAFileThatIsNotWhatItClaims) {
  ReceiveRegistry registry;
  auto dir = lan_temp_dir(registry);
  ASSERT_TRUE(dir);
  const fs::path written = fs::path(*dir) / "upload-x";
  // The file holds 4 bytes while the claim says 5, so publishing must notice the difference before
  // anything enters the table. A missing file gets a different code below.
  write_file(written, "four");
  ASSERT_TRUE(reserve_file_bytes(registry, 5));
  EXPECT_EQ(code_of(publish_prepared_file(registry, "local", SyncFile{"f", 5, std::string(64, 'a')}, written)),
            "SYNC_FILE_CHANGED");
  EXPECT_EQ(code_of(publish_prepared_file(registry, "local", SyncFile{"f", 5, std::string(64, 'a')},
                                          fs::path(*dir) / "absent")),
            "SYNC_FILE_UNAVAILABLE");
  // After both refusals there is neither an entry nor a reference, and the written file is still
  // in place, so removing it remains the caller's job.
  EXPECT_TRUE(registry.files.state.prepared.empty());
  EXPECT_TRUE(registry.files.state.references.empty());
  EXPECT_TRUE(fs::exists(written));
}

TEST_F(FileTableTest, PoisonedLocksAreStateUnavailable) {
  ReceiveRegistry registry;
  ASSERT_TRUE(prepare(registry, "local", "bytes"));
  const SyncFile file = file_of("bytes");
  // Marks the directory lock as if a holder had failed while holding it. The file is prepared and
  // held, so both calls would succeed without this mark.
  registry.dir_mutex.mark_poisoned();
  EXPECT_EQ(code_of(prepared_file_path(registry, file)), "SYNC_STATE_UNAVAILABLE");
  EXPECT_EQ(code_of(registry.files.release_prepared_file("local", file)), "SYNC_STATE_UNAVAILABLE");

  // A fresh registry keeps the two locks apart: here the directory lock is sound and the file
  // table's own lock causes the errors.
  ReceiveRegistry other;
  other.files.mutex.mark_poisoned();
  SessionFileTable& table = other.files;
  EXPECT_EQ(code_of(table.prepared_file_path(file)), "SYNC_STATE_UNAVAILABLE");
  EXPECT_EQ(code_of(table.hold_prepared_file("x", file)), "SYNC_STATE_UNAVAILABLE");
  EXPECT_EQ(code_of(reserve_file_bytes(other, 1)), "SYNC_STATE_UNAVAILABLE");
  EXPECT_FALSE(table.holds("local:" + file.sha256));
}

TEST_F(FileTableTest, SessionTablesLiveWhileTheRoomHoldsTheirFileTable) {
  std::shared_ptr<SessionTables> tables = make_session_tables();
  EXPECT_TRUE(tables->incoming.empty());
  EXPECT_FALSE(tables->dir.has_value());
  ASSERT_TRUE(prepare(*tables, "local", "room bytes"));
  // Copied out now because tables is reset below, while the path is still needed to check that the
  // directory has gone.
  const fs::path dir = tables->dir->path;

  // The returned pointer points at the files member but shares ownership of the whole
  // SessionTables. That is why the lookup after tables.reset() still finds the file and its
  // directory.
  std::shared_ptr<SessionFileTable> room_table = session_file_table(tables);
  ASSERT_NE(room_table, nullptr);
  EXPECT_EQ(room_table.get(), static_cast<SessionFileTable*>(&tables->files));
  tables.reset();
  EXPECT_TRUE(room_table->prepared_file_path(file_of("room bytes")));
  room_table.reset();
  EXPECT_FALSE(fs::exists(dir));  // the last holder's release removes the directory

  EXPECT_EQ(session_file_table(nullptr), nullptr);
  // Both temporaries live until the end of this statement, so different addresses prove two
  // separate objects and not a reused allocation.
  EXPECT_NE(make_session_tables(), make_session_tables());
}

TEST_F(FileTableTest, TheSessionsEndStopsItsFileTable) {
  fs::create_directories(scratch_.path() / "data");
  auto storage = open_storage(scratch_.path() / "data");
  ASSERT_TRUE(storage) << storage.error().display();
  SyncStorageSession session;
  session.tables = make_session_tables();
  ASSERT_TRUE(prepare(*session.tables, "local", "bytes"));
  const SyncFile file = file_of("bytes");
  // This hold is taken before the end, to contrast with the attempt under another key afterwards,
  // which is refused for the stop alone.
  ASSERT_TRUE(session.tables->files.hold_prepared_file("delivery:k", file));

  // The end reaches the file table through the application's storage session parts.
  session.parts = application_storage_session_parts();
  // Ending the session sets the table's stop flag but does not clear the table: new holds fail,
  // while files already prepared can still be looked up.
  const auto removed = remove_sync_change_tracking(session, **storage);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(session.tables->files.stopped.load());
  EXPECT_EQ(code_of(session.tables->files.hold_prepared_file("delivery:k2", file)), "SYNC_STOPPED");
  // What is prepared stays readable until the tables go.
  EXPECT_TRUE(session.tables->files.prepared_file_path(file));
}

}  // namespace
}  // namespace tova::lan_sync
