// Clearing missing entries, called as the UI calls it: each selection checked again and cleared in
// its own transaction, the whole call refused only for its arguments or an unusable store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "cleanup/clear_missing.h"
#include "cleanup/commands.h"
#include "cleanup/missing_seed.h"
#include "cleanup/write_frame.h"
#include "records/command_fixture.h"
#include "storage/ai_write_context.h"
#include "support/app_home.h"

namespace tova::testing {
namespace {

using namespace missing;
namespace fs = std::filesystem;

// The name is sent to the dispatcher here and to the executable in the last test. The argument
// error texts below spell it out again, so a rename has to reach them too.
constexpr const char* kCommand = "clear_missing_cleanup_entries";

// Only the row is built and no file is written, so an entry seeded from it is missing from the
// start. Setting retained_at_ms makes it clearable: the c7 case leaves it unset and is refused as
// in use.
FileRow retained_row(const std::string& path, char sha = 'a') {
  FileRow row;
  row.managed = path;
  row.sha256 = digest(sha);
  row.retained_at_ms = kOld;
  return row;
}

// The token is pasted in without JSON escaping, so it must not contain a quote or a backslash.
std::string selection(std::int64_t id, const std::string& token) {
  return "{\"id\":" + std::to_string(id) + ",\"token\":\"" + token + "\"}";
}
// An empty list yields {"selections":[]}, which is well-formed JSON; it is therefore refused for
// its count and not as a malformed argument.
std::string args(const std::vector<std::string>& selections) {
  std::string out = "{\"selections\":[";
  for (std::size_t i = 0; i < selections.size(); ++i) out += (i ? "," : "") + selections[i];
  return out + "]}";
}
// Answers are compared as whole strings, so key order, spacing and the message prefix must match
// the command's output byte for byte.
std::string failure(std::int64_t id, const std::string& code) {
  return "{\"id\":" + std::to_string(id) + ",\"message\":\"数据格式错误：" + code + "\"}";
}

// The helpers are public because the case lambdas reach them through a ClearMissingTest reference.
// They are written inside a test body, which is a derived class, and C++ does not grant access to
// protected members through a reference to the base.
class ClearMissingTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    // Record ages in the cases are written as offsets from kNow, and token() passes kNow as well,
    // so the command has to see the same time.
    fix_clock(kNow);
    start_dispatcher(store_, register_cleanup_missing_commands);
  }

 public:
  std::int64_t count(const std::string& sql, std::int64_t pk) { return store_.query_i64(sql, {db::SqlValue(pk)}); }
  bool file_row_exists(std::int64_t pk) {
    return count("SELECT count(*) FROM asset_files WHERE asset_file_pk = ?1", pk) == 1;
  }
  bool asset_exists(std::int64_t pk) { return count("SELECT count(*) FROM assets WHERE asset_pk = ?1", pk) == 1; }
  // Works on the store and disk as they are at the moment of the call. Take it after seeding, and
  // before any change the command is meant to discover by itself.
  std::string token(std::int64_t pk) { return token_of(store_, pk, kNow); }

 protected:
  SeedStore store_;
};

// One case: seeds the store, returns the selection sent and the answer expected, then checks the
// store afterwards.
struct ClearCase {
  // Shown through SCOPED_TRACE, so a failed expectation in the shared loop names its case.
  const char* name;
  std::function<std::pair<std::string, std::string>(ClearMissingTest&, SeedStore&)> run;
  // May be null when the answer alone settles the case; the loop tests it before calling.
  std::function<void(ClearMissingTest&, SeedStore&)> verify;
};

