#include <sys/stat.h>

#include <fstream>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/command_table.h"
#include "storage/assets/fixture.h"
#include "storage/commands.h"
#include "storage/config_dir_pointer.h"
#include "storage/relocation.h"

namespace tova::testing {
namespace {

class RelocationTest : public AssetStoreTest {
 protected:
  void SetUp() override {
    AssetStoreTest::SetUp();
    set_relocation_output([this](std::string_view line) { output_.emplace_back(line); });
    // A small store: one managed file referenced by a paste item, settings, a nested file named
    // like the pointer, and a stray top-level file named like the database log in other case.
    auto key = register_asset_file(storage(), put("assets/ocr/2026/01/a.png", "pixels"), "ocr_image");
    ASSERT_TRUE(key);
    exec(fmt::format("INSERT INTO paste_items (id, kind, asset_file_pk, filename, modified_at_ms) "
                     "VALUES ('p1', 'image', {}, 'a.png', 1)",
                     *key));
    put("settings.json", "{}");
    put("assets/nested/config_dir.txt", "nested");
    put("Pelkaro.SQLITE3-wal", "stray");
  }
  void TearDown() override {
    set_relocation_output({});
    AssetStoreTest::TearDown();
  }
  fs::path pointer() const { return data_dir() / "config_dir.txt"; }
  fs::path canonical_home() const { return fs::canonical(home_.path()); }
  bool staging_left(const fs::path& parent) const {
    for (const auto& e : fs::directory_iterator(parent))
      if (e.path().filename().string().find(".relocating-") != std::string::npos) return true;
    return false;
  }

  std::vector<std::string> output_;
};

TEST_F(RelocationTest, MovesTheStoreAndSwitchesThePointer) {
  const fs::path target = canonical_home() / "new/deep/Store";
  auto moved = relocate_data_directory(*state_, "  " + (home_.path() / "new/./deep/Store").string() + "\n");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->current, target.string());
  EXPECT_EQ(moved->previous, fs::canonical(data_dir()).string());
  EXPECT_FALSE(moved->previous_target);
  EXPECT_TRUE(output_.empty());

