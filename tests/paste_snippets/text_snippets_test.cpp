// Text snippets as the UI uses them: saved, read and deleted by the path of their text file through
// one `tovaline bridge` over a scratch home, with the refusals and their texts, items that share an
// external file told apart by its content, and a FIFO at a snippet's path that is never read; in
// process, the save's reuse of the clipboard change the collector recorded, the pending input it
// leaves for the collector, and its events sent only after every lock is free.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clipboard_collection/collector.h"
#include "clipboard_collection/pasteboard_access.h"
#include "clipboard_collection/saving/duplicate_keys.h"
#include "commands/local_change.h"
#include "core/events.h"
#include "core/json.h"
#include "paste_snippets/commands.h"
#include "paste_snippets/text_snippets.h"
#include "platform/memory_clipboard_host.h"
#include "records/command_fixture.h"
#include "records/history/clipboard_collection.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/config_dir.h"
#include "storage/retention.h"
#include "storage/store.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "support/scratch.h"
#include "core/crypto.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that line endings and invalid bytes come back unchanged. A file that cannot
// be opened gives an empty string, not an exception.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Quotes text for direct use in SQL by doubling single quotes: it's becomes 'it''s'. It serves the
// statements built as strings, where nothing is bound.
std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The first column of the first row as text, whatever its type ("" for NULL or no row).
std::string column_as_text(const db::Connection& conn, const std::string& sql,
                           const std::vector<db::SqlValue>& params) {
  auto stmt = conn.prepare(sql);
  // The error is touched only when preparing failed, since a good result has none to show. Failed
  // expectations do not stop the test; the caller gets an empty string, and its own comparison
  // then reports the mismatch as well.
  EXPECT_TRUE(stmt) << sql << ": " << (stmt ? "" : stmt.error().display());
  if (!stmt || !stmt->bind_all(params)) return {};
  auto row = stmt->step();
  EXPECT_TRUE(row) << sql;
  return row && *row ? stmt->column_text(0) : std::string();
}

json::Value parse_line(const std::string& line) {
  auto v = json::parse(line);
  EXPECT_TRUE(v) << line;
  return v ? std::move(v).value() : json::Value();
}

// One call's reply and the events sent before it (the collection worker's status left out).
struct Exchange {
  // A reply carries either "ok" or "error". The two text getters give the whole reply inside angle
  // brackets when the wanted member is missing or not a string, so a failed comparison prints what
  // the bridge really answered.
  json::Value reply;
  std::vector<std::string> events;  // "name payload" as compact JSON
  bool ok() const { return reply.get("ok") != nullptr; }
  std::string value() const {
    const json::Value* v = reply.get("ok");
    return v && v->is_string() ? v->as_string() : "<not a string: " + json::to_compact(reply) + ">";
  }
  std::string error() const {
    const json::Value* v = reply.get("error");
    return v && v->is_string() ? v->as_string() : "<no error: " + json::to_compact(reply) + ">";
  }
};

// Has the shape in which both fixtures record an event: the name, one space, then the compact
// payload. Member order matters, as the comparison is on text.
const std::string kAddedEvent = R"(workspace-content-added {"workspace":"paste","source":"manual"})";

// Rows seeded into the store before the bridge starts.
struct ItemSeed {
  // The text reaches the store just for kind "text"; other kinds get NULL. A path left unset
  // becomes NULL too, and modified_at_ms lets a test order its items.
  std::string id;
  std::string kind = "text";
  std::string text;
  std::optional<std::string> managed_path;
  std::optional<std::string> external_path;
  std::string sha256;
  std::int64_t modified_at_ms = 1000;
};

// Order of use: add_item() as often as needed, start(), the requests, then stop() before query().
// Seeds added after start() would not reach the store, because start() is where the collected SQL
// is run.
class TextSnippetBridgeTest : public AppHomeTest {
 protected:
  void TearDown() override {
    // A test that called stop() has already reset the pointer, so this ends the bridge for tests
    // that leave it running, and still checks that it exits with 0.
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
  }

  void add_item(const ItemSeed& s) {
    // One counter numbers both the asset and its file, which links the three rows without a
    // lookup: the first seed is asset 1 with file 1, and its paste item points at file 1. Only
    // rows are written here; a test that needs the file itself creates it.
    const int pk = ++seeded_;
    sql_ += fmt::format("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES ({0}, 'file', 1);"
                        "INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, external_path, role, "
                        "byte_size, sha256) VALUES ({0}, {0}, {1}, {2}, 'primary', 4, {3});"
                        "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, byte_size, "
                        "line_count, modified_at_ms) VALUES ({4}, {5}, {6}, {0}, 'seed.txt', 4, 1, {7});",
                        pk, s.managed_path ? sql_text(*s.managed_path) : "NULL",
                        s.external_path ? sql_text(*s.external_path) : "NULL", sql_text(s.sha256), sql_text(s.id),
                        sql_text(s.kind), s.kind == "text" ? sql_text(s.text) : "NULL", s.modified_at_ms);
  }

  void start() {
    // The seed has to be in the store before the bridge process begins to work on it.
    if (!sql_.empty()) seed(sql_);
    bridge_ = std::make_unique<BridgeSession>(env(), std::vector<std::string>{"bridge"});
  }
  void stop() {
    // The exit code is checked first; the reset then keeps TearDown() from finishing the same
    // session again.
    ASSERT_EQ(bridge_->finish(), 0);
    bridge_.reset();
  }

