// Importing files as path references through one `tovaline bridge` over a scratch home with real
// files: links, folders, FIFOs, missing paths, repeated and re-imported files, rows the clipboard
// collection made, backups at and over the limit, files inside the data folder, the events; and
// the file-identity test the backup step relies on.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "path_references/file_import.h"
#include "storage/store.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

json::Value parse_line(const std::string& line) {
  auto v = json::parse(line);
  EXPECT_TRUE(v) << line;
  return v ? std::move(v).value() : json::Value();
}

std::vector<std::string> texts(const json::Value* list) {
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& v : list->as_array()) out.push_back(v.is_string() ? v.as_string() : json::to_compact(v));
  return out;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One call's events (the collection worker's own status left out) and its reply.
struct Exchange {
  std::vector<std::pair<std::string, json::Value>> events;
  json::Value reply;
  const json::Value& ok() const {
    static const json::Value kNone;
    const json::Value* v = reply.get("ok");
    EXPECT_NE(v, nullptr) << json::to_compact(reply);
    return v ? *v : kNone;
  }
  std::string error() const {
    const json::Value* v = reply.get("error");
    return v && v->is_string() ? v->as_string() : "<no error> " + json::to_compact(reply);
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) out.push_back(name);
    return out;
  }
};

// What a stored reference holds, read after the bridge ended.
struct StoredRef {
  std::string original_path;
  std::optional<std::int64_t> backup_asset_file_pk;
  std::optional<std::string> archived_month;
  json::Value unknown;
};

class ImportBridgeTest : public AppHomeTest {
 protected:
  void TearDown() override {
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
  }

  fs::path files() const { return dir_.path() / "files"; }
  fs::path put(const std::string& name, const std::string& bytes) {
    const fs::path p = files() / name;
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    return p;
  }
  void settings(const std::string& json) { write_file(data() / "settings.json", json); }
  void start() { bridge_ = std::make_unique<BridgeSession>(env(), std::vector<std::string>{"bridge"}); }
  void stop() {
    ASSERT_EQ(bridge_->finish(), 0);
    bridge_.reset();
  }

  Exchange import(const json::Value& args) {
    Exchange ex;
    const auto lines = bridge_->call(++last_id_, "import_path_reference_files", args);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      json::Value line = parse_line(lines[i]);
      const json::Value* name = line.get("event");
      if (!name || !name->is_string() || name->as_string() == "clipboard-collection-status") continue;
      const json::Value* payload = line.get("payload");
      ex.events.emplace_back(name->as_string(), payload ? *payload : json::Value());
    }
    if (!lines.empty()) ex.reply = parse_line(lines.back());
    return ex;
  }
  Exchange import(const std::vector<fs::path>& paths) {
    json::Array list;
    for (const auto& p : paths) list.emplace_back(p.string());
    return import(json::Value(json::Object{{"paths", json::Value(std::move(list))}}));
  }

  static std::int64_t mtime_ms(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  }

  // The stored rows, by id; the store is opened once the bridge has ended.
  std::optional<StoredRef> stored(const std::string& id) {
    auto storage = open_storage(data());
    EXPECT_TRUE(storage) << storage.error().display();
    if (!storage) return std::nullopt;
    auto conn = lock_read_connection(**storage);
    EXPECT_TRUE(conn);
    auto row = (*conn)->query_optional<StoredRef>(
        "SELECT original_path, backup_asset_file_pk, archived_month, unknown_json FROM path_references WHERE id = ?1",
        {db::SqlValue(id)}, [](const db::Statement& s) -> Result<StoredRef, StorageError> {
          StoredRef r;
          TOVA_TRY(r.original_path, s.get_text(0));
          TOVA_TRY(r.backup_asset_file_pk, s.get_opt_i64(1));
          TOVA_TRY(r.archived_month, s.get_opt_text(2));
          TOVA_TRY(auto text, s.get_text(3));
          auto parsed = json::parse(text);
          if (parsed) r.unknown = *parsed;
          return r;
        });
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  std::int64_t count_rows(const std::string& sql) {
    auto storage = open_storage(data());
    EXPECT_TRUE(storage);
    auto conn = lock_read_connection(**storage);
    auto n = (*conn)->query_i64(sql);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }
  // Every backup copy below assets/path.
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    const fs::path root = data() / "assets" / "path";
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) out.push_back(it->path());
    return out;
  }

  std::unique_ptr<BridgeSession> bridge_;
  int last_id_ = 0;
};

std::string canon(const fs::path& p) { return fs::canonical(p).string(); }

