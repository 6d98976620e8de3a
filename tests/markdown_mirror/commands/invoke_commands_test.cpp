// The commands through the executable, as a script or the bridge calls them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.h"
#include "support/app_home.h"

namespace tova::markdown_mirror::command_tests {
namespace {

namespace fs = std::filesystem;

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
  EXPECT_EQ(json::parse(resolved.out)->as_string(), fs::canonical(out).string());
  auto missing = invoke("resolve_markdown_mirror_directory", "{\"path\":\"" + (out / "none").string() + "\"}");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "mirror_directory_unavailable\n");

  json::Object config = view->get("config")->as_object();
  config.set("directory", json::Value(fs::canonical(out).string()));
  config.set("enabled", json::Value(true));
  const std::string args = "{\"config\":" + json::to_compact(json::Value(config)) +
                           ",\"revision\":" + json::to_compact(*view->get("revision")) + ",\"storageRevision\":0}";
  auto saved = invoke("save_markdown_mirror", args);
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  auto again = invoke("get_markdown_mirror", "{}");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(json::to_compact(*json::parse(again.out)), json::to_compact(*json::parse(saved.out)));
  EXPECT_TRUE(fs::exists(data() / "markdown-mirror.json"));
  // A single command runs no background pass: nothing but the save touched the folder.
  EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace
}  // namespace tova::markdown_mirror::command_tests