  // Sends one command under the next id and splits what comes back: the last line is the reply,
  // and the lines before it are searched for events. Lines without a string "event" member are
  // passed over.
  Exchange request(const std::string& cmd, const json::Value& args) {
    Exchange ex;
    const auto lines = bridge_->call(++last_id_, cmd, args);
    // Written as i + 1 < size because size() - 1 would wrap around to a huge number if no line
    // came back.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      json::Value line = parse_line(lines[i]);
      const json::Value* name = line.get("event");
      if (!name || !name->is_string() || name->as_string() == "clipboard-collection-status") continue;
      const json::Value* payload = line.get("payload");
      ex.events.push_back(name->as_string() + " " + (payload ? json::to_compact(*payload) : ""));
    }
    if (!lines.empty()) ex.reply = parse_line(lines.back());
    return ex;
  }
  Exchange save(const std::string& content) {
    return request("save_text_snippet", json::Value(json::Object{{"content", json::Value(content)}}));
  }
  Exchange read(const std::string& path) {
    return request("read_text_snippet", json::Value(json::Object{{"path", json::Value(path)}}));
  }
  Exchange remove(const std::string& path) {
    return request("delete_paste_snippet", json::Value(json::Object{{"path", json::Value(path)}}));
  }

  // Runs one read query on the store once the bridge has ended.
  std::string query(const std::string& sql) {
    // Opens the store a second time, in the test's own process, which is why the tests stop the
    // bridge first.
    auto storage = open_storage(data());
    EXPECT_TRUE(storage) << storage.error().display();
    if (!storage) return {};
    auto conn = lock_read_connection(**storage);
    EXPECT_TRUE(conn);
    return column_as_text(**conn, sql, {});
  }

  // Turns an absolute path into the form kept in managed_path, for example the data folder plus
  // assets/paste/x.txt into assets/paste/x.txt. It works on the text of the path, so the file may
  // already be gone.
  std::string relative(const std::string& absolute) const {
    return fs::path(absolute).lexically_relative(data()).string();
  }

  // Null before start() and after stop(); request() must not be called then.
  std::unique_ptr<BridgeSession> bridge_;

 private:
  // Seed statements gathered by add_item() and run in one go by start().
  std::string sql_;
  int seeded_ = 0;
  int last_id_ = 0;
};

// The lists of the running application over snippets it saved: newest first, the limit and its
// cursor, searches of two and three characters (the latter through the full-text index), and the
// favourites after a favourite is set.
TEST_F(TextSnippetBridgeTest, SavedSnippetsArePagedSearchedAndMarkedAsFavourites) {
  start();
  // Saved in this order, the newest is "gamma alpha". Two of the three texts contain "alpha", and
  // "beta note" does not, so the searches below can tell a real match from a list of everything.
  for (const char* text : {"alpha note", "beta note", "gamma alpha"}) {
    ASSERT_TRUE(save(text).ok());
  }
  const auto ids_of = [](const Exchange& ex) {
    std::vector<std::string> out;
    const json::Value* page = ex.reply.get("ok");
    EXPECT_NE(page, nullptr) << json::to_compact(ex.reply);
    if (!page) return out;
    // A search shows its excerpt (the text, then the file name) in place of the preview.
    for (const auto& item : page->get("items")->as_array()) {
      const std::string& preview = item.get("preview")->as_string();
      // Cuts a search excerpt back to the saved text: "gamma alpha text_..." becomes "gamma
      // alpha". In an ordinary page there is no " text_", find() gives npos, and substr() keeps
      // the whole preview, so one helper serves both.
      out.push_back(preview.substr(0, preview.find(" text_")));
    }
    return out;
  };
  const auto query_page = [&](const std::string& cmd, json::Object args) {
    return request(cmd, json::Value(std::move(args)));
  };

  const Exchange first = query_page("query_active_paste_snippets", {{"limit", json::Value(2)}});
  EXPECT_EQ(ids_of(first), (std::vector<std::string>{"gamma alpha", "beta note"}));
  // The total counts the snippets beyond the page too: 3, although the limit let 2 through.
  EXPECT_EQ(first.reply.get("ok")->get("total")->as_uint(), 3u);
  // The cursor is opaque to the caller and goes back exactly as received. With 3 snippets and a
  // limit of 2, the second page holds the one left over.
  const json::Value* cursor = first.reply.get("ok")->get("nextCursor");
  ASSERT_TRUE(cursor && cursor->is_string());
  const Exchange rest =
      query_page("query_active_paste_snippets", {{"limit", json::Value(2)}, {"cursor", *cursor}});
  EXPECT_EQ(ids_of(rest), (std::vector<std::string>{"alpha note"}));

  EXPECT_EQ(ids_of(query_page("query_active_paste_snippets", {{"search", json::Value("ph")}})),
            (std::vector<std::string>{"gamma alpha", "alpha note"}));
  // Upper case in the search against lower case in the texts shows that matching ignores case.
  EXPECT_EQ(ids_of(query_page("query_active_paste_snippets", {{"search", json::Value("ALPHA")}})),
            (std::vector<std::string>{"gamma alpha", "alpha note"}));

  // Index 1 of the first page is "beta note", as checked above. The reference points into the
  // reply held by first, which must therefore outlive it.
  const json::Value& beta = first.reply.get("ok")->get("items")->as_array()[1];
  const Exchange marked = query_page(
      "set_paste_favorite", {{"recordId", *beta.get("id")}, {"favorite", json::Value(true)}});
  ASSERT_TRUE(marked.ok()) << marked.error();
  EXPECT_TRUE(marked.reply.get("ok")->get("favoritedAt")->is_uint());
  EXPECT_EQ(ids_of(query_page("query_favorite_paste_snippets", {})), (std::vector<std::string>{"beta note"}));
  // A limit sent as a string is refused, not converted. rfind with position 0 tests for a prefix,
  // so the rest of the message may change freely.
  EXPECT_EQ(query_page("query_active_paste_snippets", {{"limit", json::Value("2")}}).error().rfind("invalid args", 0),
            0u);
  stop();
}

