// The describe commands: one entry per input in input order, a bad input an entry with its error
// (named by its stored file name, else the id or path), never a failed command; only the list
// size, an argument or a poisoned storage lock fail the whole call.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/managed_state.h"
#include "core/runtime.h"
#include "lan_sync/data/path_ref_seed.h"
#include "lan_sync/files/transfer_commands.h"
#include "storage/store.h"
#include "support/dispatch.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using path_ref_seed::PathRefRow;
using path_ref_seed::PathRefStore;

// Calls the commands by name through a dispatcher and compares the whole answer as text, so the
// order of the entries and their exact errors are checked together.
class DescribeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    states_.manage<StorageState>(store_.state());
    register_lan_transfer_commands(registry_);
  }
  void TearDown() override { runtime_.shutdown(); }
  // A failed command comes back as text starting with "error: ". An error that belongs to a single
  // input stays inside a successful answer, so the two kinds cannot be confused in a comparison.
  std::string call(const std::string& name, const json::Value& args) {
    Dispatcher dispatcher(registry_, states_, runtime_);
    auto r = tova::testing::call_and_wait(dispatcher, name, CallBody(args));
    return r ? json::to_compact(r.value()) : "error: " + r.error().text();
  }
  // The parse result is dereferenced unchecked, so args must be valid JSON. The argument tests
  // pass well-formed JSON of the wrong shape.
  std::string call_text(const std::string& name, const std::string& args) { return call(name, *json::parse(args)); }
  // Builds the argument object, for example {"ids":["a","b"]} from the key ids and two items.
  static json::Value list_of(const std::string& key, const std::vector<std::string>& items) {
    json::Array list;
    for (const auto& item : items) list.push_back(json::Value(item));
    json::Object o;
    o.set(key, json::Value(std::move(list)));
    return json::Value(std::move(o));
  }
  std::string describe_ids(const std::vector<std::string>& ids) { return call("describe_lan_files", list_of("ids", ids)); }
  std::string describe_paths(const std::vector<std::string>& paths) {
    return call("describe_lan_paths", list_of("paths", paths));
  }
  // Gives an array text holding one entry, made by the same serializer the commands use. The key
  // order and the null values are therefore pinned separately, by the literal text in
  // EveryKeyWrittenInOrder.
  static std::string entry(const std::string& id, const std::string& name, std::optional<std::uint64_t> size,
                           std::optional<std::string> error = std::nullopt) {
    return serialize_lan_file_descriptions({{id, name, size, std::move(error)}});
  }
  // The entries' texts joined into one array text.
  static std::string entries(std::vector<std::string> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ",";
      // Strips the outer brackets of an item, so "[{a}]" and "[{b}]" join into "[{a},{b}]". Each
      // item must be a bracketed array text of its own.
      out += items[i].substr(1, items[i].size() - 2);
    }
    return out + "]";
  }

  PathRefStore store_;
  StateRegistry states_;
  CommandRegistry registry_;
  Runtime runtime_{2};
};

TEST_F(DescribeFilesTest, PathReferenceRows) {
  // The name on disk differs from the stored one on purpose: the entry must show the stored name
  // together with the size of this file.
  const fs::path present = store_.write_file("files/on-disk-name.bin", 7);
  const fs::path folder = store_.scratch() / "files";
  // Nothing is created at this path, so the rows that use it depend on their backup alone.
  const std::string gone = (store_.scratch() / "files/deleted.bin").string();
  // The managed backup copy lies in the data folder, named relative to it.
  store_.write_file("data/assets/backup.bin", 12);
  const auto backup = store_.insert_asset_file("assets/backup.bin", std::nullopt);
  store_.insert({.id = "present", .original_path = present.string(), .filename = "Shown Name.bin"});
  // The original is gone, so the expected size of 12 can only come from the backup copy.
  store_.insert({.id = "backed-up", .original_path = gone, .filename = "kept.bin", .backup_asset_file_pk = backup});
  store_.insert({.id = "lost", .original_path = gone, .filename = "lost.bin"});
  // Here the backup is missing as well, which ends in the same error as having no backup at all.
  store_.insert({.id = "stale-backup", .original_path = gone, .filename = "stale.bin", .backup_path = "/nowhere/x.bin"});
  store_.insert({.id = "folder", .original_path = folder.string(), .filename = "files"});
  // The file behind this row exists with 7 bytes, so its error comes from the colon in the stored
  // name and not from the disk.
  store_.insert({.id = "bad-name", .original_path = present.string(), .filename = "a:b.bin"});
  // Sizes come from the status alone: sparse files of the limit and one byte more.
  const fs::path exact = store_.write_file("files/exact.bin", 0);
  const fs::path over = store_.write_file("files/over.bin", 0);
  // 8589934592 bytes are 8 GiB. This size itself is still described, and one byte more is too
  // large.
  fs::resize_file(exact, 8589934592ULL);
  fs::resize_file(over, 8589934593ULL);
  store_.insert({.id = "exact", .original_path = exact.string(), .filename = "exact.bin"});
  store_.insert({.id = "over", .original_path = over.string(), .filename = "over.bin"});

  // The id present is asked for twice and answered twice, so repeated inputs are not merged. An
  // unknown id has no stored name and is named by the id.
  EXPECT_EQ(describe_ids({"present", "backed-up", "nobody", "lost", "stale-backup", "folder", "bad-name", "present"}),
            entries({entry("present", "Shown Name.bin", 7), entry("backed-up", "kept.bin", 12),
                     entry("nobody", "nobody", std::nullopt, "SYNC_TRANSFER_RECORD_MISSING"),
                     entry("lost", "lost.bin", std::nullopt, "SYNC_FILE_UNAVAILABLE"),
                     entry("stale-backup", "stale.bin", std::nullopt, "SYNC_FILE_UNAVAILABLE"),
                     entry("folder", "files", std::nullopt, "SYNC_FILE_NOT_REGULAR"),
                     entry("bad-name", "a:b.bin", std::nullopt, "SYNC_FILE_INVALID"),
                     entry("present", "Shown Name.bin", 7)}));
  EXPECT_EQ(describe_ids({"exact", "over"}),
            entries({entry("exact", "exact.bin", 8589934592ULL),
                     entry("over", "over.bin", std::nullopt, "SYNC_FILE_TOO_LARGE")}));
  EXPECT_EQ(describe_ids({}), "[]");
}