TEST_F(ImportBridgeTest, RequestSizeAndArgumentKinds) {
  std::vector<fs::path> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(put(fmt::format("many/{}.txt", i), std::to_string(i)));
  start();
  EXPECT_EQ(import(std::vector<fs::path>{}).error(), "path_drop_limit");
  std::vector<fs::path> too_many = hundred;
  too_many.push_back(hundred.front());
  const Exchange refused = import(too_many);
  EXPECT_EQ(refused.error(), "path_drop_limit");
  EXPECT_TRUE(refused.events.empty());
  EXPECT_EQ(import(json::Value(json::Object{})).error(),
            "invalid args `paths` for command `import_path_reference_files`: command import_path_reference_files "
            "missing required key paths");
  EXPECT_EQ(import(json::Value(json::Object{{"paths", json::Value("x")}})).error(),
            "invalid args `paths` for command `import_path_reference_files`: invalid type: string \"x\", expected a "
            "sequence");

  // A NUL inside a path would name another file at the system call: the path fails as unresolvable.
  const std::string with_nul = hundred.front().string() + std::string(1, '\0') + "tail";
  const Exchange nul = import(json::Value(json::Object{{"paths", json::Value(json::Array{json::Value(with_nul)})}}));
  ASSERT_EQ(nul.ok().get("failed")->as_array().size(), 1u) << json::to_compact(nul.reply);
  EXPECT_EQ(nul.ok().get("failed")->as_array()[0].get("path")->as_string(), with_nul);
  EXPECT_EQ(nul.ok().get("failed")->as_array()[0].get("error")->as_string(),
            "解析自动收集文件路径失败（" + with_nul + "）：Invalid argument (os error 22)");
  EXPECT_TRUE(nul.events.empty());

  const Exchange all = import(hundred);
  EXPECT_EQ(all.ok().get("count")->as_uint(), 100u);
  EXPECT_EQ(texts(all.ok().get("failed")).size(), 0u);
  EXPECT_EQ(texts(all.ok().get("paths")).front(), canon(hundred.front()));
  stop();
  EXPECT_EQ(count_rows("SELECT count(*) FROM path_references"), 100);
}