TEST_F(TextSnippetBridgeTest, SavedSnippetIsReadAndDeletedByAbsoluteAndRelativePath) {
  start();
  const std::string text = "first line\nsecond line";
  const Exchange saved = save(text);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // Comparing the whole list also proves that no second event, such as a promotion, went out.
  EXPECT_EQ(saved.events, std::vector<std::string>{kAddedEvent});
  const std::string path = saved.value();
  // Two folder levels lie between assets/paste and the file's own name, so going up twice from the
  // file's folder must arrive at assets/paste.
  const fs::path month = fs::path(path).parent_path();
  EXPECT_EQ(month.parent_path().parent_path(), data() / "assets" / "paste") << path;
  EXPECT_EQ(read_all(path), text);

  // The same text again: the same snippet, no second file, nothing promoted.
  const Exchange again = save(text);
  // The added event is sent even when the save finds an existing snippet, so it says that a save
  // succeeded and not that a row was inserted.
  EXPECT_EQ(again.value(), path);
  EXPECT_EQ(again.events, std::vector<std::string>{kAddedEvent});
  EXPECT_EQ(std::distance(fs::directory_iterator(month), fs::directory_iterator()), 1);

  EXPECT_EQ(read(path).value(), text);
  EXPECT_EQ(read(relative(path)).value(), text);

  const Exchange deleted = remove(relative(path));
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  // A successful delete answers with a JSON null under "ok". Exchange::value() expects a string,
  // so the member is looked at directly.
  EXPECT_TRUE(deleted.reply.get("ok")->is_null()) << json::to_compact(deleted.reply);
  EXPECT_TRUE(deleted.events.empty());
  // The snippet was deleted by its relative path, and the absolute one no longer finds it either:
  // both forms name the same record.
  EXPECT_EQ(read(path).error(), "未找到粘贴内容记录：" + path);
  EXPECT_EQ(remove(path).error(), "未找到粘贴内容记录：" + path);
  stop();

  // The row is gone; its file waits in the collector's queue, which deletes it later.
  EXPECT_EQ(query("SELECT count(*) FROM paste_items"), "0");
  // group_concat joins several rows with commas, so equality with the single path proves both that
  // this file was queued and that nothing else was. The queue holds the relative form.
  EXPECT_EQ(query("SELECT group_concat(managed_path) FROM asset_gc_queue"), relative(path));
}

TEST_F(TextSnippetBridgeTest, StoredRowsCarrySizeLineCountAndPathDerivedId) {
  start();
  struct Case {
    std::string text;
    std::int64_t bytes;
    std::int64_t lines;
  };
  // Bytes are those of UTF-8: "ünï" is 2 + 1 + 2 = 5. A line break ends a line and does not open
  // another, so "a\nb" and "a\nb\n" both have 2 lines, "\n" has 1 and the empty text has 0.
  const std::vector<Case> cases = {
      {"", 0, 0}, {"a\nb", 3, 2}, {"a\nb\n", 4, 2}, {"\n", 1, 1}, {"ünï", 5, 1},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    const Exchange saved = save(c.text);
    ASSERT_TRUE(saved.ok()) << saved.error();
    paths.push_back(saved.value());
    EXPECT_EQ(read(saved.value()).value(), c.text);
  }
  // An empty text is a snippet like any other: saved again, it is found again.
  EXPECT_EQ(save("").value(), paths.front());
  stop();

  // Beside the privacy state of the record privacy step, the rows carry no flags.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const std::string managed = relative(paths[i]);
    // Joins the columns into one string so that a single comparison covers the row. In SQLite one
    // NULL operand makes the whole chain NULL, which arrives here as an empty string, so a missing
    // value cannot slip through. The privacy member is removed first, because its content is not
    // this test's concern.
    const std::string row = query(fmt::format(
        "SELECT p.id || '|' || p.kind || '|' || p.filename || '|' || p.byte_size || '|' || p.line_count || '|' || "
        "json_remove(p.unknown_json, '$.privacyManagement') || '|' || a.kind FROM paste_items p JOIN asset_files f ON f.asset_file_pk = p.asset_file_pk "
        "JOIN assets a ON a.asset_pk = f.asset_pk "
        "WHERE f.managed_path = {}",
        sql_text(managed)));
    // The id is "paste-file-" followed by the SHA-256 of the relative path, so it follows from
    // where the file lies and not from its text. The doubled braces print as {}, the empty object
    // left once the privacy member is gone.
    EXPECT_EQ(row, fmt::format("paste-file-{}|text|{}|{}|{}|{{}}|paste_text", tova::sha256_hex_of(managed),
                               fs::path(paths[i]).filename().string(), cases[i].bytes, cases[i].lines));
    EXPECT_EQ(read_all(paths[i]), cases[i].text);
  }
  // Five texts give five rows; the second save of the empty text added none.
  EXPECT_EQ(query("SELECT count(*) FROM paste_items"), std::to_string(cases.size()));
}

