// Following a moved file: the two commands called as the UI calls them (in place, with a test
// clock and hooks), every refusal with the store left as it was, and the pair driven through one
// `tovaline bridge` process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "commands/command_registry.h"
#include "commands/command_table.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "core/json.h"
#include "path_references/commands.h"
#include "path_references/relocation.h"
#include "storage/ai_write_context.h"
#include "storage/assets_fs.h"
#include "storage/relocation.h"
#include "storage/store.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "support/scratch.h"
#include "core/crypto.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
using db::SqlValue;
using namespace std::chrono_literals;

std::string refusal(const std::string& code) { return "数据格式错误：PATH_RELOCATION_" + code; }

void set_mtime(const fs::path& path, std::int64_t seconds, long nanos) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}
timespec mtime_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

class RelocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(data());
    auto opened = open_storage(data());
    ASSERT_TRUE(opened) << opened.error().display();
    state_ = std::make_shared<StorageState>(std::move(opened).value());
    states_.manage<StorageState>(state_);
    register_path_reference_relocation_commands(registry_);
    // Every test starts a day after the previous one on the monotonic clock, so what earlier tests
    // left in the process-wide pending store is old enough to be pruned by this test's first
    // preparation.
    static std::int64_t day = 0;
    clock_ = std::make_shared<TestClock>(1'768'464'309'042, std::chrono::hours(24) * ++day);
    set_clock(clock_);
  }
  void TearDown() override {
    set_relocation_read_hook(nullptr);
    set_relocation_token_source(nullptr);
    set_clock(nullptr);
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path data() const { return dir_.path() / "data"; }

  // The handler runs in place on this thread (no runtime).
  CommandResult call(std::string_view name, json::Value body) {
    const CommandSpec* spec = find_command(name);
    EXPECT_NE(spec, nullptr) << name;
    CallContext ctx(*spec, std::move(body), {}, {}, states_, nullptr);
    const CommandHandler* handler = registry_.find(name);
    EXPECT_NE(handler, nullptr) << name;
    return (*handler)(ctx);
  }
  CommandResult prepare_call(const std::string& id, const std::string& path) {
    return call("prepare_path_reference_relocation", json::Object{{"id", id}, {"path", path}});
  }
  // The plan's token; a refusal fails the test.
  std::string prepare(const std::string& id, const fs::path& path) {
    auto r = prepare_call(id, path.string());
    EXPECT_TRUE(r) << id << " " << path << ": " << (r ? "" : r.error().text());
    if (!r) return "";
    const json::Value* token = r->get("token");
    return token && token->is_string() ? token->as_string() : "";
  }
  CommandResult relocate_call(const std::string& token) {
    return call("relocate_path_reference", json::Object{{"token", token}});
  }
  std::string error_of(const CommandResult& r) { return r ? "(answered) " + json::to_compact(*r) : r.error().text(); }

  std::int64_t exec(std::string_view sql, const std::vector<SqlValue>& params = {}) {
    auto guard = read_storage_state(*state_);
    EXPECT_TRUE(guard);
    auto conn = lock_writer_connection(**guard);
    EXPECT_TRUE(conn);
    auto r = (*conn)->execute(sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().display();
    return (*conn)->query_i64("SELECT last_insert_rowid()").value();
  }
  std::string text(std::string_view sql, const std::vector<SqlValue>& params = {}) {
    auto guard = read_storage_state(*state_);
    auto conn = lock_writer_connection(**guard);
    auto r = (*conn)->query_text(sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().display();
    return r ? *r : "";
  }
  std::int64_t add_ref(const std::string& id, const std::string& original_path,
                       const std::string& unknown_json = R"({"sourceModifiedAtMs":5})",
                       std::optional<std::int64_t> backup = std::nullopt) {
    return exec(
        "INSERT INTO path_references(id, original_path, backup_asset_file_pk, filename, byte_size, created_at_ms, "
        "unknown_json) VALUES (?1, ?2, ?3, ?4, 7, 1000, ?5)",
        {id, original_path, backup ? SqlValue(*backup) : SqlValue(nullptr), fs::path(original_path).filename().string(),
         unknown_json});
  }
  std::int64_t add_backup(const std::optional<std::string>& sha256) {
    const auto asset = exec("INSERT INTO assets(kind, content_sha256, byte_size, created_at_ms) VALUES ('file', ?1, 3, 1)",
                            {sha256 ? SqlValue(*sha256) : SqlValue(nullptr)});
    return exec(
        "INSERT INTO asset_files(asset_pk, managed_path, role, byte_size, sha256) "
        "VALUES (?1, 'assets/path/2026/01/old-' || ?1 || '.txt', 'path_reference_backup', 3, ?2)",
        {asset, sha256 ? SqlValue(*sha256) : SqlValue(nullptr)});
  }
  // Every column of the row, as one text.
  std::string row(const std::string& id) {
    return text(
        "SELECT COALESCE((SELECT json_array(path_ref_pk, id, original_path, backup_asset_file_pk, backup_path, "
        "filename, byte_size, created_at_ms, archived_month, unknown_json) FROM path_references WHERE id = ?1), "
        "'none')",
        {id});
  }
  // A file of the user's, outside the data folder.
  fs::path user_file(const std::string& relative, const std::string& content) {
    const fs::path path = home() / relative;
    fs::create_directories(path.parent_path());
    write_file(path, content);
    return path;
  }
  std::string missing(const std::string& relative) { return (home() / relative).string(); }

  ScratchDir dir_;
  std::shared_ptr<StorageState> state_;
  StateRegistry states_;
  CommandRegistry registry_;
  std::shared_ptr<TestClock> clock_;
};

TEST_F(RelocationTest, PreparationAnswersThePlanAndComparesWithTheBackup) {
  const std::string content = "new file content";
  const std::string digest = tova::sha256_hex_of(content);
  struct Case {
    const char* name;
    std::optional<std::optional<std::string>> backup_sha;  // none: no backup; inner none: no hash
    const char* identity;
  };
  // The hash of `content`, stored in upper case: still matched.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"upper-case stored hash", std::optional<std::string>(upper), "matched"},
      {"other content", std::optional<std::string>(std::string(64, 'a')), "different"},
      {"asset without hash", std::optional<std::string>(), "unverified"},
      {"no backup", std::nullopt, "unverified"},
  };
  const fs::path file = user_file("docs/Renamed file.txt", content);
  // Reached through a link outside the data folder: the plan names the file itself.
  fs::create_symlink(file, home() / "shortcut.txt");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ref-" + std::to_string(++n);
    const std::string original = missing("gone/" + id + ".txt");
    std::optional<std::int64_t> backup;
    if (c.backup_sha) backup = add_backup(*c.backup_sha);
    add_ref(id, original, R"({"sourceModifiedAtMs":5})", backup);
    // An archived record is prepared like an active one.
    if (n == 1) exec("UPDATE path_references SET archived_month = '2025-01' WHERE id = ?1", {id});
    auto plan = prepare_call(id, (home() / "shortcut.txt").string());
    ASSERT_TRUE(plan) << plan.error().text();
    const std::string token = plan->get("token")->as_string();
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{48}"))) << token;
    json::Object want{{"token", token},
                      {"originalPath", original},
                      {"replacementPath", fs::canonical(file).string()},
                      {"filename", "Renamed file.txt"},
                      {"size", static_cast<std::uint64_t>(content.size())},
                      {"identity", c.identity}};
    EXPECT_EQ(json::to_compact(*plan), json::to_compact(json::Value(std::move(want))));
  }
}