TEST_F(DescribeFilesTest, StorageErrorOfARowIsItsEntryUnchanged) {
  const fs::path present = store_.write_file("files/a.bin", 1);
  store_.insert({.id = "p2", .original_path = present.string(), .filename = "b.bin"});
  // Without the notes table a row's organisation cannot be read; a missing row reads none.
  store_.execute("DROP TABLE record_notes");
  // The expected text is built from the same error types, so the entry has to carry the storage
  // error's own wording and not a SYNC code. The stored name b.bin is still shown beside it.
  const std::string sqlite_text = StorageError(SqliteError::failure(1, "no such table: record_notes")).display();
  EXPECT_EQ(describe_ids({"nobody", "p2"}),
            entries({entry("nobody", "nobody", std::nullopt, "SYNC_TRANSFER_RECORD_MISSING"),
                     entry("p2", "b.bin", std::nullopt, sqlite_text)}));
}

TEST_F(DescribeFilesTest, ListLimitAndArgumentErrors) {
  // The ids are equal and have no row, yet each must get its own entry. A list of exactly the
  // maximum length is accepted.
  std::vector<std::string> many(kMaxDescribedFiles, "x");
  const std::string answer = describe_ids(many);
  // rfind with position 0 tests for a prefix. A failure stops the test here, before the answer is
  // parsed and dereferenced, and prints no more than 200 characters of a long text.
  ASSERT_EQ(answer.rfind("[{", 0), 0u) << answer.substr(0, 200);
  EXPECT_EQ(json::parse(answer)->as_array().size(), kMaxDescribedFiles);
  many.push_back("x");
  EXPECT_EQ(describe_ids(many), "error: SYNC_INVALID_DATA");
  EXPECT_EQ(describe_paths(many), "error: SYNC_INVALID_DATA");
  // Three shapes are refused: a string instead of a list, a number inside the list and a missing
  // key. Only the start of the message is compared, which leaves its detail open.
  EXPECT_EQ(call_text("describe_lan_files", R"({"ids":"x"})").rfind("error: invalid args `ids`", 0), 0u);
  EXPECT_EQ(call_text("describe_lan_files", R"({"ids":[1]})").rfind("error: invalid args `ids`", 0), 0u);
  EXPECT_EQ(call_text("describe_lan_paths", R"({})").rfind("error: invalid args `paths`", 0), 0u);
}

TEST_F(DescribeFilesTest, PoisonedStorageLockFailsTheWholeCall) {
  try {
    // The exception leaves the block while the write guard is held, so the guard is released
    // during unwinding and the lock counts as poisoned. The catch merely lets the test go on.
    auto guard = write_storage_state(*store_.state());
    ASSERT_TRUE(guard);
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  // The answer is the error of the command itself. The id is not turned into an entry, although a
  // missing row alone would give one.
  EXPECT_EQ(describe_ids({"p1"}), "error: 存储状态读锁已损坏");
  // The paths command needs no store.
  EXPECT_EQ(describe_paths({"relative"}), entry("relative", "relative", std::nullopt, "SYNC_FILE_UNAVAILABLE"));
}

TEST_F(DescribeFilesTest, LocalPaths) {
  const fs::path file = store_.write_file("files/report.pdf", 9);
  // The link is followed for the size, 9 bytes, but the entry keeps the link's own name,
  // alias.pdf.
  fs::create_symlink(file, store_.scratch() / "alias.pdf");
  const std::string base = store_.scratch().string();
  // The id of an entry is the path exactly as given, and its name is the last component, even for
  // the relative path and the smb address, which cannot be described.
  EXPECT_EQ(describe_paths({file.string(), base + "/alias.pdf", base + "/files", "files/report.pdf",
                            "smb://host/share/x.pdf", base + "/files/gone.pdf", file.string()}),
            entries({entry(file.string(), "report.pdf", 9), entry(base + "/alias.pdf", "alias.pdf", 9),
                     entry(base + "/files", "files", std::nullopt, "SYNC_FILE_NOT_REGULAR"),
                     entry("files/report.pdf", "report.pdf", std::nullopt, "SYNC_FILE_UNAVAILABLE"),
                     entry("smb://host/share/x.pdf", "x.pdf", std::nullopt, "SYNC_FILE_UNAVAILABLE"),
                     entry(base + "/files/gone.pdf", "gone.pdf", std::nullopt, "SYNC_FILE_UNAVAILABLE"),
                     entry(file.string(), "report.pdf", 9)}));
}

TEST(LanFileDescriptionJson, EveryKeyWrittenInOrder) {
  // An empty file is written as size 0 and an unknown size as null, so a reader can tell them
  // apart. No key is left out when its value is absent.
  EXPECT_EQ(serialize_lan_file_descriptions({{"a", "a.txt", 0, std::nullopt}, {"b", "b", std::nullopt, "SYNC_X"}}),
            R"([{"id":"a","name":"a.txt","size":0,"error":null},{"id":"b","name":"b","size":null,"error":"SYNC_X"}])");
  EXPECT_EQ(serialize_lan_file_descriptions({}), "[]");
}

}  // namespace
}  // namespace tova::lan_sync