TEST_F(TextSnippetBridgeTest, RefusalsGiveTheirTextsAndChangeNothing) {
  // Just the row is seeded, with no image file behind it. The refusal expected below is about the
  // record's kind, not about a missing file.
  add_item({.id = "img", .kind = "image", .managed_path = "assets/paste/2026/01/pasted.png",
            .sha256 = std::string(64, 'a')});
  start();
  const std::string path = save("kept text").value();
  const std::string image = (data() / "assets/paste/2026/01/pasted.png").string();

  struct Case {
    std::string cmd;
    std::string args;
    std::string error;
  };
  // Two rules on how paths appear in the messages: "not found" shows the absolute path, with a
  // relative argument resolved against the data folder and ".." folded away, while the wrong-kind
  // refusal repeats the path just as the caller gave it.
  const std::vector<Case> cases = {
      {"read_text_snippet", R"({"path":"/nowhere/else.txt"})", "未找到粘贴内容记录：/nowhere/else.txt"},
      {"delete_paste_snippet", R"({"path":"/nowhere/else.txt"})", "未找到粘贴内容记录：/nowhere/else.txt"},
      {"read_text_snippet", R"({"path":"assets/paste/none.txt"})",
       "未找到粘贴内容记录：" + (data() / "assets/paste/none.txt").string()},
      // Leading out of the data folder: no managed path, looked up as the outside file it names.
      {"read_text_snippet", R"({"path":"assets/../../elsewhere.txt"})",
       "未找到粘贴内容记录：" + (data().parent_path() / "elsewhere.txt").string()},
      // The same name with another extension is another file.
      {"read_text_snippet", json::to_compact(json::Value(json::Object{{"path", json::Value(path + ".png")}})),
       "未找到粘贴内容记录：" + path + ".png"},
      {"read_text_snippet", json::to_compact(json::Value(json::Object{{"path", json::Value(relative(image))}})),
       "数据格式错误：目标不是文字类型的粘贴内容记录：" + relative(image)},
      // A blank path names the data folder itself, which is no managed file.
      {"read_text_snippet", R"({"path":""})", "数据格式错误：managed_path 不能为空"},
      {"delete_paste_snippet", R"({"path":""})", "数据格式错误：managed_path 不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args);
    const Exchange ex = request(c.cmd, *json::parse(c.args));
    EXPECT_EQ(ex.error(), c.error);
    // A refused command must not announce anything, or listeners would reload for a change that
    // did not happen.
    EXPECT_TRUE(ex.events.empty());
  }
  // Mistyped or missing arguments stop at the dispatcher.
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
           {"save_text_snippet", R"({"content":5})"},
           {"save_text_snippet", R"({})"},
           {"read_text_snippet", R"({"path":null})"},
           {"delete_paste_snippet", R"({"path":["a"]})"}}) {
    SCOPED_TRACE(cmd + " " + args);
    const Exchange ex = request(cmd, *json::parse(args));
    EXPECT_NE(ex.error().find("invalid args"), std::string::npos) << ex.error();
  }
  stop();
  // The inner query sorts the ids first, since group_concat by itself promises no order. "img"
  // comes before "paste-file-...", and these two being the whole list shows that the refused saves
  // and deletes left the rows alone.
  EXPECT_EQ(query("SELECT group_concat(id) FROM (SELECT id FROM paste_items ORDER BY id)"),
            "img," + std::string("paste-file-") + tova::sha256_hex_of(relative(path)));
  EXPECT_EQ(query("SELECT count(*) FROM asset_gc_queue"), "0");
  EXPECT_EQ(read_all(path), "kept text");
}

TEST_F(TextSnippetBridgeTest, ReadFallsBackToTheRowOnlyWhenTheFileIsGone) {
  start();
  const std::string gone = save("text kept in the row").value();
  const std::string broken = save("text about to break").value();
  // Removed behind the bridge's back: the row still stands and holds its own copy of the text,
  // which the read then gives.
  fs::remove(gone);
  {
    std::ofstream out(broken, std::ios::binary | std::ios::trunc);
    // The length is given explicitly: 2 invalid bytes and 10 plain characters make 12. The file
    // exists, so its bad content must surface as an error and not be covered up by the good copy
    // in the row.
    out << std::string("\xff\xfe not utf-8", 12);
  }
  EXPECT_EQ(read(gone).value(), "text kept in the row");
  const std::string error = read(broken).error();
  // Only the fixed start of the message is compared; the cause that follows it is left open.
  EXPECT_EQ(error.rfind("读取粘贴内容中的文本文件失败（" + broken + "）：", 0), 0u) << error;
}