  EXPECT_EQ(read_file(pointer()), target.string());
  EXPECT_EQ(resolve_config_dir(), target);
  EXPECT_EQ(read_file(target / "assets/ocr/2026/01/a.png"), "pixels");
  EXPECT_EQ(read_file(target / "settings.json"), "{}");
  EXPECT_EQ(read_file(target / "assets/nested/config_dir.txt"), "nested");
  EXPECT_FALSE(fs::exists(target / "Pelkaro.SQLITE3-wal"));
  // The copied database holds the history: private like every file the program creates.
  struct stat st {};
  ASSERT_EQ(::stat((target / "pelkaro.sqlite3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(target / "config_dir.txt"));
  EXPECT_FALSE(staging_left(target.parent_path()));

  // The state now serves the new database; the former directory is left as it was.
  EXPECT_EQ(state_->generation().load(), 1u);
  EXPECT_EQ(*storage().data_directory(), target);
  EXPECT_EQ(query("SELECT count(*) FROM paste_items"), 1);
  EXPECT_TRUE(fs::exists(data_dir() / "pelkaro.sqlite3"));
  EXPECT_EQ(read_file(data_dir() / "assets/ocr/2026/01/a.png"), "pixels");
  auto dir = current_data_directory(*state_);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, target);

  // Writes go to the new place.
  exec("INSERT INTO paste_items (id, kind, asset_file_pk, filename, modified_at_ms) "
       "SELECT 'p2', 'image', asset_file_pk, 'b', 2 FROM asset_files LIMIT 1");
  {
    auto old = open_storage(data_dir());
    ASSERT_TRUE(old);
    auto c = lock_read_connection(**old);
    EXPECT_EQ(c.value()->query_i64("SELECT count(*) FROM paste_items").value(), 1);
  }

  // Moving back: the default directory holds the older copy, which is moved aside, and the
  // pointer is removed rather than rewritten.
  auto back = relocate_data_directory(*state_, "");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->current, fs::canonical(data_dir()).string());
  ASSERT_TRUE(back->previous_target);
  EXPECT_EQ(fs::path(*back->previous_target).parent_path(), canonical_home());
  EXPECT_EQ(fs::path(*back->previous_target).filename().string().rfind("..pelkaro.replaced-", 0), 0u);
  EXPECT_EQ(output_, (std::vector<std::string>{"previous target data preserved at " + *back->previous_target}));
  EXPECT_FALSE(fs::exists(pointer()));
  EXPECT_EQ(resolve_config_dir(), data_dir());
  EXPECT_EQ(query("SELECT count(*) FROM paste_items"), 2);
  EXPECT_TRUE(fs::exists(fs::path(*back->previous_target) / "pelkaro.sqlite3"));
  EXPECT_EQ(state_->generation().load(), 2u);
}

TEST_F(RelocationTest, SameDirectoryChangesNothing) {
  // A link in a parent component leads to the same directory (a link as the target itself is
  // refused as not a plain directory).
  fs::create_symlink(home_.path(), outside());
  for (const std::string text : {(data_dir() / ".").string() + "/", (outside() / ".pelkaro").string()}) {
    auto r = relocate_data_directory(*state_, text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->current, data_dir().string());
    EXPECT_FALSE(r->previous);
    EXPECT_FALSE(r->previous_target);
  }
  EXPECT_EQ(state_->generation().load(), 0u);
  EXPECT_FALSE(fs::exists(pointer()));
}

TEST_F(RelocationTest, RefusedTargets) {
  put(home_.path() / "busy/settings.json", "{}");
  put(home_.path() / "busy/notes.txt", "mine");
  put(home_.path() / "plain.txt", "x");
  fs::create_directories(home_.path() / "real");
  fs::create_symlink(home_.path() / "real", home_.path() / "link");
  struct Case {
    fs::path target;
    std::string error;
  };
  const Case cases[] = {
      {home_.path() / "busy", "目标目录不是空目录，并包含非 Tovaline 文件“notes.txt”；为避免覆盖，请选择空目录"},
      {data_dir() / "assets/inner", "新旧数据目录不能互相包含"},
      {home_.path(), "新旧数据目录不能互相包含"},
      {home_.path() / "plain.txt", "目标数据目录必须是普通目录，不能是文件或符号链接"},
      {home_.path() / "link", "目标数据目录必须是普通目录，不能是文件或符号链接"},
  };
  for (const auto& c : cases) {
    auto r = relocate_data_directory(*state_, c.target.string());
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error(), c.error) << c.target;
    auto p = preview_data_directory(*state_, c.target.string());
    ASSERT_FALSE(p) << c.target;
    EXPECT_EQ(p.error(), c.error) << c.target;
  }
  EXPECT_EQ(relocate_data_directory(*state_, "relative/dir").error(), "配置目录必须为绝对路径");
  EXPECT_EQ(relocate_data_directory(*state_, "/..").error(), "配置目录不能越过文件系统根目录");
  EXPECT_EQ(read_file(home_.path() / "busy/notes.txt"), "mine");
  EXPECT_EQ(state_->generation().load(), 0u);
}

TEST_F(RelocationTest, SymbolicLinkInTheDataDirectoryRefusesTheMove) {
  fs::create_symlink(outside(), data_dir() / "assets/ocr/link");
  const fs::path target = home_.path() / "Store";
  auto r = relocate_data_directory(*state_, target.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "数据目录包含符号链接/重解析点，无法证明完整搬迁：" +
                           (fs::canonical(data_dir()) / "assets/ocr/link").string());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(staging_left(home_.path()));
  EXPECT_EQ(query("SELECT count(*) FROM paste_items"), 1);
}

TEST_F(RelocationTest, PointerFailureRollsEverythingBack) {
  // A folder where the pointer file should go makes the final rename fail.
  fs::create_directories(pointer() / "blocker");
  const fs::path target = home_.path() / "empty";
  fs::create_directories(target);
  auto r = relocate_data_directory(*state_, target.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("提交数据目录指针失败，已回滚目录切换：无法原子提交配置目录指针：", 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_FALSE(staging_left(home_.path()));
  EXPECT_EQ(state_->generation().load(), 0u);
  EXPECT_EQ(*storage().data_directory(), data_dir());
  exec("INSERT INTO paste_items (id, kind, asset_file_pk, filename, modified_at_ms) "
       "SELECT 'p2', 'image', asset_file_pk, 'b', 2 FROM asset_files LIMIT 1");
  EXPECT_EQ(query("SELECT count(*) FROM paste_items"), 2);
  for (const auto& e : fs::directory_iterator(data_dir()))
    EXPECT_EQ(e.path().filename().string().rfind(".config_dir.txt.", 0), std::string::npos) << e.path();
}

TEST_F(RelocationTest, PreviewTexts) {
  auto same = preview_data_directory(*state_, "");
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->path, fs::canonical(data_dir()).string());
  EXPECT_TRUE(same->same);
  EXPECT_FALSE(same->contains_app_data);

  put(home_.path() / "older/Settings.JSON", "{}");
  fs::create_directories(home_.path() / "older/assets/anything");
  auto older = preview_data_directory(*state_, (home_.path() / "older").string());
  ASSERT_TRUE(older) << older.error();
  EXPECT_FALSE(older->same);
  EXPECT_TRUE(older->contains_app_data);

  auto missing = preview_data_directory(*state_, (home_.path() / "x/y/z").string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->path, (canonical_home() / "x/y/z").string());
  EXPECT_FALSE(missing->contains_app_data);
  EXPECT_FALSE(fs::exists(home_.path() / "x"));
}

TEST_F(RelocationTest, PathCheckPieces) {
  fs::create_directories(home_.path() / "n");
  fs::create_directories(home_.path() / "n-1");
  EXPECT_EQ(unique_sibling_path(home_.path(), "n"), home_.path() / "n-2");
  EXPECT_EQ(unique_sibling_path(home_.path(), "free"), home_.path() / "free");
  EXPECT_EQ(check_relocation_target(home_.path() / "n").value(), RelocationTargetState::Empty);
  EXPECT_EQ(check_relocation_target(home_.path() / "none").value(), RelocationTargetState::Missing);
  EXPECT_EQ(canonicalize_maybe_missing(home_.path() / "none/..").error(),
            "目录缺少名称：" + (home_.path() / "none/..").string());
  EXPECT_TRUE(is_application_data_dir_name("PELKARO.sqlite3-SHM"));
  EXPECT_TRUE(is_application_data_dir_name(".asset-trash"));
  EXPECT_TRUE(is_application_data_dir_name("lan-sending.json"));
  EXPECT_FALSE(is_application_data_dir_name("notes.txt"));
}

TEST_F(RelocationTest, DatabaseSnapshotCopy) {
  auto same = backup_database_to(storage(), data_dir() / "./pelkaro.sqlite3");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().display(), "数据格式错误：SQLite 在线备份目标不能与当前数据库相同");
  const fs::path copy = home_.path() / "backup/dir/copy.sqlite3";
  auto b = backup_database_to(storage(), copy);
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(b->byte_size, fs::file_size(copy));
  db::Connection conn = db::Connection::open(copy.string(), db::Connection::OpenMode::ReadOnly).value();
  EXPECT_EQ(conn.query_i64("SELECT count(*) FROM paste_items").value(), 1);
}

// ---------------------------------------------------------------------------------------------
// The pointer

TEST_F(AssetStoreTest, PointerResolution) {
  const fs::path p = data_dir() / "config_dir.txt";
  auto check = [] { return check_config_dir_pointer_readable(); };

  EXPECT_EQ(resolve_config_dir(), data_dir());  // absent
  EXPECT_TRUE(check());

  struct Case {
    std::string content;
    fs::path expected;
  };
  const Case cases[] = {
      {"  /Volumes/Data/Store\n", "/Volumes/Data/Store"},
      {"/Volumes/Data/./Store/../Other", "/Volumes/Data/Other"},
      {"relative/dir", data_dir()},
      {"/..", data_dir()},
      {"   ", data_dir()},
  };
  for (const auto& c : cases) {
    write_file(p, c.content);
    EXPECT_EQ(resolve_config_dir(), c.expected) << c.content;
    EXPECT_TRUE(check()) << c.content;
  }

  write_file(p, "/a\xFF");
  EXPECT_EQ(resolve_config_dir(), data_dir());
  auto not_text = check();
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error(), "无法读取配置目录指针：" + p.string() + "：内容不是有效的 UTF-8 文本");