// Refusals of the preparation: the code, and the record left as it was.
TEST_F(RelocationTest, PreparationRefusals) {
  const fs::path replacement = user_file("new/report.txt", "report");
  user_file("present.txt", "still here");
  fs::create_symlink(home() / "nowhere", home() / "dangling.txt");
  fs::create_symlink(home() / "nowhere-dir", home() / "dangling-dir");
  user_file("plain-file", "x");
  fs::create_directories(data() / "inside");
  fs::create_symlink(data() / "inside", home() / "into-data");
  fs::create_directories(home() / "folder");
  ASSERT_EQ(::mkfifo((home() / "pipe").c_str(), 0600), 0);
  write_file(data() / "inside" / "kept.txt", "in the data folder");
  fs::create_symlink(data() / "inside" / "kept.txt", home() / "link-to-data.txt");
  // A name that is not UTF-8, reached through a link whose own name is.
  const fs::path latin1 = home() / std::string("caf\xe9.txt");
  write_file(latin1, "bytes");
  fs::create_symlink(latin1, home() / "latin1-link.txt");

  struct Case {
    const char* name;
    std::string original;
    std::string unknown_json;
    std::string path;
    const char* code;
    std::string id = "ref";
  };
  const std::string gone = missing("gone/missing.txt");
  const std::string good = replacement.string();
  const std::vector<Case> cases = {
      {"received by LAN sync, its file present", missing("present.txt"), R"({"lanSyncReceived":true})", good,
       "UNSUPPORTED"},
      {"received by transfer", gone, R"({"lanTransferReceived":true})", good, "UNSUPPORTED"},
      {"LAN-made id", gone, "{}", good, "UNSUPPORTED", "lan-file-" + std::string(64, 'a')},
      {"file still present", missing("present.txt"), "{}", good, "SOURCE_PRESENT"},
      {"dangling link at the old path", missing("dangling.txt"), "{}", good, "SOURCE_PRESENT"},
      {"ancestor is a file", missing("plain-file/missing.txt"), "{}", good, "SOURCE_UNREADABLE"},
      {"relative path", "docs/missing.txt", "{}", good, "UNSAFE_PATH"},
      {"empty path", "", "{}", good, "UNSAFE_PATH"},
      {"climbing component", missing("gone/../missing.txt"), "{}", good, "UNSAFE_PATH"},
      {"dangling link on the way", missing("dangling-dir/missing.txt"), "{}", good, "UNSAFE_PATH"},
      {"parent linked into the data folder", missing("into-data/missing.txt"), "{}", good, "UNSUPPORTED"},
      {"missing file inside the data folder", (data() / "assets/missing.txt").string(), "{}", good, "UNSUPPORTED"},
      {"replacement missing", gone, "{}", missing("new/none.txt"), "TARGET_UNREADABLE"},
      {"replacement is a folder", gone, "{}", (home() / "folder").string(), "TARGET_NOT_FILE"},
      {"replacement is a FIFO", gone, "{}", (home() / "pipe").string(), "TARGET_NOT_FILE"},
      {"replacement inside the data folder", gone, "{}", (data() / "inside/kept.txt").string(), "UNSUPPORTED"},
      {"replacement linked into the data folder", gone, "{}", (home() / "link-to-data.txt").string(), "UNSUPPORTED"},
      {"replacement name not UTF-8", gone, "{}", (home() / "latin1-link.txt").string(), "UNSAFE_PATH"},
      {"no such record", "", "", good, "RECORD_CHANGED", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM path_references");
    if (c.id != "none") add_ref(c.id, c.original, c.unknown_json);
    const std::string before = row(c.id);
    EXPECT_EQ(error_of(prepare_call(c.id, c.path)), refusal(c.code));
    EXPECT_EQ(row(c.id), before);
  }
}

// A replacement that is not absolute is refused before anything is examined, also when the working
// folder holds a file of that name; the same file named absolutely is accepted.
TEST_F(RelocationTest, AReplacementThatIsNotAbsoluteIsRefused) {
  const fs::path file = user_file("new/report.txt", "report");
  add_ref("ref", missing("gone/missing.txt"));
  const std::string before = row("ref");
  {
    WorkingFolder here(home());
    for (const std::string path : {"new/report.txt", "./new/report.txt", "../home/new/report.txt", ""}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(error_of(prepare_call("ref", path)), "路径必须是绝对路径: " + path);
      EXPECT_EQ(row("ref"), before);
    }
  }
  EXPECT_FALSE(prepare("ref", file).empty());
}

TEST_F(RelocationTest, AFailedEntropySourceGivesNoToken) {
  const fs::path file = user_file("new.txt", "x");
  add_ref("ref", missing("gone.txt"));
  set_relocation_token_source([] { return std::nullopt; });
  EXPECT_EQ(error_of(prepare_call("ref", file.string())), refusal("FAILED"));
  set_relocation_token_source([] { return std::array<std::uint8_t, 24>{0xab, 0x01}; });
  EXPECT_EQ(prepare("ref", file), "ab01" + std::string(44, '0'));
}

// The chosen file changing while it is hashed, at preparation or at the relocation's second read.
TEST_F(RelocationTest, ReplacementChangedWhileHashed) {
  struct Case {
    const char* name;
    bool at_relocation;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"grown", false, [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"swapped", false,
       [](const fs::path& p) {
         write_file(p.string() + ".other", std::string(200'000, 'y'));
         fs::rename(p.string() + ".other", p);
       }},
      {"grown at relocation", true, [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"swapped at relocation", true,
       [](const fs::path& p) {
         write_file(p.string() + ".other", std::string(200'000, 'x'));
         fs::rename(p.string() + ".other", p);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ref-" + std::to_string(++n);
    add_ref(id, missing("gone/" + id));
    const fs::path file = user_file(id + ".bin", std::string(200'000, 'x'));
    const std::string before = row(id);
    std::string token;
    if (c.at_relocation) token = prepare(id, file);
    bool done = false;
    set_relocation_read_hook([&](const std::string& path, std::uint64_t bytes) {
      if (!done && bytes >= 65536) {
        done = true;
        c.change(path);
      }
    });
    const CommandResult r = c.at_relocation ? relocate_call(token) : prepare_call(id, file.string());
    set_relocation_read_hook(nullptr);
    EXPECT_TRUE(done);
    EXPECT_EQ(error_of(r), refusal("TARGET_CHANGED"));
    EXPECT_EQ(row(id), before);
  }
}

// What changed between the two commands, each refused with the store left as it was and the
// token spent.
TEST_F(RelocationTest, RelocationRefusals) {
  // What a case changes: the chosen file, the old location and the record's id.
  struct Prepared {
    fs::path file;
    std::string original;
    std::string id;
  };
  struct Case {
    const char* name;
    std::function<void(const Prepared&)> change;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"edited, same size and time",
       [](const Prepared& p) {
         const timespec t = mtime_of(p.file);
         const int fd = ::open(p.file.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, "Z", 1, 0), 1);
         ::close(fd);
         set_mtime(p.file, t.tv_sec, t.tv_nsec);
       },
       "TARGET_CHANGED"},
      {"touched", [](const Prepared& p) { set_mtime(p.file, 1'600'000'000, 5); }, "TARGET_CHANGED"},
      {"renamed away, another file under the name",
       [](const Prepared& p) {
         fs::rename(p.file, p.file.string() + ".away");
         write_file(p.file, "replacement");
       },
       "TARGET_CHANGED"},
      {"removed", [](const Prepared& p) { fs::remove(p.file); }, "TARGET_UNREADABLE"},
      {"old file restored",
       [](const Prepared& p) {
         fs::create_directories(fs::path(p.original).parent_path());
         write_file(p.original, "back");
       },
       "SOURCE_PRESENT"},
      {"favourited",
       [&](const Prepared& p) {
         exec("UPDATE path_references SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', 9) WHERE id = ?1",
              {p.id});
       },
       "RECORD_CHANGED"},
      {"archived",
       [&](const Prepared& p) { exec("UPDATE path_references SET archived_month = '2026-01' WHERE id = ?1", {p.id}); },
       "RECORD_CHANGED"},
      {"deleted", [&](const Prepared& p) { exec("DELETE FROM path_references WHERE id = ?1", {p.id}); },
       "RECORD_CHANGED"},
      {"600 s later", [&](const Prepared&) { clock_->advance_monotonic(600s); }, "EXPIRED"},
      {"data folder generation raised", [&](const Prepared&) { state_->generation().fetch_add(1); },
       "STORAGE_CHANGED"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ref-" + std::to_string(++n);
    const Prepared prepared{user_file(id + "/replacement", "replacement"), missing("gone-" + id + "/old.txt"), id};
    add_ref(id, prepared.original);
    const std::string token = prepare(id, prepared.file);
    c.change(prepared);
    const std::string before = row(id);
    EXPECT_EQ(error_of(relocate_call(token)), refusal(c.code));
    EXPECT_EQ(row(id), before);
    // Spent, whatever the outcome.
    EXPECT_EQ(error_of(relocate_call(token)), refusal("EXPIRED"));
  }
  EXPECT_EQ(error_of(relocate_call("0123")), refusal("EXPIRED"));
}

TEST_F(RelocationTest, RelocationUpdatesOnlyThePathAndTheName) {
  const std::string original = missing("Projects/old tree/deeper/draft.txt");  // no folder of it exists
  const std::int64_t backup = add_backup(std::string(64, 'c'));
  const std::string unknown = R"({"sourceModifiedAtMs":5,"clipboard_collection_manual":true,"custom":[1,{"a":2}]})";
  const std::int64_t pk = add_ref("ref", original, unknown, backup);
  exec("UPDATE path_references SET backup_path = 'legacy/ignored.txt' WHERE id = 'ref'");
  const fs::path file = user_file("Moved/final draft.txt", "twelve bytes");
  const std::string token = prepare("ref", file);
  // A user tag linked between the commands changes no column: no refusal, and the item shows it.
  const std::int64_t tag = exec("INSERT INTO tags(id, name, name_key) VALUES ('tag_work', 'Work', 'work')");
  exec("INSERT INTO path_reference_tags(path_ref_pk, tag_pk) VALUES (?1, ?2)", {pk, tag});
  clock_->advance_monotonic(600s - 1ms);

  auto item = relocate_call(token);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->get("original_path")->as_string(), fs::canonical(file).string());
  EXPECT_EQ(item->get("filename")->as_string(), "final draft.txt");
  EXPECT_EQ(item->get("size")->as_uint(), 7u);  // the size first stored, not the new file's
  EXPECT_EQ(json::to_compact(*item->get("tagIds")), R"(["tag_work"])");
  EXPECT_EQ(item->get("backup_path")->as_string(),
            (data() / text("SELECT managed_path FROM asset_files WHERE asset_file_pk = ?1", {backup})).string());
  EXPECT_EQ(item->get("restoredAt"), nullptr);

  EXPECT_EQ(row("ref"), text("SELECT json_array(?1, 'ref', ?2, ?3, 'legacy/ignored.txt', 'final draft.txt', 7, 1000, "
                             "NULL, ?4)",
                             {pk, fs::canonical(file).string(), backup, unknown}));
  // The full-text index follows the new name.
  EXPECT_EQ(text("SELECT group_concat(rowid) FROM path_references_fts WHERE path_references_fts MATCH '\"final draft\"'"),
            std::to_string(pk));
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM path_references_fts WHERE path_references_fts MATCH '\"old tree\"'"), "0");
  EXPECT_EQ(error_of(relocate_call(token)), refusal("EXPIRED"));
}

TEST_F(RelocationTest, TwoPreparationsGiveTwoTokensAndTheSecondFindsTheRecordChanged) {
  add_ref("ref", missing("gone.txt"));
  const fs::path file = user_file("new.txt", "x");
  const std::string first = prepare("ref", file);
  const std::string second = prepare("ref", file);
  EXPECT_NE(first, second);
  ASSERT_TRUE(relocate_call(second));
  EXPECT_EQ(error_of(relocate_call(first)), refusal("RECORD_CHANGED"));
}

TEST_F(RelocationTest, TheThirtyThirdPreparationEvictsTheOldest) {
  add_ref("ref", missing("gone.txt"));
  const fs::path file = user_file("new.txt", "x");
  std::vector<std::string> tokens;
  for (int i = 0; i < 33; ++i) {
    tokens.push_back(prepare("ref", file));
    clock_->advance_monotonic(1ms);
  }
  EXPECT_EQ(error_of(relocate_call(tokens[0])), refusal("EXPIRED"));
  EXPECT_TRUE(relocate_call(tokens[1]));
  EXPECT_EQ(error_of(relocate_call(tokens[32])), refusal("RECORD_CHANGED"));
}

// The data folder moved between the two commands: the new store holds the same row, but the
// prepared relocation belongs to the old one.
TEST_F(RelocationTest, DataFolderMovedBetweenTheCommands) {
  struct Case {
    const char* name;
    bool raise_generation;
  };
  for (const Case c : {Case{"the move as it runs", true}, Case{"another store under the same generation", false}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM path_references");
    add_ref("ref", missing("gone.txt"));
    const fs::path file = user_file("new.txt", "x");
    const std::string token = prepare("ref", file);
    const fs::path moved = dir_.path() / (std::string("moved-") + (c.raise_generation ? "a" : "b"));
    fs::create_directories(moved);
    {
      auto guard = write_storage_state(*state_);
      ASSERT_TRUE(guard);
      ASSERT_TRUE(backup_database_to(**guard, moved / kDatabaseFileName));
      auto reopened = open_storage(moved);
      ASSERT_TRUE(reopened) << reopened.error().display();
      guard->slot() = std::move(reopened).value();
      if (c.raise_generation) state_->generation().fetch_add(1);
    }
    const std::string before = row("ref");
    EXPECT_EQ(error_of(relocate_call(token)), refusal("STORAGE_CHANGED"));
    EXPECT_EQ(row("ref"), before);
  }
}

// The write runs with the default source whatever context its thread was left with: a manual
// context that does not approve the pending AI change of the record would be refused.
TEST_F(RelocationTest, TheThreadsAiContextIsNotInherited) {
  add_ref("ref", missing("gone.txt"));
  exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
       "VALUES ('op','t','t','edit','f',1,'done')");
  exec("INSERT INTO ai_changes(id,operation_id,kind,record_id,field,field_key,bundle_id,label,before_json,"
       "after_json,status,sequence) VALUES ('chg','op','path_ref','ref','identity','identity','b','l','null','null',"
       "'pending',1)");
  const fs::path file = user_file("new.txt", "x");
  const std::string token = prepare("ref", file);
  AiWriteContext left;
  left.source = kWriteSourceManual;
  AiWriteContextGuard leftover{left};
  auto item = relocate_call(token);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(current_ai_write_context().source, kWriteSourceManual);
}

// Through the executable: the token lives in the bridge process; each refusal is one event.
class RelocationExecutableTest : public AppHomeTest {};

TEST_F(RelocationExecutableTest, PrepareAndRelocateInOneBridge) {
  const fs::path home = dir_.path() / "home";
  const fs::path file = home / "Documents/found.txt";
  fs::create_directories(file.parent_path());
  write_file(file, "found again");
  const std::string original = (home / "Old place/lost.txt").string();
  seed("INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, unknown_json) "
       "VALUES ('ref', '" + original + "', 'lost.txt', 11, 1000, '{}');");

  BridgeSession bridge(env());
  auto reply = [&](int id, const std::string& cmd, const json::Value& args) {
    for (const auto& line : bridge.call(id, cmd, args)) {
      auto parsed = json::parse(line);
      if (parsed && parsed->is_object() && parsed->get("id") && parsed->get("id")->is_uint() &&
          parsed->get("id")->as_uint() == static_cast<unsigned>(id))
        return *parsed;
    }
    return json::Value();
  };
  const json::Value plan = reply(1, "prepare_path_reference_relocation",
                                 json::Object{{"id", "ref"}, {"path", file.string()}});
  ASSERT_NE(plan.get("ok"), nullptr) << json::to_compact(plan);
  const std::string token = plan.get("ok")->get("token")->as_string();
  EXPECT_EQ(json::to_compact(*plan.get("ok")),
            R"({"token":")" + token + R"(","originalPath":")" + original + R"(","replacementPath":")" +
                fs::canonical(file).string() + R"(","filename":"found.txt","size":11,"identity":"unverified"})");

  const json::Value item = reply(2, "relocate_path_reference", json::Object{{"token", token}});
  ASSERT_NE(item.get("ok"), nullptr) << json::to_compact(item);
  EXPECT_EQ(item.get("ok")->get("original_path")->as_string(), fs::canonical(file).string());
  EXPECT_EQ(item.get("ok")->get("filename")->as_string(), "found.txt");

  const json::Value again = reply(3, "relocate_path_reference", json::Object{{"token", token}});
  ASSERT_NE(again.get("error"), nullptr) << json::to_compact(again);
  EXPECT_EQ(again.get("error")->as_string(), refusal("EXPIRED"));
  const json::Value present = reply(4, "prepare_path_reference_relocation",
                                    json::Object{{"id", "ref"}, {"path", file.string()}});
  ASSERT_NE(present.get("error"), nullptr) << json::to_compact(present);
  EXPECT_EQ(present.get("error")->as_string(), refusal("SOURCE_PRESENT"));
  EXPECT_EQ(bridge.finish(), 0);

  // A token of another process is unknown here.
  auto other = invoke("relocate_path_reference", R"({"token":")" + token + "\"}");
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.err, refusal("EXPIRED") + "\n");

  std::vector<std::string> operations;
  for (const auto& line : log_lines()) {
    auto event = json::parse(line);
    ASSERT_TRUE(event) << line;
    ASSERT_TRUE(event->get("operation")) << line;
    operations.push_back(event->get("operation")->as_string());
    EXPECT_EQ(line.find("PATH_RELOCATION"), std::string::npos) << line;
  }
  std::sort(operations.begin(), operations.end());
  EXPECT_EQ(operations, (std::vector<std::string>{"history_load", "history_write", "history_write"}));
}

}  // namespace
}  // namespace tova::testing