TEST_F(TextSnippetBridgeTest, ItemsSharingAnExternalFileAreToldApartByItsContent) {
  ScratchDir files;
  // The folder is resolved through symbolic links first, and the same string is then stored in
  // both rows and sent in the requests.
  const fs::path shared = fs::canonical(files.path()) / "shared.txt";
  // Each row carries the hash of its own text, and that is what the file's present content can be
  // matched against.
  add_item({.id = "older", .text = "alpha", .external_path = shared.string(),
            .sha256 = tova::sha256_hex_of("alpha"), .modified_at_ms = 1000});
  add_item({.id = "newer", .text = "beta", .external_path = shared.string(),
            .sha256 = tova::sha256_hex_of("beta"), .modified_at_ms = 2000});
  start();
  const std::string ambiguous =
      "数据完整性检查失败：同一路径关联了多条粘贴内容记录，且无法按当前内容唯一确定：" + shared.string();

  // Missing, or holding neither text: neither item can be chosen.
  EXPECT_EQ(remove(shared.string()).error(), ambiguous);
  write_file(shared, "gamma");
  EXPECT_EQ(read(shared.string()).error(), ambiguous);

  // Holding the older item's text: that item is the one deleted; the other is then alone.
  write_file(shared, "alpha");
  ASSERT_TRUE(remove(shared.string()).ok());
  write_file(shared, "something else");
  // One row is left, so the path alone identifies it and the content need not match its hash. The
  // answer is what the file holds now, not the "beta" kept in the row.
  EXPECT_EQ(read(shared.string()).value(), "something else");
  stop();
  EXPECT_EQ(query("SELECT group_concat(id) FROM paste_items"), "newer");
  // An external file is never queued for the collector.
  EXPECT_EQ(query("SELECT count(*) FROM asset_gc_queue"), "0");
}

// A FIFO whose other end the test holds, with bytes waiting in it: any read would take them.
class HeldFifo {
 public:
  explicit HeldFifo(const fs::path& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    // Opening for both reading and writing keeps the FIFO open at both ends, so the open does not
    // wait for a partner and the bytes stay buffered. O_NONBLOCK lets waiting() return at once
    // when the FIFO is empty, and O_CLOEXEC keeps the descriptor out of the bridge process.
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    // These bytes are the text of items "b" and "c" below. Code that did read the shared FIFO
    // could match "b" by hash, and the expected ambiguity error would not appear.
    EXPECT_EQ(::write(fd_, "beta", 4), 4);
  }
  ~HeldFifo() {
    if (fd_ >= 0) ::close(fd_);
  }
  // What is still waiting in the FIFO.
  std::string waiting() {
    char buf[16];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
};

TEST_F(TextSnippetBridgeTest, FifoAtTheSnippetPathIsNeverRead) {
  ScratchDir files;
  const fs::path shared = fs::canonical(files.path()) / "shared";
  const fs::path single = fs::canonical(files.path()) / "single";
  add_item({.id = "a", .text = "alpha", .external_path = shared.string(), .sha256 = tova::sha256_hex_of("alpha")});
  add_item({.id = "b", .text = "beta", .external_path = shared.string(), .sha256 = tova::sha256_hex_of("beta")});
  add_item({.id = "c", .text = "beta", .external_path = single.string(), .sha256 = tova::sha256_hex_of("beta")});
  // Both FIFOs must exist and hold their bytes before the first request, and they live until the
  // end of the test so that the buffered bytes are not lost.
  HeldFifo shared_fifo(shared);
  HeldFifo single_fifo(single);
  start();

  // Several rows: the content would decide, but a FIFO has none to offer.
  const std::string ambiguous =
      "数据完整性检查失败：同一路径关联了多条粘贴内容记录，且无法按当前内容唯一确定：" + shared.string();
  EXPECT_EQ(read(shared.string()).error(), ambiguous);
  EXPECT_EQ(remove(shared.string()).error(), ambiguous);
  // One row: found without looking at the file; its text is not read from a FIFO either.
  EXPECT_FALSE(read(single.string()).ok());
  EXPECT_TRUE(remove(single.string()).ok());

  // Still complete after two reads and two deletes, so no command took even one byte.
  EXPECT_EQ(shared_fifo.waiting(), "beta");
  EXPECT_EQ(single_fifo.waiting(), "beta");
  stop();
  // "c" was deleted through its path alone; the ambiguous pair is untouched.
  EXPECT_EQ(query("SELECT group_concat(id) FROM (SELECT id FROM paste_items ORDER BY id)"), "a,b");
}

// ---------------------------------------------------------------------------------------------
// In process: the clipboard, the pending recording inputs and the collector's switches.

struct SeenEvent {
  std::string line;
  // False unless the listener managed to take the lock while the event was being delivered;
  // event_lines() turns a false into a test failure.
  bool content_lock_free = false;
};

// Runs the commands through a dispatcher in the test's own process, so a test can set the
// clipboard, plant pending inputs and look at the locks. HOME, the clipboard host, the settings
// reader and the pending inputs belong to the whole process: SetUp() replaces them and TearDown()
// must undo that for the tests that follow.
class TextSnippetClipboardTest : public RecordCommandTest<> {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    // Copied before setenv(), which may invalidate the pointer from getenv(). An empty optional
    // records that HOME was not set, which differs from being set to an empty string.
    saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("HOME", home_.path().c_str(), 1);
    set_config_dir_override(std::nullopt);
    set_retention_settings_reader([] { return Result<RetentionSettingsKeys, std::string>(RetentionSettingsKeys{}); });
    host_ = std::make_shared<MemoryClipboardHost>();
    install_clipboard_host(host_);
    {
      // Pending inputs outlive a single test, so leftovers could match a change count of the new
      // clipboard host. They are touched under the content lock here, as in the other helpers.
      std::lock_guard saves(content_save_lock());
      clear_pending_recording_inputs();
    }