TEST_F(ClearMissingTest, ClearsAnEntryOnlyWhileItIsStillMissingAndUnused) {
  // Each case runs against its own ids in one store; the files live in folders of their own.
  std::int64_t asset_of_last = 0, kept_asset = 0, purged = 0, fresh = 0, reappeared = 0;
  // The lambdas capture the ids above by reference: run assigns them and verify reads them later,
  // so they must outlive the loop.
  const std::vector<ClearCase> cases = {
      {"the last file of its asset takes the asset with it",
       [&](ClearMissingTest& t, SeedStore& s) {
         asset_of_last = add_asset(s, kOld);
         auto f = add_file(s, asset_of_last, retained_row("c1/x.png"));
         // A queue row for the same path has to go together with the file row and the asset.
         add_queue(s, f, QueueRow{.managed = "c1/x.png"});
         return std::pair{selection(f, t.token(f)), "{\"clearedIds\":[" + std::to_string(f) + "],\"failures\":[]}"};
       },
       [&](ClearMissingTest& t, SeedStore& s) {
         EXPECT_FALSE(t.asset_exists(asset_of_last));
         // Counts the whole table, which works because no other case queues anything.
         EXPECT_EQ(s.query_i64("SELECT count(*) FROM asset_gc_queue"), 0);
       }},
      {"one of two files keeps the asset",
       [&](ClearMissingTest& t, SeedStore& s) {
         kept_asset = add_asset(s, kOld);
         auto f = add_file(s, kept_asset, retained_row("c2/x.png", 'b'));
         // This second row has no retained_at_ms and is not selected. It still belongs to the
         // asset, so removing the first file must not take the asset along.
         FileRow other;
         other.managed = "c2/other.png";
         other.sha256 = digest('c');
         add_file(s, kept_asset, other);
         return std::pair{selection(f, t.token(f)), "{\"clearedIds\":[" + std::to_string(f) + "],\"failures\":[]}"};
       },
       [&](ClearMissingTest& t, SeedStore&) { EXPECT_TRUE(t.asset_exists(kept_asset)); }},
      {"an OCR record deleted 10 s ago goes with its image",
       [&](ClearMissingTest& t, SeedStore& s) {
         auto f = add_asset_with_file(s, kOld, retained_row("c3/x.png", 'd'));
         // Together with the 2 s case this brackets the age at which a deleted record stops
         // protecting its image: 10 s is enough, 2 s is not. The exact limit is not pinned down.
         purged = add_ocr(s, "trashed-10s", f, kNow - 10'000);
         return std::pair{selection(f, t.token(f)), "{\"clearedIds\":[" + std::to_string(f) + "],\"failures\":[]}"};
       },
       [&](ClearMissingTest& t, SeedStore&) {
         EXPECT_EQ(t.count("SELECT count(*) FROM ocr_records WHERE record_pk = ?1", purged), 0);
       }},
      {"an OCR record deleted 2 s ago keeps its image in use",
       [&](ClearMissingTest& t, SeedStore& s) {
         auto f = add_asset_with_file(s, kOld, retained_row("c4/x.png", 'e'));
         // The token is taken after the record is added, so the refusal comes from the recent
         // record and not from a stale token.
         fresh = add_ocr(s, "trashed-2s", f, kNow - 2'000);
         return std::pair{selection(f, t.token(f)), "{\"clearedIds\":[],\"failures\":[" +
                                                        failure(f, "CLEANUP_MISSING_ENTRY_IN_USE") + "]}"};
       },
       [&](ClearMissingTest& t, SeedStore&) {
         EXPECT_EQ(t.count("SELECT count(*) FROM ocr_records WHERE record_pk = ?1", fresh), 1);
       }},
      {"the rendered image of an annotation document is in use",
       [&](ClearMissingTest& t, SeedStore& s) {
         FileRow source;
         source.managed = "c5/src.png";
         source.sha256 = digest('f');
         auto src = add_asset_with_file(s, kOld, source);
         auto rendered = add_asset_with_file(s, kOld, retained_row("c5/out.png", '1'));
         // The rendered file is retained and has no OCR record, so the annotation is the one thing
         // that keeps it in use.
         add_annotation(s, src, rendered);
         return std::pair{selection(rendered, t.token(rendered)),
                          "{\"clearedIds\":[],\"failures\":[" + failure(rendered, "CLEANUP_MISSING_ENTRY_IN_USE") + "]}"};
       },
       nullptr},
      {"an external entry is in use",
       [&](ClearMissingTest& t, SeedStore& s) {
         FileRow row;
         row.external = "/nowhere/c6.png";
         row.retained_at_ms = kOld;
         auto f = add_asset_with_file(s, kOld, row);
         // The token is plainly wrong, yet the expected answer is "in use" and not "changed": use
         // is decided before the token is compared. The c7 case relies on the same order.
         return std::pair{selection(f, "whatever"),
                          "{\"clearedIds\":[],\"failures\":[" + failure(f, "CLEANUP_MISSING_ENTRY_IN_USE") + "]}"};
       },
       nullptr},
      {"an unreferenced file that was never released is not releasable",
       [&](ClearMissingTest& t, SeedStore& s) {
         FileRow row;
         row.managed = "c7/x.png";
         row.sha256 = digest('2');
         auto f = add_asset_with_file(s, kOld, row);
         return std::pair{selection(f, "whatever"),
                          "{\"clearedIds\":[],\"failures\":[" + failure(f, "CLEANUP_MISSING_ENTRY_IN_USE") + "]}"};
       },
       nullptr},
      {"a file that reappeared is present and stays",
       [&](ClearMissingTest& t, SeedStore& s) {
         reappeared = add_asset_with_file(s, kOld, retained_row("c8/x.png", '3'));
         // Taken while the file is still missing. The file is then written, so the command must
         // look at the disk again instead of relying on the token, and it must report the file as
         // present.
         const std::string token = t.token(reappeared);
         fs::create_directories(s.data_dir() / "c8");
         write_file(s.data_dir() / "c8" / "x.png", "back");
         return std::pair{selection(reappeared, token), "{\"clearedIds\":[],\"failures\":[" +
                                                             failure(reappeared, "CLEANUP_MISSING_FILE_PRESENT") + "]}"};
       },
       [&](ClearMissingTest& t, SeedStore& s) {
         EXPECT_TRUE(t.file_row_exists(reappeared));
         EXPECT_TRUE(fs::exists(s.data_dir() / "c8" / "x.png"));
       }},
      {"a token of other facts is refused",
       [&](ClearMissingTest& t, SeedStore& s) {
         auto f = add_asset_with_file(s, kOld, retained_row("c9/x.png", '4'));
         std::string token = t.token(f);
         // Replaces one character and keeps the length: a leading '0' becomes '1', anything else
         // becomes '0', so the result always differs from the real token.
         token[0] = token[0] == '0' ? '1' : '0';
         return std::pair{selection(f, token),
                          "{\"clearedIds\":[],\"failures\":[" + failure(f, "CLEANUP_MISSING_ENTRY_CHANGED") + "]}"};
       },
       nullptr},
      {"a token in upper case is another token",
       [&](ClearMissingTest& t, SeedStore& s) {
         auto f = add_asset_with_file(s, kOld, retained_row("c10/x.png", '5'));
         std::string token = t.token(f);
         // The case needs a token with at least one lower-case letter, since digits stay as they
         // are. The cast to unsigned char is required because toupper is undefined for negative
         // values.
         for (char& c : token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return std::pair{selection(f, token),
                          "{\"clearedIds\":[],\"failures\":[" + failure(f, "CLEANUP_MISSING_ENTRY_CHANGED") + "]}"};
       },
       nullptr},
      {"an id without an entry",
       [&](ClearMissingTest&, SeedStore&) {
         // An unknown id gets the same code as a stale token; there is no separate "not found"
         // answer.
         return std::pair{selection(999'999, "x"),
                          "{\"clearedIds\":[],\"failures\":[" + failure(999'999, "CLEANUP_MISSING_ENTRY_CHANGED") + "]}"};
       },
       nullptr},
  };
  // Seeding, sending and verifying finish for one case before the next begins. Rows of refused
  // cases stay in the store, so later cases must not assume an empty one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sent, expected] = c.run(*this, store_);
    EXPECT_EQ(ok(kCommand, args({sent})), expected);
    if (c.verify) c.verify(*this, store_);
  }
}

TEST_F(ClearMissingTest, AFolderRemovedAfterListingRefusesUntilListedAgain) {
  fs::create_directories(store_.data_dir() / "assets" / "2026");
  const auto f = add_asset_with_file(store_, kOld, retained_row("assets/2026/x.png"));
  const std::string listed = token(f);
  // Removes just the empty inner folder; "assets" stays. The file was missing before and is
  // missing after, so the changed folder alone makes the listed token stale.
  fs::remove(store_.data_dir() / "assets" / "2026");
  EXPECT_EQ(ok(kCommand, args({selection(f, listed)})),
            "{\"clearedIds\":[],\"failures\":[" + failure(f, "CLEANUP_MISSING_ENTRY_CHANGED") + "]}");
  EXPECT_TRUE(file_row_exists(f));
  // Listed again: the array form of the selection is accepted too.
  EXPECT_EQ(ok(kCommand, "{\"selections\":[[" + std::to_string(f) + ",\"" + token(f) + "\"]]}"),
            "{\"clearedIds\":[" + std::to_string(f) + "],\"failures\":[]}");
  EXPECT_FALSE(file_row_exists(f));
}

// The first selection of an id decides. a is cleared, so its stale repeat adds no failure; b fails
// as stale, so its later valid token does not clear it. Five selections thus give two cleared ids
// and one failure.
TEST_F(ClearMissingTest, EachSelectionStandsAloneAndARepeatedIdLeavesNoTrace) {
  const auto a = add_asset_with_file(store_, kOld, retained_row("a/x.png", 'a'));
  const auto b = add_asset_with_file(store_, kOld, retained_row("b/x.png", 'b'));
  const auto c = add_asset_with_file(store_, kOld, retained_row("c/x.png", 'c'));
  // Both tokens are taken before the call, so c's must still hold after a has been cleared within
  // the same call.
  const std::string ta = token(a), tc = token(c);
  const std::string answer =
      ok(kCommand, args({selection(a, ta), selection(b, "stale"), selection(a, "stale"), selection(c, tc),
                         selection(b, token(b))}));
  EXPECT_EQ(answer, "{\"clearedIds\":[" + std::to_string(a) + "," + std::to_string(c) + "],\"failures\":[" +
                        failure(b, "CLEANUP_MISSING_ENTRY_CHANGED") + "]}");
  EXPECT_FALSE(file_row_exists(a));
  EXPECT_TRUE(file_row_exists(b));
  EXPECT_FALSE(file_row_exists(c));
}

TEST_F(ClearMissingTest, TakesOneToAThousandSelections) {
  start_app_log({.count_every_failure = true});
  const auto f = add_asset_with_file(store_, kOld, retained_row("a/x.png"));
  std::vector<std::string> many{selection(f, token(f))};
  // Adds 999 ids without an entry to the one real selection, giving exactly 1000, the largest
  // accepted count.
  for (int i = 1; i < 1000; ++i) many.push_back(selection(1'000'000 + i, "t"));
  auto answer = json::parse(ok(kCommand, args(many)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::to_compact(*answer->get("clearedIds")), "[" + std::to_string(f) + "]");
  EXPECT_EQ(answer->get("failures")->as_array().size(), 999u);
  // The 999 refused entries are part of a successful answer and log nothing. The two refused calls
  // below log one event each, hence the 2 at the end.
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), 0u);

  many.push_back(selection(2'000'000, "t"));
  EXPECT_EQ(fails(kCommand, args(many)), "数据格式错误：CLEANUP_INVALID_SELECTION");
  EXPECT_EQ(fails(kCommand, args({})), "数据格式错误：CLEANUP_INVALID_SELECTION");
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), 2u);
}

TEST_F(ClearMissingTest, MalformedSelectionsAreArgumentErrors) {
  const auto f = add_asset_with_file(store_, kOld, retained_row("a/x.png"));
  // In order: an object without a token, an array without one, an id given as a string, an object
  // in place of the list, and a fractional id.
  for (const char* bad : {R"({"selections":[{"id":1}]})", R"({"selections":[[1]]})", R"({"selections":[["1","t"]]})",
                          R"({"selections":{"id":1,"token":"t"}})", R"({"selections":[{"id":1.5,"token":"t"}]})"}) {
    SCOPED_TRACE(bad);
    // rfind with position 0 tests for a prefix, so the parser's detail after the colon is left
    // open.
    EXPECT_EQ(fails(kCommand, bad).rfind("invalid args `selections` for command `clear_missing_cleanup_entries`: ", 0), 0u);
  }
  EXPECT_NE(fails(kCommand, "{}").find("command clear_missing_cleanup_entries missing required key selections"),
            std::string::npos);
  EXPECT_TRUE(file_row_exists(f));
}

class ClearMissingInMemoryTest : public RecordCommandTest<> {
 protected:
  // No clock is fixed here, as both calls are refused as a whole and no record's age matters.
  void SetUp() override { start_dispatcher(store_, register_cleanup_missing_commands); }
  SeedStore store_{SeedStorage::InMemory};
};

TEST_F(ClearMissingInMemoryTest, AStoreWithoutAFolderCannotBeCleared) {
  EXPECT_EQ(fails(kCommand, args({selection(1, "t")})), "数据格式错误：CLEANUP_STORAGE_UNAVAILABLE");
  // The selection count is decided first.
  EXPECT_EQ(fails(kCommand, args({})), "数据格式错误：CLEANUP_INVALID_SELECTION");
}

TEST(CleanupWriteFrame, HoldsTheExclusiveGuardUnderTheDefaultWriteContext) {
  SeedStore store;
  // An AI context is active outside the frame, so finding the default one inside proves that the
  // frame replaced it.
  AiWriteContext ai;
  ai.source = kWriteSourceAi;
  ai.operation_id = "op";
  AiWriteContextGuard outer(ai);

  std::atomic<bool> reader_in{false};
  std::thread reader;
  auto answer = with_cleanup_write_guard(store.state(), [&](const StorageWriteGuard&, Storage& storage) {
    EXPECT_EQ(&storage, &store.storage());
    const auto context = current_ai_write_context();
    EXPECT_EQ(context.source, kWriteSourceDefault);
    EXPECT_FALSE(context.operation_id);
    // The reader starts while the write guard is held, so its request for the read guard has to
    // wait until the callback returns.
    reader = std::thread([&] {
      auto guard = read_storage_state(store.state());
      reader_in = true;
    });
    // Gives the reader time to get through if the guard were shared. A reader that starts late
    // only leaves the flag false, so a slow machine cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(reader_in.load());
    return Result<json::Value, std::string>(json::Value(1));
  });
  // Joined only after the frame has released its guard; joining inside the callback would
  // deadlock, with each side waiting for the other.
  reader.join();
  EXPECT_TRUE(reader_in.load());
  ASSERT_TRUE(answer);
  // The outer context must be back once the frame ends.
  EXPECT_EQ(current_ai_write_context().source, kWriteSourceAi);
}

// The command as the UI reaches it through the executable, with its one logged failure.
class ClearMissingExecutableTest : public AppHomeTest {};

TEST_F(ClearMissingExecutableTest, ClearsThroughInvokeAndLogsAWholeFailure) {
  // The record's deletion time of 1 ms lies decades before the real clock used here, so it no
  // longer protects the image and should go with it.
  seed("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (40, 'image', 1);"
       "INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, byte_size, sha256, retained_at_ms, "
       "retained_reason) VALUES (41, 40, 'assets/gone.png', 4, '" + digest('a') + "', 1, 'kept');"
       "INSERT INTO ocr_records(id, timestamp_ms, image_asset_file_pk, sort_key, deleted_at_ms, created_at_ms, "
       "updated_at_ms) VALUES ('old-trash', 1, 41, 1, 1, 1, 1);");
  std::string token;
  {
    // The block closes this storage before the executable opens the same data folder.
    auto storage = open_storage(data());
    ASSERT_TRUE(storage) << storage.error().display();
    auto inv = run_read_transaction(**storage, [&](db::Connection& conn) {
      // The executable runs as its own process without the fixed test clock, so the inventory is
      // loaded with the system time.
      return load_cleanup_inventory(conn, data(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count());
    });
    ASSERT_TRUE(inv);
    ASSERT_EQ(inv->entries.size(), 1u);
    auto check = check_missing_entry(data(), inv->entries[0]);
    ASSERT_TRUE(check) << check.error().display();
    token = check->token;
  }
  auto cleared = invoke(kCommand, "{\"selections\":[[41,\"" + token + "\"]]}");
  ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "{\"clearedIds\":[41],\"failures\":[]}\n");
  EXPECT_TRUE(log_lines().empty());
  {
    // Opened afresh to read what the executable left on disk; file, asset and OCR record must all
    // be gone.
    auto storage = open_storage(data());
    ASSERT_TRUE(storage);
    EXPECT_EQ(*(*storage)->writer().conn.query_i64("SELECT count(*) FROM asset_files"), 0);
    EXPECT_EQ(*(*storage)->writer().conn.query_i64("SELECT count(*) FROM assets"), 0);
    EXPECT_EQ(*(*storage)->writer().conn.query_i64("SELECT count(*) FROM ocr_records"), 0);
  }

  auto empty = invoke(kCommand, R"({"selections":[]})");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "数据格式错误：CLEANUP_INVALID_SELECTION\n");
  const auto lines = log_lines();
  // Exactly one line, because the successful call before it logged none.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("operation":"history_write")"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tova::testing