// One request over every kind of path: each failure is an entry with the request's own text, the
// rest is imported once, and nothing is read from a FIFO.
TEST_F(ImportBridgeTest, LinksFoldersFifosAndMissingPathsInOneRequest) {
  const fs::path a = put("a.txt", "alpha");
  const fs::path b = put("sub/b.txt", "bravo!");
  fs::create_directories(files() / "folder");
  fs::create_symlink(a, files() / "link-to-a");
  fs::create_symlink(files() / "folder", files() / "link-to-folder");
  fs::create_symlink(files() / "gone", files() / "dangling");
  ASSERT_EQ(::mkfifo((files() / "pipe").c_str(), 0600), 0);
  const std::string a_text = a.string();
  const std::string through_dots = (files() / "sub" / ".." / "sub" / "b.txt").string();
  start();

  const auto before = now_ms();
  const Exchange ex = import(std::vector<fs::path>{a, files() / "link-to-a", files() / "folder", files() / "pipe",
                                                   files() / "missing.txt", files() / "dangling",
                                                   files() / "link-to-folder", through_dots, a_text + "/"});
  const json::Value& ok = ex.ok();
  const auto ids = texts(ok.get("record_ids"));
  ASSERT_EQ(ids.size(), 2u) << json::to_compact(ok);
  EXPECT_EQ(ok.get("kind")->as_string(), "path");
  EXPECT_EQ(texts(ok.get("paths")), (std::vector<std::string>{canon(a), canon(b)}));
  EXPECT_EQ(ok.get("count")->as_uint(), 2u);
  EXPECT_FALSE(ok.get("reused")->as_bool());
  // The keys in their fixed order, snake_case.
  EXPECT_EQ(json::to_compact(ok).substr(0, 17), "{\"kind\":\"path\",\"p");
  EXPECT_NE(json::to_compact(ok).find("\"record_ids\":["), std::string::npos);

  const std::string missing = (files() / "missing.txt").string();
  const std::string dangling = (files() / "dangling").string();
  const std::vector<std::pair<std::string, std::string>> expected_failures{
      {(files() / "folder").string(), "数据格式错误：剪贴板引用不是普通文件：" + canon(files() / "folder")},
      {(files() / "pipe").string(), "数据格式错误：剪贴板引用不是普通文件：" + canon(files() / "pipe")},
      {missing, "解析自动收集文件路径失败（" + missing + "）：No such file or directory (os error 2)"},
      {dangling, "解析自动收集文件路径失败（" + dangling + "）：No such file or directory (os error 2)"},
      {(files() / "link-to-folder").string(), "数据格式错误：剪贴板引用不是普通文件：" + canon(files() / "folder")},
      {a_text + "/", "解析自动收集文件路径失败（" + a_text + "/）：Not a directory (os error 20)"},
  };
  const auto& failed = ok.get("failed")->as_array();
  ASSERT_EQ(failed.size(), expected_failures.size()) << json::to_compact(ok);
  for (std::size_t i = 0; i < failed.size(); ++i) {
    EXPECT_EQ(failed[i].get("path")->as_string(), expected_failures[i].first);
    EXPECT_EQ(failed[i].get("error")->as_string(), expected_failures[i].second);
    EXPECT_EQ(json::to_compact(failed[i]).substr(0, 8), "{\"path\":");
  }

  // The new rows were promoted (announced once each) and the list changed once.
  ASSERT_EQ(ex.event_names(), (std::vector<std::string>{"clipboard-collection-promoted",
                                                        "clipboard-collection-promoted", "workspace-content-added"}));
  EXPECT_EQ(json::to_compact(ex.events[0].second), "{\"kind\":\"path_ref\",\"ids\":[\"" + ids[0] + "\"]}");
  EXPECT_EQ(json::to_compact(ex.events[2].second), "{\"workspace\":\"path\",\"source\":\"manual\"}");
  stop();

  for (std::size_t i = 0; i < 2; ++i) {
    auto row = stored(ids[i]);
    ASSERT_TRUE(row);
    EXPECT_EQ(ids[i].rfind("clipboard-file-", 0), 0u);
    EXPECT_EQ(row->original_path, i == 0 ? canon(a) : canon(b));
    EXPECT_EQ(static_cast<std::int64_t>(row->unknown.get("sourceModifiedAtMs")->as_uint()), mtime_ms(i == 0 ? a : b));
    EXPECT_GE(static_cast<std::int64_t>(row->unknown.get("lastImportedAtMs")->as_uint()), before);
    EXPECT_TRUE(row->unknown.get("clipboard_collection_manual")->as_bool());
    EXPECT_EQ(row->unknown.get("clipboard_collection"), nullptr);
    EXPECT_FALSE(row->backup_asset_file_pk);
  }
  EXPECT_EQ(count_rows("SELECT count(*) FROM path_references"), 2);
}

// A path that is not absolute names no file the person chose: each is a failure entry of its own,
// never looked up in the folder the program started in (here it holds a.txt), and the absolute
// paths of the same request are imported.
TEST_F(ImportBridgeTest, PathsThatAreNotAbsoluteFailOnTheirOwn) {
  put("a.txt", "alpha");
  const fs::path b = put("b.txt", "bravo");
  {
    WorkingFolder here(files());
    start();
  }
  const std::vector<std::string> refused{"a.txt", "./a.txt", "../files/a.txt", ""};
  const Exchange ex = import(std::vector<fs::path>{refused[0], b, refused[1], refused[2], refused[3]});
  const json::Value& ok = ex.ok();
  const auto ids = texts(ok.get("record_ids"));
  ASSERT_EQ(ids.size(), 1u) << json::to_compact(ok);
  EXPECT_EQ(texts(ok.get("paths")), std::vector<std::string>{canon(b)});
  const auto& failed = ok.get("failed")->as_array();
  ASSERT_EQ(failed.size(), refused.size()) << json::to_compact(ok);
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(failed[i].get("path")->as_string(), refused[i]);
    EXPECT_EQ(failed[i].get("error")->as_string(), "路径必须是绝对路径: " + refused[i]);
  }
  stop();
  EXPECT_EQ(count_rows("SELECT count(*) FROM path_references"), 1);
  EXPECT_EQ(stored(ids[0])->original_path, canon(b));
}