    auto storage = open_storage(home_.path() / ".pelkaro");
    ASSERT_TRUE(storage) << storage.error().display();
    // Taken before the owner moves into the StorageState on the next line. The move hands over
    // ownership and leaves the object where it is, so the raw pointer stays good as long as state_
    // lives.
    storage_ = storage->get();
    state_ = std::make_shared<StorageState>(std::move(storage).value());
    collector_ = std::make_shared<ClipboardCollector>(ClipboardCollectionStatus{});
    lan_ = std::make_shared<LocalChangeFlag>();
    // The commands find the store, the collector and the change flag through these states, so they
    // are registered before the dispatcher is built. The fixture keeps its own shared pointers to
    // inspect them later.
    states_.manage<StorageState>(state_);
    states_.manage<ClipboardCollector>(collector_);
    states_.manage<LocalChangeFlag>(lan_);
    register_text_snippet_commands(commands_);
    runtime_ = std::make_unique<Runtime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);

    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view) {
      // Status messages of the collector are no part of a save's result and would make the exact
      // event lists below unreliable.
      if (name == "clipboard-collection-status") return;
      SeenEvent seen;
      seen.line = std::string(name) + " " + json::to_compact(payload);
      // Each event must go out with the content lock free: a listener may start another save.
      std::unique_lock probe(content_save_lock(), std::try_to_lock);
      seen.content_lock_free = probe.owns_lock();
      // Guards the list between the listener and the test body, which may run on different
      // threads.
      std::lock_guard lock(events_mutex_);
      events_.push_back(std::move(seen));
    });
  }
  void TearDown() override {
    // The listener captures this fixture, so it goes first; a later event would otherwise reach an
    // object being torn down.
    events().remove_listener(listener_);
    RecordCommandTest::TearDown();
    // A fresh host drops the clipboard content and any failure a test had set.
    install_clipboard_host(std::make_shared<MemoryClipboardHost>());
    {
      std::lock_guard saves(content_save_lock());
      clear_pending_recording_inputs();
    }
    set_retention_settings_reader({});
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  // Images and files stay switched on whatever the arguments. When a clipboard with an image or
  // with files is turned down, the reason is therefore its content and not a switch.
  void collection(bool enabled, bool text) {
    CollectionConfig config;
    config.enabled = enabled;
    config.text = text;
    config.images = true;
    config.files = true;
    collector_->replace_config(config);
  }
  // Another application copies: the new clipboard change count.
  std::int64_t copy(const std::string& text, std::vector<std::pair<std::string, std::string>> more = {},
                    std::vector<std::string> files = {}) {
    // Plain text is always the first entry, with further types and files added beside it. The
    // change count is read after the content is set, and the result is dereferenced unchecked, so
    // the host must not be set to fail at that moment.
    MemoryClipContent content;
    content.entries.emplace_back("public.utf8-plain-text", text);
    for (auto& e : more) content.entries.push_back(std::move(e));
    content.files = std::move(files);
    host_->set_content(std::move(content));
    return *current_clipboard_sequence();
  }

  std::string save(const std::string& content) {
    // Cleared first, so that event_lines() afterwards shows what this one save sent. An answer
    // that is not a string gives an empty path.
    clear_events();
    auto answer = json::parse(ok("save_text_snippet", json::to_compact(json::Value(json::Object{
                                                          {"content", json::Value(content)}}))));
    return answer && answer->is_string() ? answer->as_string() : std::string();
  }

  // A text item as the clipboard collector stores one.
  CollectedRecords collected_item(const std::string& text) {
    json::Object flags;
    // This member marks the item as collected and not yet kept by hand; a promotion replaces it.
    flags.set("clipboard_collection", json::Value(json::Object{{"collected_at_ms", json::Value(5)}}));
    auto stored = store_text_as_managed_asset(*storage_, text, flags, std::nullopt);
    EXPECT_TRUE(stored) << stored.error().display();
    return single_record_match(CollectedRecordKind::TextPaste, stored->item_id, stored->path);
  }
  // Plays the collector's part: it records that clipboard change seq held this text and was stored
  // as the given match. Text and match are independent, so a test can pair the text with a record
  // that does not hold it.
  void push_input(std::int64_t seq, const std::string& text, RecordFileMatch match) {
    std::lock_guard saves(content_save_lock());
    push_pending_recording_input(PendingRecordingInput{pending_input_key(*storage_), content_dedup_key("text", text),
                                                       std::move(match), static_cast<std::uint64_t>(seq)});
  }
  // Looks up by store and change count together, the same pair push_input() files under.
  std::optional<PendingRecordingInput> input_at(std::int64_t seq) {
    std::lock_guard saves(content_save_lock());
    return find_pending_recording_input(pending_input_key(*storage_), static_cast<std::uint64_t>(seq));
  }

  std::string text_query(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto conn = lock_read_connection(*storage_);
    EXPECT_TRUE(conn);
    return column_as_text(**conn, sql, params);
  }
  std::int64_t items() { return std::stoll(text_query("SELECT count(*) FROM paste_items")); }

  // Returns the events since the last clear and leaves them in place. The lock check is made here,
  // so a test that sends events must call this for the check to count.
  std::vector<std::string> event_lines() {
    std::lock_guard lock(events_mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      EXPECT_TRUE(e.content_lock_free) << e.line;
      out.push_back(e.line);
    }
    return out;
  }
  void clear_events() {
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }

  ScratchDir home_;
  std::optional<std::string> saved_home_;
  std::shared_ptr<MemoryClipboardHost> host_;
  // Not owned: it points into state_.
  Storage* storage_ = nullptr;
  std::shared_ptr<StorageState> state_;
  std::shared_ptr<ClipboardCollector> collector_;
  std::shared_ptr<LocalChangeFlag> lan_;
  int listener_ = 0;
  std::mutex events_mutex_;
  std::vector<SeenEvent> events_;
};

