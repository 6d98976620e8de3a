// The four commands as the UI calls them: argument decoding, which windows may read, the image as
// raw bytes, and what a keep tells the LAN session and the main window.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai_history/cleanup_review.h"
#include "ai_history/commands.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/local_change.h"
#include "commands/managed_state.h"
#include "core/events.h"
#include "core/json.h"
#include "core/runtime.h"
#include "review_store.h"
#include "support/dispatch.h"

namespace tova::ai_history {
namespace {

using review_testing::ImageSeed;
using review_testing::PasteSeed;
using review_testing::ReviewStore;

// Runs the registered commands through a real Dispatcher over the seeded store. The LAN flag and a
// listener on the events record what a command does besides answering.
class ReviewCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // store_ owns the state, so the shared pointer gets a deleter that does nothing; the default
    // one would delete a part of store_.
    states_.manage<StorageState>(std::shared_ptr<StorageState>(&store_.state(), [](StorageState*) {}));
    states_.manage(lan_);
    register_cleanup_review_commands(registry_);
    dispatcher_ = std::make_unique<Dispatcher>(registry_, states_, runtime_);
    // The lock is there because a command may send its event from a runtime thread while the test
    // reads the list. An entry reads target, name and payload, as in
    // "main:ai-workspace-changed:null".
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view target) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::string(target) + ":" + std::string(name) + ":" + json::to_compact(payload));
    });
  }
  // The listener holds this, so it is removed before the fixture goes away, and the runtime is
  // stopped while the members its tasks may use still exist.
  void TearDown() override {
    events().remove_listener(listener_);
    runtime_.shutdown();
  }

  // A null dispatcher means the fixture's own. Arguments that do not parse are reported as a
  // failure and sent as a null value.
  CommandResult call(const std::string& label, const std::string& name, const std::string& args,
                     Dispatcher* dispatcher = nullptr) {
    auto body = json::parse(args);
    EXPECT_TRUE(body) << args;
    return ::tova::testing::call_from_and_wait(dispatcher ? *dispatcher : *dispatcher_, label, name,
                                               body ? std::move(body).value() : json::Value());
  }
  // The answer as compact JSON, "bytes:" and the bytes, or "error: " and the error text.
  std::string text(const std::string& label, const std::string& name, const std::string& args) {
    auto r = call(label, name, args);
    if (!r) return "error: " + r.error().text();
    if (r->is_bytes()) return "bytes:" + std::string(r->bytes_value().begin(), r->bytes_value().end());
    return json::to_compact(*r);
  }
  // Takes the events out as it returns them, so the next call shows just what came in between.
  std::vector<std::string> seen_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  // The address of a suggestion as the review commands take it.
  std::string address(const std::string& kind, const std::string& id, std::int64_t at, RecordKind k) {
    // Gives the members without the surrounding braces, so that callers can add more. The version
    // is read at the time of the call, and kind and k must name the same kind of record.
    return R"("kind":")" + kind + R"(","recordId":")" + id + R"(","suggestedAtMs":)" + std::to_string(at) +
           R"(,"expectedVersion":")" + store_.version_of(k, id) + R"(")";
  }

  ReviewStore store_;
  std::shared_ptr<LocalChangeFlag> lan_ = std::make_shared<LocalChangeFlag>();
  StateRegistry states_;
  CommandRegistry registry_;
  Runtime runtime_{2};
  // Declared after the registry, the states and the runtime it was built from, so it is destroyed
  // before them.
  std::unique_ptr<Dispatcher> dispatcher_;
  int listener_ = 0;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(ReviewCommandsTest, OnlyTheMainWindowReadsSuggestedRecords) {
  // The image's file holds five bytes, two of them unprintable, so the comparison below shows that
  // they arrive unchanged.
  const std::int64_t file = store_.seed().add_managed_file("assets/ocr/img.png", "PNG\x01\x02");
  store_.seed().add_image({.id = "img", .result = "seen", .image_asset_file_pk = file});
  store_.suggest(RecordKind::Ocr, "img", 50, "dup");
  const std::string record = "{" + address("ocr", "img", 50, RecordKind::Ocr) + R"(,"offset":0})";
  const std::string image = "{" + address("ocr", "img", 50, RecordKind::Ocr) + "}";

  EXPECT_EQ(text("main", "get_ai_cleanup_image", image), "bytes:PNG\x01\x02");
  const std::string view = text("main", "get_ai_cleanup_record", record);
  // Compares the beginning of the view, up to the text; the rest of it is not checked here.
  EXPECT_EQ(view.rfind(R"({"exists":true,"kind":"ocr","filename":"","text":"seen")", 0), 0u) << view;
  // The label must match exactly: another case, a trailing blank, a suffix and an empty label are
  // all refused.
  for (const char* label : {"settings", "main-2", "Main", "main ", ""}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(text(label, "get_ai_cleanup_record", record), "error: AI_CLEANUP_ACCESS_DENIED");
    EXPECT_EQ(text(label, "get_ai_cleanup_image", image), "error: AI_CLEANUP_ACCESS_DENIED");
  }
  // The list is for every window.
  const std::string listed = text("settings", "list_ai_cleanup_suggestions", R"({"offset":0})");
  EXPECT_EQ(listed.rfind(R"({"records":[{"kind":"ocr","id":"img","reason":"dup")", 0), 0u) << listed;

  // The window is refused before anything is read: even without a store to read.
  StateRegistry bare;
  // The same commands, but with no state behind them.
  Dispatcher without_store(registry_, bare, runtime_);
  auto denied = call("settings", "get_ai_cleanup_record", record, &without_store);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "AI_CLEANUP_ACCESS_DENIED");
  // From the main window the call gets past the window check and fails for another reason, which
  // shows that the denial above came from that check and not from the empty registry.
  auto unmanaged = call("main", "get_ai_cleanup_record", record, &without_store);
  ASSERT_FALSE(unmanaged);
  EXPECT_NE(unmanaged.error().text(), "AI_CLEANUP_ACCESS_DENIED");
}

