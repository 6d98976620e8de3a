// Creating image records through one `tovaline bridge` process with a scratch home, one request
// at a time: a second save of the same capture merges into the first record, an image already
// held moves its record to the front, the retention pass runs on insert, an image path outside
// assets/ is refused, and each successful call ends with exactly one `workspace-content-added`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "storage/store.h"
#include "support/app_home.h"
#include "support/bridge_session.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

// A bridge process fed one request line at a time, so that requests never overlap.
using testing::BridgeSession;

json::Value parse_line(const std::string& line) {
  auto v = json::parse(line);
  EXPECT_TRUE(v) << line;
  return v ? std::move(v).value() : json::Value();
}

std::string member_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m && m->is_string() ? m->as_string() : std::string("<absent>");
}

// The events of a call's lines in order, and its reply (the last line).
struct Exchange {
  std::vector<std::string> events;
  json::Value reply;
};
Exchange split(const std::vector<std::string>& lines) {
  Exchange ex;
  // The collection worker of the bridge reports its own status meanwhile; that is not this call's.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string name = member_text(parse_line(lines[i]), "event");
    if (name != "clipboard-collection-status") ex.events.push_back(name);
  }
  if (!lines.empty()) ex.reply = parse_line(lines.back());
  return ex;
}

class CreateExecutableTest : public AppHomeTest {
 protected:
  void SetUp() override {
    AppHomeTest::SetUp();
    fs::create_directories(data() / "assets" / "images");
    auto storage = open_storage(data());
    ASSERT_TRUE(storage) << storage.error().display();
    // 48 older records: with the default limit of 50 active records, the third insert archives
    // the oldest of them.
    std::string sql;
    for (int i = 0; i < 48; ++i)
      sql +=
          "INSERT INTO ocr_records(id,timestamp_ms,result,sort_key,unknown_json,created_at_ms,updated_at_ms) "
          "VALUES ('old-" +
          std::to_string(i) + "'," + std::to_string(100 + i) + ",'old'," + std::to_string(i + 1) + ",'{}'," +
          std::to_string(100 + i) + "," + std::to_string(100 + i) + ");";
    ASSERT_TRUE((*storage)->writer().conn.execute_batch(sql));
  }
  fs::path write_asset(const std::string& name, const std::string& content) {
    // Not assets/ocr: start-up would take a file there for an interrupted save and record it.
    const fs::path p = data() / "assets" / "images" / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static json::Value create_args(const std::string& id, std::int64_t timestamp, const std::string& result,
                                 const std::optional<fs::path>& image, const std::optional<std::string>& capture) {
    json::Object record{
        {"id", json::Value(id)}, {"timestamp", json::Value(timestamp)}, {"result", json::Value(result)}};
    if (image) record.set("imagePath", json::Value(image->string()));
    json::Object args{{"record", json::Value(std::move(record))}};
    if (capture) args.set("captureId", json::Value(*capture));
    return json::Value(std::move(args));
  }
};

TEST_F(CreateExecutableTest, CaptureMergeDuplicateRetentionAndEventsInOneBridge) {
  const fs::path first = write_asset("first.png", "image bytes one");
  const fs::path other = write_asset("other.png", "image bytes two");
  BridgeSession bridge(env());

  // A new capture: inserted, one event.
  auto inserted =
      split(bridge.call(1, "create_history_record", create_args("cap-rec", 1000, "partial", first, "cap-1")));
  ASSERT_NE(inserted.reply.get("ok"), nullptr) << json::to_compact(inserted.reply);
  EXPECT_EQ(inserted.events, std::vector<std::string>{"workspace-content-added"});
  EXPECT_EQ(member_text(*inserted.reply.get("ok")->get("savedRecord"), "id"), "cap-rec");

  // The same capture again, with the complete text and no image: merged into the first record
  // by a "capture-result-" version, never moved to the front; the second id is never stored.
  auto again = split(
      bridge.call(2, "create_history_record", create_args("second-id", 2000, "complete text", std::nullopt, "cap-1")));
  ASSERT_NE(again.reply.get("ok"), nullptr) << json::to_compact(again.reply);
  EXPECT_EQ(again.events, std::vector<std::string>{"workspace-content-added"});
  const json::Value& merged = *again.reply.get("ok")->get("savedRecord");
  EXPECT_EQ(member_text(merged, "id"), "cap-rec");
  EXPECT_EQ(member_text(merged, "result"), "partial");
  const auto& versions = merged.get("versions")->as_array();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(member_text(versions[0], "id"), "capture-result-second-id");
  EXPECT_EQ(member_text(versions[0], "result"), "complete text");
  EXPECT_EQ(json::to_compact(*again.reply.get("ok")->get("removedIds")), "[]");
  EXPECT_EQ(again.reply.get("ok")->get("upserted")->as_array().size(), 1u);
  auto missing =
      split(bridge.call(3, "get_history_record", json::Value(json::Object{{"recordId", json::Value("second-id")}})));
  EXPECT_EQ(json::to_compact(*missing.reply.get("ok")), "null");

  // A record of another image, then the first image under a new file name: the existing record
  // takes the new text as a version and moves to the front.
  auto plain = split(bridge.call(4, "create_history_record", create_args("plain", 3000, "other", other, std::nullopt)));
  ASSERT_NE(plain.reply.get("ok"), nullptr) << json::to_compact(plain.reply);
  const fs::path copy = write_asset("copy.png", "image bytes one");
  auto duplicate =
      split(bridge.call(5, "create_history_record", create_args("dup", 4000, "dup text", copy, std::nullopt)));
  ASSERT_NE(duplicate.reply.get("ok"), nullptr) << json::to_compact(duplicate.reply);
  EXPECT_EQ(duplicate.events, std::vector<std::string>{"workspace-content-added"});
  const json::Value& front = *duplicate.reply.get("ok")->get("savedRecord");
  EXPECT_EQ(member_text(front, "id"), "cap-rec");
  const auto plain_key = plain.reply.get("ok")->get("savedRecord")->get("sortKey")->as_uint();
  EXPECT_GT(front.get("sortKey")->as_uint(), plain_key);
  EXPECT_EQ(front.get("versions")->as_array().back().get("id")->as_string(), "capture-result-dup");

  // Retention on insert: 48 seeded + 2 inserted = 50; one more archives the oldest.
  const fs::path third = write_asset("third.png", "image bytes three");
  auto retained = split(bridge.call(6, "create_history_record", create_args("newest", 5000, "n", third, std::nullopt)));
  ASSERT_NE(retained.reply.get("ok"), nullptr) << json::to_compact(retained.reply);
  EXPECT_EQ(json::to_compact(*retained.reply.get("ok")->get("removedIds")), R"(["old-0"])");
  EXPECT_EQ(retained.events, std::vector<std::string>{"workspace-content-added"});

  // An image path outside assets/: refused, no event, nothing registered.
  auto refused = split(
      bridge.call(7, "create_history_record", create_args("bad", 6000, "x", data() / "pelkaro.sqlite3", std::nullopt)));
  EXPECT_EQ(member_text(refused.reply, "error"),
            "数据格式错误：图片路径必须位于数据目录的 assets 文件夹内：" + (data() / "pelkaro.sqlite3").string());
  EXPECT_TRUE(refused.events.empty());
}

}  // namespace
}  // namespace tova::testing