TEST_F(TextSnippetClipboardTest, CollectedItemOfThisClipboardChangeIsKeptByHand) {
  collection(true, true);
  const std::string text = "copied and collected";
  const std::int64_t seq = copy(text);
  const CollectedRecords collected = collected_item(text);
  push_input(seq, text, RecordFileMatch{RecordKind::Paste, collected.ids, collected.paths});

  // Getting the collector's path back shows that the save adopted the existing item instead of
  // writing another file.
  EXPECT_EQ(save(text), collected.paths.front());
  EXPECT_EQ(event_lines(),
            (std::vector<std::string>{
                fmt::format(R"(clipboard-collection-promoted {{"kind":"paste","ids":["{}"]}})", collected.ids.front()),
                kAddedEvent}));
  // A promotion changes a stored record, so it raises the local change flag just as a new item
  // would have to be noticed.
  EXPECT_TRUE(lan_->raised.load());
  // The collected mark is gone and the manual one stands in its place; the text is the whole
  // column, so nothing else may be left in it.
  EXPECT_EQ(text_query("SELECT unknown_json FROM paste_items WHERE id = ?1", {db::SqlValue(collected.ids.front())}),
            R"({"clipboard_collection_manual":true})");
  EXPECT_EQ(items(), 1);

  // Nothing is left to promote the second time.
  EXPECT_EQ(save(text), collected.paths.front());
  EXPECT_EQ(event_lines(), std::vector<std::string>{kAddedEvent});
  EXPECT_EQ(items(), 1);
}

TEST_F(TextSnippetClipboardTest, IdenticalCollectedSnippetIsPromotedWithoutAClipboardMatch) {
  // With collection off, nothing copied and no input planted, the search by identical content is
  // the one way left to find the item.
  collection(false, false);
  const CollectedRecords collected = collected_item("found by content");
  EXPECT_EQ(save("found by content"), collected.paths.front());
  EXPECT_EQ(event_lines(),
            (std::vector<std::string>{
                fmt::format(R"(clipboard-collection-promoted {{"kind":"paste","ids":["{}"]}})", collected.ids.front()),
                kAddedEvent}));
  EXPECT_EQ(items(), 1);
}

TEST_F(TextSnippetClipboardTest, PendingInputThatNoLongerHoldsTheTextIsDropped) {
  // Switched off so that the save leaves no input of its own. An absent input at the end then
  // means that the planted one was dropped, not that it was swapped for a new one.
  collection(false, false);
  const std::string text = "the text being saved";
  const CollectedRecords other = collected_item("another text");
  const CollectedRecords gone = collected_item("a text whose file is gone");
  fs::remove(gone.paths.front());
  struct Case {
    std::string name;
    RecordFileMatch match;
  };
  // Each match fails for one reason: wrong record kind, different text, missing file, more than
  // one item (the same one listed twice), or none. In every case the save must ignore it and go on
  // to the search by content.
  const std::vector<Case> cases = {
      {"an image record", RecordFileMatch{RecordKind::Ocr, other.ids, other.paths}},
      {"an item holding another text", RecordFileMatch{RecordKind::Paste, other.ids, other.paths}},
      {"an item whose file is gone", RecordFileMatch{RecordKind::Paste, gone.ids, gone.paths}},
      {"two items", RecordFileMatch{RecordKind::Paste, {other.ids[0], other.ids[0]}, {other.paths[0], other.paths[0]}}},
      {"no item", RecordFileMatch{RecordKind::Paste, {}, {}}},
  };
  std::string saved_path;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t seq = copy(text);
    push_input(seq, text, c.match);
    const std::string path = save(text);
    // The first case creates the snippet; the four after it must come back to the same path.
    if (saved_path.empty()) saved_path = path;
    // The identical-snippet search found (or first made) the one snippet of this text.
    EXPECT_EQ(path, saved_path);
    EXPECT_NE(path, other.paths.front());
    EXPECT_FALSE(input_at(seq));
    EXPECT_EQ(event_lines(), std::vector<std::string>{kAddedEvent});
  }
  // The two collected items and the one saved snippet: 2 + 1 = 3, however many cases ran.
  EXPECT_EQ(items(), 3);
  // The item holding another text keeps its collected mark, so the wrong match did not promote it.
  EXPECT_EQ(text_query("SELECT unknown_json FROM paste_items WHERE id = ?1", {db::SqlValue(other.ids.front())}),
            R"({"clipboard_collection":{"collected_at_ms":5}})");
}