// Re-imports reuse their reference: one the clipboard collection made (promoted now, matched by size
// and path while it recorded no time), an archived one (stays archived); equal files at other paths
// are references of their own; a request in which every path fails changes and announces nothing.
TEST_F(ImportBridgeTest, ReimportsReuseTheirReference) {
  const fs::path kept = put("kept.txt", "kept bytes");
  const fs::path collected = put("collected.txt", "collected!");
  const fs::path archived = put("archived.txt", "archived..");
  const fs::path twin = put("other/kept.txt", "kept bytes");
  ASSERT_EQ(fs::file_size(collected), fs::file_size(archived));
  seed(fmt::format(
      "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, archived_month, "
      "unknown_json) VALUES ('clipboard-file-1-2-3', '{}', 'collected.txt', {}, 1000, NULL, "
      "'{{\"clipboard_collection\":{{\"source\":\"x\"}},\"sourceModifiedAtMs\":null}}'),"
      "('old-archived', '{}', 'archived.txt', {}, 900, '2025-01', '{{\"sourceModifiedAtMs\":{}}}');",
      canon(collected), fs::file_size(collected), canon(archived), fs::file_size(archived), mtime_ms(archived)));
  start();

  const Exchange first = import(std::vector<fs::path>{kept, kept});
  const auto kept_id = texts(first.ok().get("record_ids"));
  ASSERT_EQ(kept_id.size(), 1u);
  EXPECT_FALSE(first.ok().get("reused")->as_bool());
  EXPECT_EQ(first.ok().get("count")->as_uint(), 1u);

  const auto before = now_ms();
  const Exchange again = import(std::vector<fs::path>{kept, collected, archived});
  EXPECT_EQ(texts(again.ok().get("record_ids")),
            (std::vector<std::string>{kept_id[0], "clipboard-file-1-2-3", "old-archived"}));
  EXPECT_TRUE(again.ok().get("reused")->as_bool());
  EXPECT_EQ(texts(again.ok().get("failed")).size(), 0u);
  // Only the collected row needed promotion; the list still changed (import times).
  ASSERT_EQ(again.event_names(),
            (std::vector<std::string>{"clipboard-collection-promoted", "workspace-content-added"}));
  EXPECT_EQ(json::to_compact(again.events[0].second), "{\"kind\":\"path_ref\",\"ids\":[\"clipboard-file-1-2-3\"]}");

  const Exchange other = import(std::vector<fs::path>{twin});
  const auto twin_id = texts(other.ok().get("record_ids"));
  ASSERT_EQ(twin_id.size(), 1u);
  EXPECT_NE(twin_id[0], kept_id[0]);
  EXPECT_FALSE(other.ok().get("reused")->as_bool());

  const Exchange none = import(std::vector<fs::path>{files() / "nothing", files() / "other"});
  EXPECT_EQ(texts(none.ok().get("paths")).size(), 0u);
  EXPECT_EQ(texts(none.ok().get("record_ids")).size(), 0u);
  EXPECT_EQ(none.ok().get("count")->as_uint(), 0u);
  EXPECT_TRUE(none.ok().get("reused")->as_bool());
  EXPECT_EQ(none.ok().get("failed")->as_array().size(), 2u);
  EXPECT_TRUE(none.events.empty());
  stop();

  auto collected_row = stored("clipboard-file-1-2-3");
  ASSERT_TRUE(collected_row);
  EXPECT_EQ(collected_row->unknown.get("clipboard_collection"), nullptr);
  EXPECT_TRUE(collected_row->unknown.get("clipboard_collection_manual")->as_bool());
  EXPECT_TRUE(collected_row->unknown.get("sourceModifiedAtMs")->is_null());
  EXPECT_GE(static_cast<std::int64_t>(collected_row->unknown.get("lastImportedAtMs")->as_uint()), before);
  auto archived_row = stored("old-archived");
  ASSERT_TRUE(archived_row);
  EXPECT_EQ(archived_row->archived_month, std::optional<std::string>("2025-01"));
  EXPECT_GE(static_cast<std::int64_t>(archived_row->unknown.get("lastImportedAtMs")->as_uint()), before);
  EXPECT_EQ(archived_row->unknown.get("clipboard_collection_manual"), nullptr);
  EXPECT_EQ(count_rows("SELECT count(*) FROM path_references"), 4);
}