// Some cases come from "settings", which may not read records. They still expect the argument
// error and not the access denial, so decoding has to come before the window check.
TEST_F(ReviewCommandsTest, ArgumentsAreDecodedFirst) {
  struct Case {
    const char* name;
    const char* command;
    const char* label;
    std::string args;
    // The argument the error must name.
    const char* key;
  };
  const std::string target = R"("kind":"paste","recordId":"p","suggestedAtMs":1,"expectedVersion":"v")";
  const Case cases[] = {
      {"offset missing", "list_ai_cleanup_suggestions", "main", "{}", "offset"},
      {"offset null", "list_ai_cleanup_suggestions", "main", R"({"offset":null})", "offset"},
      {"offset negative", "list_ai_cleanup_suggestions", "main", R"({"offset":-1})", "offset"},
      {"offset fractional", "list_ai_cleanup_suggestions", "main", R"({"offset":1.5})", "offset"},
      {"offset above 32 bits", "list_ai_cleanup_suggestions", "main", R"({"offset":4294967296})", "offset"},
      {"a kind no record has", "get_ai_cleanup_record", "settings",
       R"({"kind":"tag","recordId":"p","suggestedAtMs":1,"expectedVersion":"v","offset":0})", "kind"},
      {"the time is required", "get_ai_cleanup_image", "settings",
       R"({"kind":"paste","recordId":"p","expectedVersion":"v"})", "suggestedAtMs"},
      {"offset in characters is required", "get_ai_cleanup_record", "settings", "{" + target + "}", "offset"},
      {"a negative character offset", "get_ai_cleanup_record", "main", "{" + target + R"(,"offset":-1})", "offset"},
      {"keep: a review that is no review", "keep_ai_cleanup_record", "main",
       R"({"kind":"paste","recordId":"p","expectedVersion":"v","aiReview":{"changeIds":"x"}})", "aiReview"},
      {"keep: the version is required", "keep_ai_cleanup_record", "main", R"({"kind":"paste","recordId":"p"})",
       "expectedVersion"},
  };
  for (const auto& c : cases) {
    const std::string refusal = text(c.label, c.command, c.args);
    // Compares up to the closing backtick, which leaves the detail after the argument's name open.
    EXPECT_EQ(refusal.rfind(std::string("error: invalid args `") + c.key + "`", 0), 0u) << c.name << ": " << refusal;
  }
  // These offsets fit 32 bits and pass decoding, so the refusal is the command's own. 4294967295
  // is the largest such value; 4294967296 in the table above is one more and fails to decode.
  EXPECT_EQ(text("main", "list_ai_cleanup_suggestions", R"({"offset":100001})"),
            "error: 数据格式错误：AI_CLEANUP_INVALID_PAGE");
  EXPECT_EQ(text("main", "list_ai_cleanup_suggestions", R"({"offset":4294967295})"),
            "error: 数据格式错误：AI_CLEANUP_INVALID_PAGE");
  // A path reference passes decoding and is refused by the body.
  EXPECT_EQ(text("main", "get_ai_cleanup_record",
                 R"({"kind":"path_ref","recordId":"r","suggestedAtMs":1,"expectedVersion":"v","offset":0})"),
            "error: 数据格式错误：AI_CLEANUP_UNSUPPORTED_KIND");
  // No paste "p" is stored in this test, yet the answer is not AI_CLEANUP_NOT_FOUND: the offset is
  // refused first.
  EXPECT_EQ(text("main", "get_ai_cleanup_record", "{" + target + R"(,"offset":16000001})"),
            "error: 数据格式错误：AI_HISTORY_INVALID");
}

