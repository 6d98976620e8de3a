// The four clipboard-cleanup commands as the shell serves them: a bridge session keeps the preview's
// plan in its process for the execution, and `invoke` shows the refusal of deleting with files
// under the default settings together with its one log line.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "support/app_home.h"
#include "support/bridge_session.h"

namespace tova::testing {
namespace {

// Seeds path references by SQL and talks to the commands in JSON from outside. The first test
// sends every request through one BridgeSession, because the token answered by the preview has to
// be handed back to the execution. The second uses a single `invoke` and reads its exit code,
// error text and log.
class ClipboardCleanupExecutableTest : public AppHomeTest {};

// A parse failure is recorded with the offending text but does not stop the test; the caller gets
// a default value and goes on.
json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(v).value() : json::Value();
}

TEST_F(ClipboardCleanupExecutableTest, PreviewThenExecuteInOneProcess) {
  // Only r1 and r2 carry the clipboard_collection mark, so the total below is 2 and not 3. r2 is
  // also a favorite, which makes it the one protected record.
  seed(
      "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, unknown_json) VALUES "
      "('r1', '/files/r1', 'r1', 1, 10, '{\"clipboard_collection\":{}}'),"
      "('r2', '/files/r2', 'r2', 1, 20, '{\"clipboard_collection\":{},\"favoriteAtMs\":3}'),"
      "('r3', '/files/r3', 'r3', 1, 30, '{}');");
  BridgeSession session(env());
  // Reads the answer by the id it has just sent, so each request below uses its own number.
  auto reply = [&](int id, const std::string& cmd, const std::string& args) {
    session.write(json::Value(json::Object{{"id", json::Value(id)}, {"cmd", json::Value(cmd)}, {"args", parsed(args)}}));
    return session.reply(id);
  };
  auto availability = reply(1, "get_clipboard_collection_cleanup_availability", "{}");
  ASSERT_TRUE(availability.get("ok")) << json::to_compact(availability);
  EXPECT_EQ(json::to_compact(*availability.get("ok")->get("pathRef")),
            R"({"total":2,"favorites":1,"pinned":0,"archived":0})");

  auto preview = reply(2, "preview_clipboard_collection_cleanup", R"({"request":{"kinds":["path_ref"]}})");
  ASSERT_TRUE(preview.get("ok")) << json::to_compact(preview);
  const std::string token = preview.get("ok")->get("token")->as_string();
  EXPECT_EQ(json::to_compact(*preview.get("ok")->get("protectedCount")), "1");

  auto done = reply(3, "execute_clipboard_collection_cleanup", R"({"token":")" + token + "\"}");
  ASSERT_TRUE(done.get("ok")) << json::to_compact(done);
  // r2 is held back as protected and r3 was not a candidate, which leaves r1.
  EXPECT_EQ(json::to_compact(*done.get("ok")->get("removedIds")), R"({"ocr":[],"paste":[],"pathRef":["r1"]})");

  // The first execution used up the plan, so the same token is refused. The session still ends
  // with exit code 0 after an error reply.
  auto again = reply(4, "execute_clipboard_collection_cleanup", R"({"token":")" + token + "\"}");
  ASSERT_TRUE(again.get("error")) << json::to_compact(again);
  EXPECT_EQ(again.get("error")->as_string(), "数据格式错误：CLIPBOARD_CLEANUP_PREVIEW_EXPIRED");
  EXPECT_EQ(session.finish(), 0);
}

TEST_F(ClipboardCleanupExecutableTest, DeletingWithFilesNeedsTheSetting) {
  seed("INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms) VALUES "
       "('r1', '/files/r1', 'r1', 1, 10);");
  // No flag is set in this test, so the default settings decide the answer.
  auto refused = invoke("delete_records_with_files", R"({"kind":"path","ids":["r1"]})");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "该分类尚未开启立即删除文件\n");
  const auto lines = log_lines();
  // Has to be fatal, because lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("operation":"history_write")"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tova::testing