  fs::remove(p);
  fs::create_directories(p);  // exists but cannot be read as a file
  EXPECT_EQ(resolve_config_dir(), data_dir());
  auto unreadable = check();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().rfind("无法读取配置目录指针：" + p.string() + "：", 0), 0u) << unreadable.error();
}

TEST_F(AssetStoreTest, PointerSwitch) {
  const fs::path p = data_dir() / "config_dir.txt";
  EXPECT_EQ(switch_config_dir_pointer(home_.path() / "missing").error().rfind(
                "配置目录尚未准备完成：" + (home_.path() / "missing").string() + "：", 0),
            0u);
  put(home_.path() / "file", "x");
  EXPECT_EQ(switch_config_dir_pointer(home_.path() / "file").error(),
            "配置目录目标不是目录：" + (home_.path() / "file").string());

  fs::create_directories(home_.path() / "Store");
  ASSERT_TRUE(switch_config_dir_pointer(home_.path() / "Store/."));
  EXPECT_EQ(read_file(p), (home_.path() / "Store").string());
  for (const auto& e : fs::directory_iterator(data_dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

  fs::create_symlink(data_dir(), home_.path() / "alias");
  ASSERT_TRUE(switch_config_dir_pointer(home_.path() / "alias"));
  EXPECT_FALSE(fs::exists(p));
  ASSERT_TRUE(switch_config_dir_pointer(data_dir()));  // already absent
}

// ---------------------------------------------------------------------------------------------
// The commands

TEST_F(RelocationTest, Commands) {
  CommandRegistry registry;
  register_storage_commands(registry);
  StateRegistry states;
  states.manage<StorageState>(std::make_shared<StorageState>(*state_));
  auto call = [&](const char* name, json::Value args) {
    const CommandSpec* spec = find_command(name);
    EXPECT_NE(spec, nullptr);
    CallContext ctx(*spec, CallBody(std::move(args)), {}, CallerInfo{}, states, nullptr);
    return run_command(*spec, registry.find(name), ctx);
  };
  auto obj = [](std::initializer_list<std::pair<const char*, json::Value>> members) {
    json::Object o;
    for (const auto& [k, v] : members) o.set(k, v);
    return json::Value(std::move(o));
  };

  auto dir = call("get_config_dir", obj({}));
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(json::to_compact(*dir), json::quoted(data_dir().string()));

  auto preview = call("preview_config_dir", obj({{"path", json::Value("")}}));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(json::to_compact(*preview), "{\"path\":" + json::quoted(fs::canonical(data_dir()).string()) +
                                            ",\"same\":true,\"containsAppData\":false}");
  EXPECT_FALSE(call("preview_config_dir", obj({})));

  auto same = call("set_config_dir", obj({{"path", json::Value(data_dir().string())}}));
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(json::to_compact(*same), json::quoted(data_dir().string()));

  std::vector<AppDiagnosticInput> events;
  set_storage_diagnostics_recorder([&](const AppDiagnosticInput& e) { events.push_back(e); });
  auto refused = call("set_config_dir", obj({{"path", json::Value("relative")}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "配置目录必须为绝对路径");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].operation, AppDiagnosticOperation::StorageMove);

  fs::create_directories(home_.path() / "Empty");
  auto moved = call("set_config_dir",
                    obj({{"path", json::Value((home_.path() / "Empty").string())}, {"includeDetails", json::Value(true)}}));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(json::to_compact(*moved), "{\"current\":" + json::quoted((canonical_home() / "Empty").string()) +
                                          ",\"previous\":" + json::quoted(fs::canonical(data_dir()).string()) +
                                          ",\"previousTarget\":null}");
}

}  // namespace
}  // namespace tova::testing