// With backups on and a limit of 1 MiB: a file of exactly 1 MiB is copied and the result names the
// copy; one byte more is a failure whose reference stays, kept by hand; a re-import reuses the copy;
// a file inside the data folder (a backup copy itself) is a reference with a copy of its own.
TEST_F(ImportBridgeTest, BackupsAtAndOverTheLimit) {
  settings(R"({"path_ref_also_backup":true,"path_ref_max_backup_mb":1,"language":"en_US"})");
  const fs::path at = put("at-limit.bin", std::string(1'048'576, 'a'));
  const fs::path over = put("over-limit.bin", std::string(1'048'577, 'o'));
  start();

  const Exchange first = import(std::vector<fs::path>{at, over});
  const auto ids = texts(first.ok().get("record_ids"));
  ASSERT_EQ(ids.size(), 1u) << json::to_compact(first.ok());
  const auto copies = backups();
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy = texts(first.ok().get("paths"))[0];
  EXPECT_EQ(copy, copies[0].string());
  EXPECT_EQ(fs::path(copy).parent_path().parent_path().parent_path(), data() / "assets" / "path");
  EXPECT_EQ(read_file(copy), read_file(at));
  const auto& failed = first.ok().get("failed")->as_array();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].get("path")->as_string(), over.string());
  EXPECT_EQ(failed[0].get("error")->as_string(), "数据格式错误：__OVER_SIZE__");
  // Both new rows were promoted, the failed one too.
  std::vector<std::string> promoted;
  for (const auto& [name, payload] : first.events)
    if (name == "clipboard-collection-promoted") promoted.push_back(texts(payload.get("ids")).at(0));
  EXPECT_EQ(promoted.size(), 2u);

  // Only the oversized file: nothing stands for it, yet its reference was saved and announced.
  const Exchange alone = import(std::vector<fs::path>{over});
  EXPECT_EQ(alone.ok().get("count")->as_uint(), 0u);
  EXPECT_TRUE(alone.ok().get("reused")->as_bool());
  EXPECT_EQ(alone.event_names(), std::vector<std::string>{"workspace-content-added"});

  const Exchange again = import(std::vector<fs::path>{at});
  EXPECT_EQ(texts(again.ok().get("record_ids")), ids);
  EXPECT_EQ(texts(again.ok().get("paths")), std::vector<std::string>{copy});
  EXPECT_TRUE(again.ok().get("reused")->as_bool());
  EXPECT_EQ(backups().size(), 1u);

  const Exchange inside = import(std::vector<fs::path>{copy});
  const auto inside_ids = texts(inside.ok().get("record_ids"));
  ASSERT_EQ(inside_ids.size(), 1u) << json::to_compact(inside.ok());
  EXPECT_NE(inside_ids[0], ids[0]);
  EXPECT_NE(texts(inside.ok().get("paths"))[0], copy);
  EXPECT_EQ(backups().size(), 2u);
  stop();

  auto at_row = stored(ids[0]);
  ASSERT_TRUE(at_row);
  EXPECT_TRUE(at_row->backup_asset_file_pk);
  EXPECT_EQ(at_row->original_path, canon(at));
  auto over_rows = count_rows(
      "SELECT count(*) FROM path_references WHERE filename = 'over-limit.bin' AND backup_asset_file_pk IS NULL AND "
      "json_extract(unknown_json, '$.clipboard_collection_manual') = 1");
  EXPECT_EQ(over_rows, 1);
  auto inside_row = stored(inside_ids[0]);
  ASSERT_TRUE(inside_row);
  EXPECT_EQ(inside_row->original_path, copy);
  EXPECT_TRUE(inside_row->backup_asset_file_pk);
  // One asset (equal content), two copies.
  EXPECT_EQ(count_rows("SELECT count(*) FROM asset_files f JOIN assets a ON a.asset_pk = f.asset_pk "
                       "WHERE a.kind = 'path_reference_backup'"),
            2);
}

// The identity test of the backup step: spelling differences that name one file, links, and paths
// that do not exist.
TEST(SameExistingFile, TableOfPaths) {
  ScratchDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "d");
  write_file(root / "d" / "f.txt", "x");
  write_file(root / "d" / "g.txt", "x");
  fs::create_symlink(root / "d" / "f.txt", root / "link");
  const std::string f = (root / "d" / "f.txt").string();
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases{
      {f, f, true},
      {f, (root / "d").string() + "//f.txt", true},
      {f, (root / "d" / "." / "f.txt").string(), true},
      {f, (root / "d" / ".." / "d" / "f.txt").string(), true},  // by the canonical forms
      {f, (root / "link").string(), true},
      {(root / "d").string(), (root / "d").string() + "/", true},
      {f, (root / "d" / "g.txt").string(), false},
      {f, (root / "d" / "missing").string(), false},
      {(root / "d" / "missing").string(), (root / "d" / "missing").string(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_existing_file(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_existing_file(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
  // Relative spellings: "." leads, later ones do not count.
  const fs::path cwd = fs::current_path();
  fs::current_path(root);
  EXPECT_TRUE(same_existing_file("./d/f.txt", "d/./f.txt"));
  EXPECT_TRUE(same_existing_file("d/f.txt", f));
  fs::current_path(cwd);
}

}  // namespace
}  // namespace tova::testing