TEST_F(ReviewCommandsTest, AKeepTellsTheLanSessionAndTheMainWindow) {
  store_.seed().add_paste({.id = "p", .text = "keep me"});
  const std::string change = store_.suggest_as_operation(RecordKind::Paste, "p", "op-1", 70);
  // Left without its closing brace, so that each call below can add its own aiReview or none.
  const std::string keep = R"({"kind":"paste","recordId":"p","expectedVersion":")" +
                           store_.version_of(RecordKind::Paste, "p") + R"(","suggestedAtMs":70)";
  // Throws away whatever the seeding sent, so the later checks start from an empty list.
  seen_events();

  // Refused: nothing is flagged or sent.
  EXPECT_EQ(text("main", "keep_ai_cleanup_record", keep + "}"), "error: SQLite 错误：AI_REVIEW_REQUIRED");
  // A null review counts as none: the answer is the same as when it is left out.
  EXPECT_EQ(text("main", "keep_ai_cleanup_record", keep + R"(,"aiReview":null})"),
            "error: SQLite 错误：AI_REVIEW_REQUIRED");
  EXPECT_FALSE(lan_->raised.load());
  EXPECT_EQ(seen_events(), std::vector<std::string>{});

  // Approved, from a window other than the main one: keeping checks no window.
  EXPECT_EQ(text("settings", "keep_ai_cleanup_record", keep + R"(,"aiReview":{"changeIds":[")" + change + R"("]}})"),
            R"({"kept":true})");
  EXPECT_TRUE(lan_->raised.load());
  // The whole list is compared, so a second event or another target would fail too.
  EXPECT_EQ(seen_events(), std::vector<std::string>{"main:ai-workspace-changed:null"});

  // Lowered again, so that the check after the next call sees that call alone.
  lan_->raised.store(false);
  // A null time passes decoding. The version is read afresh and so matches; the refusal comes from
  // the suggestion being kept already.
  EXPECT_EQ(text("main", "keep_ai_cleanup_record",
                 R"({"kind":"paste","recordId":"p","expectedVersion":")" + store_.version_of(RecordKind::Paste, "p") +
                     R"(","suggestedAtMs":null})"),
            "error: 数据格式错误：AI_CLEANUP_NOT_FOUND");
  EXPECT_FALSE(lan_->raised.load());
  EXPECT_EQ(seen_events(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tova::ai_history
