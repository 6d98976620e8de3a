// The commands through the executable, as a script or the bridge calls them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/json.h"
#include "support/app_home.h"
#include "support/bridge_session.h"

namespace tova::markdown_mirror::command_tests {
namespace {

namespace fs = std::filesystem;

// Each invoke is a run of its own with an exit code and two output texts, so what one call leaves
// for the next has to be on disk.
class MirrorInvokeTest : public ::tova::testing::AppHomeTest {};

TEST_F(MirrorInvokeTest, ViewSaveAndFolderByInvoke) {
  auto got = invoke("get_markdown_mirror", "{}");
  ASSERT_EQ(got.exit_code, 0) << got.err;
  auto view = json::parse(got.out);
  ASSERT_TRUE(view.ok()) << got.out;
  EXPECT_EQ(view->get("revision")->as_string().size(), 64u);
  EXPECT_EQ(view->get("config")->get("directory")->as_string(), "");

  const fs::path out = dir_.path() / "mirror-out";
  fs::create_directories(out);
  auto resolved = invoke("resolve_markdown_mirror_directory", "{\"path\":\"" + out.string() + "/.\"}");
  ASSERT_EQ(resolved.exit_code, 0) << resolved.err;
  // Compared with the canonical form of the folder and not with the path as built, so the test
  // also holds when the temporary folder lies behind a symlink.
  EXPECT_EQ(json::parse(resolved.out)->as_string(), fs::canonical(out).string());
  auto missing = invoke("resolve_markdown_mirror_directory", "{\"path\":\"" + (out / "none").string() + "\"}");
  // A refused command exits with 1 and prints the bare error text and a newline, which a script
  // can compare as it is.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "mirror_directory_unavailable\n");

  // The save takes a whole configuration, so the view's own is sent back with two keys replaced.
  json::Object config = view->get("config")->as_object();
  config.set("directory", json::Value(fs::canonical(out).string()));
  config.set("enabled", json::Value(true));
  const std::string args = "{\"config\":" + json::to_compact(json::Value(config)) +
                           ",\"revision\":" + json::to_compact(*view->get("revision")) + ",\"storageRevision\":0}";
  auto saved = invoke("save_markdown_mirror", args);
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  auto again = invoke("get_markdown_mirror", "{}");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // Both answers are parsed and printed again, so spacing does not count. A second run has to
  // build from the file exactly what the save answered.
  EXPECT_EQ(json::to_compact(*json::parse(again.out)), json::to_compact(*json::parse(saved.out)));
  EXPECT_TRUE(fs::exists(data() / "markdown-mirror.json"));
  // A single command runs no background pass: nothing but the save touched the folder.
  EXPECT_TRUE(fs::is_empty(out));
}

// Polled while the bridge may still be writing. A root that is missing or cannot be opened counts
// as holding no Markdown yet.
bool holds_markdown(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return false;
  for (const auto& item : fs::recursive_directory_iterator(root, ec)) {
    if (item.path().extension() == ".md") return true;
  }
  return false;
}

TEST_F(MirrorInvokeTest, TheHeadlessBridgeRunsTheWatcherAndItsFirstCheckAtOnce) {
  // Each last_insert_rowid() is the row of the insert just before it, so the order asset, asset
  // file, paste must stay. The byte size 12 is the length of "watched text".
  seed(
      "INSERT INTO assets(kind, byte_size, created_at_ms) VALUES ('image', 1, 1);"
      "INSERT INTO asset_files(asset_pk, managed_path, byte_size) VALUES (last_insert_rowid(), 'assets/seed-1', 1);"
      "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, byte_size, line_count, "
      "modified_at_ms, unknown_json) VALUES ('p-1', 'text', 'watched text', last_insert_rowid(), 'p-1.txt', 12, 1, "
      "1000, '{}');");
  auto got = invoke("get_markdown_mirror", "{}");
  ASSERT_EQ(got.exit_code, 0) << got.err;
  auto view = json::parse(got.out);
  ASSERT_TRUE(view.ok()) << got.out;
  const fs::path out = dir_.path() / "mirror-out";
  fs::create_directories(out);
  json::Object config = view->get("config")->as_object();
  config.set("directory", json::Value(out.string()));
  config.set("enabled", json::Value(true));
  config.set("includeHistory", json::Value(true));
  auto saved = invoke("save_markdown_mirror", "{\"config\":" + json::to_compact(json::Value(config)) +
                                                  ",\"revision\":" + json::to_compact(*view->get("revision")) +
                                                  ",\"storageRevision\":0}");
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  // The save alone writes no Markdown, so a file found later comes from the bridge session.
  ASSERT_FALSE(holds_markdown(out));

  // Nobody asks for a sync: the watcher's first check writes the file.
  ::tova::testing::BridgeSession bridge(env());
  // The steady clock is not moved by changes of the system time. The 20 seconds are only a limit:
  // the loop looks every 50 ms and ends as soon as a file appears.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!holds_markdown(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Looked up once more because the loop also ends at the deadline.
  EXPECT_TRUE(holds_markdown(out));
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace tova::markdown_mirror::command_tests