TEST_F(TextSnippetClipboardTest, ClipboardMatchLeavesThePendingInputForTheCollector) {
  struct Case {
    std::string name;
    bool enabled = true;
    bool text_switch = true;
    std::string clipboard;  // "" : the saved text
    std::vector<std::pair<std::string, std::string>> more;
    std::vector<std::string> files;
    bool pending = false;
  };
  // The first case meets every condition and the others change one thing each, so a failure points
  // at the condition concerned. Concealed and transient are the pasteboard marks for content that
  // clipboard histories should leave out.
  const std::vector<Case> cases = {
      {.name = "plain text", .pending = true},
      {.name = "collection off", .enabled = false},
      {.name = "text collection off", .text_switch = false},
      {.name = "another text", .clipboard = "something else"},
      {.name = "with files", .files = {"/tmp/a.txt"}},
      {.name = "with an image", .more = {{"public.png", "png bytes"}}},
      {.name = "concealed", .more = {{"org.nspasteboard.ConcealedType", ""}}},
      {.name = "transient", .more = {{"org.nspasteboard.TransientType", ""}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new text for each case, such as "clipboard text 1", keeps a snippet saved by an earlier
    // case from being found again.
    const std::string text = "clipboard text " + std::to_string(++n);
    collection(c.enabled, c.text_switch);
    const std::int64_t seq = copy(c.clipboard.empty() ? text : c.clipboard, c.more, c.files);
    const std::string path = save(text);
    const auto input = input_at(seq);
    // The snippet itself is saved in all cases; what differs is whether an input is left behind
    // for the collector.
    ASSERT_EQ(input.has_value(), c.pending);
    if (!input) continue;
    EXPECT_EQ(input->text, content_dedup_key("text", text));
    EXPECT_EQ(input->match.kind, RecordKind::Paste);
    EXPECT_EQ(input->match.paths, std::vector<std::string>{path});
    // Must stop the test on a wrong count, because the next line indexes the list.
    ASSERT_EQ(input->match.ids.size(), 1u);
    EXPECT_EQ(text_query("SELECT text_content FROM paste_items WHERE id = ?1", {db::SqlValue(input->match.ids[0])}),
              text);
  }
}

TEST_F(TextSnippetClipboardTest, UnreadableClipboardOnlySkipsTheReuse) {
  collection(true, true);
  // Copied before the failure is set, since copy() itself needs the change count.
  const std::int64_t seq = copy("unreadable");
  host_->fail_change_count(ClipboardError{ClipboardFailure::Unavailable, {}});
  const std::string path = save("unreadable");
  // The save does not depend on the clipboard: the file is written and the usual event follows.
  EXPECT_EQ(read_all(path), "unreadable");
  host_->fail_change_count(std::nullopt);
  EXPECT_FALSE(input_at(seq));
  EXPECT_EQ(event_lines(), std::vector<std::string>{kAddedEvent});
}

TEST_F(TextSnippetClipboardTest, DeletingAnItemWhoseFileAnotherRecordUsesQueuesNothing) {
  const std::string path = save("shared file");
  // One item exists at this point, so the query without a condition gives its file's key.
  const std::string pk = text_query("SELECT asset_file_pk FROM paste_items");
  // Adds a second user of the same file row, an OCR record whose image it is. The key is bound as
  // a number, hence the conversion from text.
  ASSERT_TRUE(run_write_transaction(*storage_, [&](db::Connection& conn) {
    return conn.execute("INSERT INTO ocr_records(id, timestamp_ms, result, image_asset_file_pk, sort_key, "
                        "created_at_ms, updated_at_ms) VALUES ('uses-it', 1, '', ?1, 1, 1, 1)",
                        {db::SqlValue(std::stoll(pk))});
  }));
  EXPECT_EQ(ok("delete_paste_snippet", json::to_compact(json::Value(json::Object{{"path", json::Value(path)}}))),
            "null");
  // The paste row goes, but the file stays on disk and out of the queue, because queuing it would
  // take it away from the OCR record.
  EXPECT_EQ(items(), 0);
  EXPECT_EQ(text_query("SELECT count(*) FROM asset_gc_queue"), "0");
  EXPECT_EQ(read_all(path), "shared file");
}

TEST_F(TextSnippetClipboardTest, FailuresAreRecordedAsHistoryLoadOrHistoryWrite) {
  // Makes repeated failures count one by one, so the totals below are exact.
  start_app_log({.count_every_failure = true});
  const std::string missing = json::to_compact(json::Value(json::Object{{"path", json::Value("/no/such/file")}}));
  EXPECT_EQ(fails("read_text_snippet", missing), "未找到粘贴内容记录：/no/such/file");
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryLoad), 1u);
  // Checked between the two calls: the failed read must not appear among the writes, and the
  // failed delete then adds exactly one there.
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), 0u);
  EXPECT_EQ(fails("delete_paste_snippet", missing), "未找到粘贴内容记录：/no/such/file");
  EXPECT_EQ(count_events(AppDiagnosticOperation::HistoryWrite), 1u);
}

}  // namespace
}  // namespace tova::testing
