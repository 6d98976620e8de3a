// The assistant's tool calls in process: a scratch store and configuration folder with AI access for
// outside clients switched off (the assistant's own calls must still run) and every grant on, the
// real tools or a recording stand-in behind the dispatcher, and the main window's events.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ai_assistant/agent/tool_execution.h"
#include "ai_assistant/codes.h"
#include "automation/config/all_grants.h"
#include "automation/config/files.h"
#include "automation/config/model.h"
#include "automation/protocol/mcp.h"
#include "automation/state/automation_state.h"
#include "automation/tools/call_depth.h"
#include "automation/tools/install.h"
#include "commands/managed_state.h"
#include "core/events.h"
#include "core/json.h"
#include "settings/settings.h"
#include "storage/config_dir.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::ai_assistant {
namespace {

using tova::testing::ScratchDir;

// A text that does not parse marks the test as failed but does not end it: the caller goes on with
// a default json::Value, so later failures in the same test may just follow from this one.
json::Value exec_json(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(parsed).value() : json::Value();
}

// Used with regex_match, so the whole id has to fit: "ba-" and exactly 16 lowercase hex digits, 19
// characters in all.
const std::regex kFreshRequestId("ba-[0-9a-f]{16}");

// Holds the configuration lock on another thread until the holder goes away (or ten seconds
// passed, so that a call that waits for it fails instead of hanging).
class ConfigurationLockHolder {
 public:
  // Returns only after the thread has set held_, which it does with the configuration lock already
  // taken. A call made after construction therefore meets a locked configuration, with no race at
  // the start.
  ConfigurationLockHolder() {
    thread_ = std::thread([this] {
      // Taken before mutex_ and so released after it. When the wait times out, gave_up_ is written
      // before the configuration lock comes free, so a call that had been waiting for that lock
      // cannot return before held_throughout() would report it.
      std::lock_guard configuration(settings_write_lock());
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      // The wait lets go of mutex_, which is what allows the constructor to go on. With a
      // predicate, wait_for returns the predicate's value: true once release_ is set, false when
      // ten seconds pass without it, and that false becomes gave_up_.
      gave_up_ = !changed_.wait_for(lock, std::chrono::seconds(10), [this] { return release_; });
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  // Sets release_ in a scope of its own because the thread needs mutex_ again to leave its wait;
  // joining with mutex_ still held would deadlock. The join also keeps the members alive for as
  // long as the thread uses them.
  ~ConfigurationLockHolder() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  // False when the holder had to give up: someone waited for the lock all along.
  bool held_throughout() {
    // Ask this after the call under test has returned and while the holder still exists. Asked
    // earlier, it says nothing yet about the rest of the call.
    std::lock_guard lock(mutex_);
    return !gave_up_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, release_ = false, gave_up_ = false;
  std::thread thread_;
};

// Whether another thread can take the configuration lock right now.
bool configuration_lock_free() {
  bool free = false;
  // The attempt needs a thread of its own: the caller may be the one that holds the lock, and a
  // thread's try on a plain mutex it already owns is undefined. The join makes the unguarded bool
  // readable here. The answer is a snapshot of that moment.
  std::thread([&] {
    free = settings_write_lock().try_lock();
    if (free) settings_write_lock().unlock();
  }).join();
  return free;
}

// What the stand-in tool saw of one call.
struct SeenToolCall {
  std::string name;
  json::Value arguments;
  // The assistant's call depth while the tool ran: 1 for an ordinary call, 2 when the caller was
  // already inside an AssistantCallGuard.
  int depth = 0;
  bool configuration_locked = false;
};

// One row of ai_operations. rows() fills it by position, so the order of these members must match
// the order of the columns in its SELECT.
struct OperationRow {
  std::string id, task_id, task_name, tool, state, category, source;
};

// Shared ground for the tests that run whole calls. SetUp builds the configuration, the store and
// the state registry; input() makes a call that is allowed to run, which a test then bends;
// rows(), history_events() and seen_ show what the call left behind in the store, at the window
// and at the tool.
class ToolExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_config_dir_override(config_.path());
    config_value_.ai_enabled = false;
    config_value_.token = std::string(64, 'c');
    config_value_.permissions = tova::testing::all_ai_grants();
    ASSERT_TRUE(automation::write_automation_config(config_value_, config_.path()));
    auto opened = open_storage(data_.path());
    ASSERT_TRUE(opened) << opened.error().debug();
    storage_ = std::make_shared<StorageState>(std::move(opened).value());
    states_.manage(automation_);
    states_.manage(storage_);
    // Keeps each event as "target:name:payload", for example
    // "main:ai-operation-history-changed:null". The lambda captures this, so TearDown has to
    // remove the listener before the fixture goes away.
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view target) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(std::string(target) + ":" + std::string(name) + ":" + json::to_compact(payload));
    });
    automation::install_automation_tools();
    // The fixture keeps the sending half alive while input() hands out the receiver. Were the
    // sender dropped, the calls would count as stopped and fail with kDisabled.
    signal_ = make_turn_stop_signal();
  }
  // The hook, the listener and the folder override are set outside the fixture and would outlast
  // it. The hook and the listener also hold a pointer to this fixture, which would dangle in the
  // next test.
  void TearDown() override {
    automation::set_call_automation_tool_hook(nullptr);
    events().remove_listener(listener_);
    set_config_dir_override(std::nullopt);
  }

  // Puts the recording stand-in behind the dispatcher; it answers `answer_`.
  void use_recording_tool() {
    automation::set_call_automation_tool_hook(
        [this](const automation::AppHandle&, std::string_view name, const json::Value& arguments) -> Result<json::Value> {
          // The call is recorded before inside_tool_ runs, so a tool made to throw has still been
          // seen. The lock is probed at this point too, while the dispatch is under way.
          seen_.push_back({std::string(name), arguments, automation::assistant_call_depth(), !configuration_lock_free()});
          if (inside_tool_) inside_tool_();
          return answer_;
        });
  }

  ToolCallInput input(std::string_view name, std::string_view arguments) {
    ToolCallInput in;
    // registry_ is read when the input is made. A test that points it at another registry affects
    // the inputs built afterwards, not one it already has.
    in.app = automation::AppHandle{registry_, nullptr};
    in.function_name = std::string(name);
    in.arguments = exec_json(arguments);
    in.conversation_id = "conv-1";
    in.conversation_title = "Trip plan";
    in.offered = true;
    in.stop = signal_.receiver;
    return in;
  }
  Result<ToolOutcome> run(std::string_view name, std::string_view arguments) {
    return execute_assistant_tool_call(input(name, arguments));
  }
  // The arguments the tool got in the one call it saw.
  json::Value sent_arguments(const ToolCallInput& in) {
    seen_.clear();
    auto outcome = execute_assistant_tool_call(in);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
    EXPECT_EQ(seen_.size(), 1u) << in.function_name;
    return seen_.empty() ? json::Value() : seen_.front().arguments;
  }

  std::vector<std::string> history_events() {
    // Copies the matches under the lock, so callers can compare them freely while further events
    // arrive. The colons on both sides of the searched name keep longer event names from matching.
    std::lock_guard lock(events_mutex_);
    std::vector<std::string> out;
    for (const std::string& e : events_)
      if (e.find(":ai-operation-history-changed:") != std::string::npos) out.push_back(e);
    return out;
  }
  // Reads through the writer connection and lets go of it and of the store on return. Rows made in
  // the same millisecond are ordered by id, not by call, so a test with several rows should look
  // for one by its content instead of its position.
  std::vector<OperationRow> rows() {
    std::vector<OperationRow> out;
    auto store = read_storage_state(*storage_);
    EXPECT_TRUE(store);
    if (!store) return out;
    auto writer = lock_writer_connection(**store);
    EXPECT_TRUE(writer);
    if (!writer) return out;
    auto stmt = (*writer)->prepare(
        "SELECT id,task_id,task_name,tool,state,category,COALESCE(json_extract(activity_json,'$.source'),'') "
        "FROM ai_operations ORDER BY created_at_ms, id");
    EXPECT_TRUE(stmt);
    while (stmt && *stmt->step())
      out.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                     stmt->column_text(4), stmt->column_text(5), stmt->column_text(6)});
    return out;
  }
  // An ASSERT in here leaves just this helper, not the test that called it; a statement that fails
  // marks the test as failed while its next lines still run.
  void exec(const std::string& sql) {
    auto store = read_storage_state(*storage_);
    ASSERT_TRUE(store);
    auto writer = lock_writer_connection(**store);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->execute_batch(sql)) << sql;
  }
  // Nothing left behind: no row, no history event, no tool run, the marker down, the lock free.
  void expect_nothing_ran() {
    // Looks at everything since SetUp, not at the last call alone. It fits tests in which no call
    // has reached the tool yet; after one accepted call the row, the event and seen_ would fail
    // it.
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(history_events().empty());
    EXPECT_TRUE(seen_.empty());
    EXPECT_EQ(automation::assistant_call_depth(), 0);
    EXPECT_TRUE(configuration_lock_free());
  }

  // The two folders are declared before the store and the registry, so they are destroyed after
  // them and the store's files keep their folder until the store is gone.
  ScratchDir config_;
  ScratchDir data_;
  // Kept after SetUp has written it, so that a test can change one grant and write the whole
  // configuration again, or restore it after damaging the file.
  automation::Config config_value_;
  std::shared_ptr<AutomationState> automation_ = std::make_shared<AutomationState>();
  std::shared_ptr<StorageState> storage_;
  StateRegistry states_;
  StateRegistry* registry_ = &states_;  // the states the calls reach
  TurnStopSignal signal_;
  int listener_ = 0;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
  std::vector<SeenToolCall> seen_;
  Result<json::Value> answer_ = json::Value(json::Object{{"ok", true}});
  // Extra work done in the middle of a dispatch, with the configuration lock held and the marker
  // up. Empty means none. Whatever it throws passes out through the hook as if the tool had thrown
  // it.
  std::function<void()> inside_tool_;
};

// ---------------------------------------------------------------------------------------------
// Before anything is locked: the stop signal and the tools this turn may not use.

TEST_F(ToolExecutionTest, AStoppedTurnFailsBeforeTheConfigurationLock) {
  use_recording_tool();
  const TurnStopReason reasons[] = {TurnStopReason::UserStopped, TurnStopReason::AccessChanged,
                                    TurnStopReason::AssistantDisabled, TurnStopReason::Interrupted};
  for (TurnStopReason reason : reasons) {
    TurnStopSignal signal = make_turn_stop_signal();
    ASSERT_TRUE(signal.sender.set(reason));
    ToolCallInput in = input("create_tag", R"({"name":"x"})");
    in.stop = signal.receiver;
    // With the lock taken elsewhere, a call that checked the signal too late would sit here for
    // ten seconds and make held_throughout() false. The reason the turn was stopped does not show
    // in the result: all four give kDisabled.
    ConfigurationLockHolder holder;
    auto outcome = execute_assistant_tool_call(in);
    ASSERT_FALSE(outcome) << stop_reason_code(reason);
    EXPECT_EQ(outcome.error(), kDisabled);
    EXPECT_TRUE(holder.held_throughout()) << "the stopped call waited for the configuration lock";
  }
  // A turn whose signal was closed (its entry is gone) is stopped too.
  TurnStopSignal closed = make_turn_stop_signal();
  ToolCallInput in = input("create_tag", R"({"name":"x"})");
  in.stop = closed.receiver;
  // Assigning an empty sender destroys the real one while the call's receiver lives on. No reason
  // was ever set, yet the receiver must read this as stopped.
  closed.sender = TurnStopSender();
  auto outcome = execute_assistant_tool_call(in);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kDisabled);
  expect_nothing_ran();
}

TEST_F(ToolExecutionTest, ToolsTheTurnMayNotUseAreRefusedWithoutLockAuditOrEvent) {
  use_recording_tool();
  struct Case {
    const char* name;
    const char* arguments;
    bool offered, guide_only, vision, allow_diagnosis;
    bool refused;
  };
  // The rules behind the table: a tool that was not offered is refused; guide_only leaves just
  // search_app_guide and get_settings_diagnosis; the diagnosis needs allow_diagnosis with or
  // without guide_only; get_record_image_path needs vision and no guide_only. Tools outside these
  // special cases, such as list_records, do not care about vision.
  const Case cases[] = {
      {"list_tags", "{}", false, false, true, true, true},
      {"list_records", R"({"kind":"ocr"})", true, true, true, true, true},
      {"create_tag", R"({"name":"x"})", true, true, true, true, true},
      {"search_app_guide", R"({"query":"ocr"})", true, true, false, false, false},
      {"search_app_guide", R"({"query":"ocr"})", false, true, false, false, true},
      {"get_settings_diagnosis", "{}", true, true, false, false, true},
      {"get_settings_diagnosis", "{}", true, true, false, true, false},
      {"get_settings_diagnosis", "{}", true, false, true, false, true},
      {"get_settings_diagnosis", "{}", true, false, false, true, false},
      {"get_record_image_path", R"({"kind":"ocr","recordId":"r"})", true, false, false, true, true},
      {"get_record_image_path", R"({"kind":"ocr","recordId":"r"})", true, false, true, false, false},
      {"get_record_image_path", R"({"kind":"ocr","recordId":"r"})", true, true, true, true, true},
      {"list_records", R"({"kind":"ocr"})", true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " offered=" + std::to_string(c.offered) + " guideOnly=" +
                 std::to_string(c.guide_only) + " vision=" + std::to_string(c.vision) +
                 " diagnosis=" + std::to_string(c.allow_diagnosis));
    seen_.clear();
    ToolCallInput in = input(c.name, c.arguments);
    in.offered = c.offered;
    in.guide_only = c.guide_only;
    in.vision = c.vision;
    in.allow_settings_diagnosis = c.allow_diagnosis;
    // Accepted cases earlier in the table have already left rows and events, so the checks compare
    // with the counts taken here instead of with zero.
    const std::size_t rows_before = rows().size();
    const std::size_t events_before = history_events().size();
    std::optional<Result<ToolOutcome>> outcome;
    bool lock_held_throughout = true;
    {
      ConfigurationLockHolder holder;
      // Refused calls run while another thread holds the configuration lock, to show that they do
      // not need it. An accepted call does need it and would be stuck until the holder gave up, so
      // it runs after this scope has ended.
      if (c.refused) outcome = execute_assistant_tool_call(in);
      lock_held_throughout = holder.held_throughout();
    }
    if (!c.refused) outcome = execute_assistant_tool_call(in);
    // A refusal is a successful Result whose outcome says "rejected", so the turn can go on with
    // it. A stopped turn, in contrast, gives an error.
    ASSERT_TRUE(*outcome) << outcome->error();
    const ToolOutcome& got = **outcome;
    if (c.refused) {
      const ToolOutcome refusal = refusal_outcome(c.name);
      EXPECT_EQ(got.content, refusal.content);
      EXPECT_EQ(got.trace.status, "rejected");
      EXPECT_EQ(got.trace.summary, refusal.trace.summary);
      EXPECT_FALSE(got.operation_id);
      EXPECT_TRUE(seen_.empty());
      EXPECT_EQ(rows().size(), rows_before);
      EXPECT_EQ(history_events().size(), events_before);
      EXPECT_TRUE(lock_held_throughout);
    } else {
      EXPECT_EQ(got.trace.status, "completed") << got.content;
      ASSERT_EQ(seen_.size(), 1u);
      EXPECT_EQ(seen_.front().name, c.name);
      EXPECT_EQ(rows().size(), rows_before + 1);
      EXPECT_EQ(history_events().size(), events_before + 1);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The arguments the tool gets.

TEST_F(ToolExecutionTest, RequestIdsOfTheModelAreKeptOnlyWhenValid) {
  use_recording_tool();
  const std::string id48(48, 'k');
  struct Case {
    std::string given;  // the "requestId" member as JSON, empty for none
    std::optional<std::string> kept;
  };
  // Kept are texts of 1 to 48 characters from ASCII letters, digits and the hyphen: 48 times k
  // stays, 49 times k is replaced. A number, null and a missing member are treated like a bad
  // text, so the tool gets a usable id in each case.
  const Case cases[] = {
      {R"("own-Id-7")", "own-Id-7"},
      {"\"" + id48 + "\"", id48},
      {"\"" + std::string(49, 'k') + "\"", std::nullopt},
      {R"("has space")", std::nullopt},
      {R"("a_b")", std::nullopt},
      {R"("ä")", std::nullopt},
      {R"("")", std::nullopt},
      {"7", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // The member is pasted in as raw JSON, which lets the table hold values that are not text: "7"
    // gives {"name":"t","requestId":7}.
    const std::string arguments =
        c.given.empty() ? R"({"name":"t"})" : R"({"name":"t","requestId":)" + c.given + "}";
    const json::Value sent = sent_arguments(input("create_tag", arguments));
    const json::Value* id = sent.get("requestId");
    ASSERT_TRUE(id && id->is_string()) << json::to_compact(sent);
    if (c.kept) {
      EXPECT_EQ(id->as_string(), *c.kept);
    } else {
      EXPECT_TRUE(std::regex_match(id->as_string(), kFreshRequestId)) << id->as_string();
    }
    EXPECT_EQ(sent.get("name")->as_string(), "t");
  }
  // Tools without the property get none; one the model gave them passes untouched.
  EXPECT_EQ(json::to_compact(sent_arguments(input("list_tags", "{}"))), "{}");
  EXPECT_EQ(json::to_compact(sent_arguments(input("search_app_guide", R"({"query":"a b"})"))), R"({"query":"a b"})");
  // A transfer tool's schema has one: it is made although the tool is no workspace tool.
  const json::Value fill = sent_arguments(input("fill_text", R"({"text":"hi"})"));
  ASSERT_TRUE(fill.get("requestId"));
  EXPECT_TRUE(std::regex_match(fill.get("requestId")->as_string(), kFreshRequestId));
  EXPECT_FALSE(fill.get("taskId"));
  EXPECT_FALSE(fill.get("taskName"));
}

TEST_F(ToolExecutionTest, WriteWorkspaceToolsGetTheConversationAsTask) {
  use_recording_tool();
  struct Case {
    const char* label;
    std::string conversation_id, title;
    std::string arguments;
    std::optional<std::string> task_id, task_name;  // none: the key is absent
  };
  // Control characters go first and the rest is then judged: "\x01\x02" becomes empty and a title
  // of spaces is blank, so their keys are left out. Lengths are cut to 128 for the id and 256 for
  // the title. The literals are split after hex escapes because an escape would swallow following
  // letters such as b or c as further digits.
  const Case cases[] = {
      {"plain", "conv-1", "Trip plan", R"({"name":"t"})", "conv-1", "Trip plan"},
      {"controls removed", "conv\x01-2", "a\x01" "b\x7f" "c\xc2\x85" "d\n", R"({"name":"t"})", "conv-2", "abcd"},
      {"title of spaces", "conv-3", "   ", R"({"name":"t"})", "conv-3", std::nullopt},
      {"blank id", " \t ", "Title", R"({"name":"t"})", std::nullopt, "Title"},
      {"only control characters", "\x01\x02", "\x7f", R"({"name":"t"})", std::nullopt, std::nullopt},
      {"the model's values stay", "conv-4", "Title", R"({"name":"t","taskId":"mine","taskName":"given"})", "mine",
       "given"},
      {"a non-text value of the model stays", "conv-5", "Title", R"({"name":"t","taskName":5})", "conv-5",
       std::nullopt},
      {"long title", "conv-6", std::string(300, 'x'), R"({"name":"t"})", "conv-6", std::string(256, 'x')},
      {"long id", std::string(200, 'i'), "T", R"({"name":"t"})", std::string(128, 'i'), "T"},
      // 120 three-byte characters: cut to what the tool layer accepts (256 bytes).
      {"wide characters", "conv-7", [] {
         std::string s;
         for (int i = 0; i < 120; ++i) s += "字";
         return s;
       }(),
       R"({"name":"t"})", "conv-7", [] {
         std::string s;
         // 85 characters of three bytes make 255 bytes; an 86th would make 258 and pass the limit
         // of 256. The cut falls between characters, so the text stays valid UTF-8.
         for (int i = 0; i < 85; ++i) s += "字";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ToolCallInput in = input("create_tag", c.arguments);
    in.conversation_id = c.conversation_id;
    in.conversation_title = c.title;
    const json::Value sent = sent_arguments(in);
    const json::Value* task_id = sent.get("taskId");
    const json::Value* task_name = sent.get("taskName");
    if (c.task_id) {
      ASSERT_TRUE(task_id && task_id->is_string()) << json::to_compact(sent);
      EXPECT_EQ(task_id->as_string(), *c.task_id);
    } else {
      EXPECT_FALSE(task_id) << json::to_compact(sent);
    }
    if (c.task_name) {
      ASSERT_TRUE(task_name && task_name->is_string()) << json::to_compact(sent);
      EXPECT_EQ(task_name->as_string(), *c.task_name);
    } else if (task_name) {
      // No expected name means that the key is absent or holds the model's own number. In the case
      // with "taskName":5 the conversation title must not replace it.
      EXPECT_TRUE(task_name->is_number()) << json::to_compact(sent);
    }
  }
  // Read-only workspace tools get no task.
  const char* read_only[][2] = {{"list_tags", "{}"},
                                {"list_records", R"({"kind":"ocr"})"},
                                {"read_record_text", R"({"kind":"ocr","recordId":"r"})"}};
  for (const auto& [name, arguments] : read_only) {
    const json::Value sent = sent_arguments(input(name, arguments));
    EXPECT_FALSE(sent.get("taskId")) << name;
    EXPECT_FALSE(sent.get("taskName")) << name;
  }
}

TEST_F(ToolExecutionTest, ArgumentsThatAreNotAnObjectEndTheCallWithoutAudit) {
  use_recording_tool();
  // All of these are valid JSON, so it is the shape that is refused. The call still succeeds as a
  // Result and carries the error in its content, where the model can read it.
  for (const char* arguments : {"[]", R"(["name","t"])", R"("text")", "5", "true"}) {
    SCOPED_TRACE(arguments);
    auto outcome = run("create_tag", arguments);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->content, R"({"isError":true,"error":"Expected arguments object"})");
    EXPECT_EQ(outcome->trace.status, "failed");
    EXPECT_EQ(outcome->trace.summary, "未通过或需要补充权限");
    EXPECT_FALSE(outcome->operation_id);
  }
  // Has to stand before the null case below, which does reach the tool and leaves a row and an
  // event.
  expect_nothing_ran();
  // Null counts as no arguments.
  EXPECT_EQ(json::to_compact(sent_arguments(input("list_tags", "null"))), "{}");
}

// ---------------------------------------------------------------------------------------------
// The dispatch with the real tools: audit, marker, write check, events.

TEST_F(ToolExecutionTest, AWriteThatSucceededGivesItsRequestIdAsOperationId) {
  auto made = run("create_tag", R"({"requestId":"req-alpha","name":"Alpha"})");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->trace.status, "completed") << made->content;
  EXPECT_EQ(made->operation_id, "req-alpha");
  EXPECT_EQ(made->trace.operation_id, "req-alpha");
  // The write's own row carries the conversation as task and the assistant as source.
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "req-alpha");
  EXPECT_EQ(all[0].category, "write");
  EXPECT_EQ(all[0].state, "completed");
  EXPECT_EQ(all[0].task_id, "conv-1");
  EXPECT_EQ(all[0].task_name, "Trip plan");
  EXPECT_EQ(all[0].source, "builtin");
  EXPECT_FALSE(history_events().empty());

  // The same id again with other arguments: the tool refuses; the earlier write row is not this
  // call's operation.
  auto reused = run("create_tag", R"({"requestId":"req-alpha","name":"Beta"})");
  // The write row of req-alpha is still in the store, so looking up the id alone would find it.
  // The missing operation id shows that the failure of this call counts as well.
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(reused->trace.status, "failed");
  EXPECT_NE(reused->content.find("requestId was already used with different arguments"), std::string::npos)
      << reused->content;
  EXPECT_FALSE(reused->operation_id);
  EXPECT_FALSE(reused->trace.operation_id);

  // A fresh id made for the model is the operation id of its write.
  auto fresh = run("create_tag", R"({"name":"Gamma"})");
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_TRUE(fresh->operation_id) << fresh->content;
  EXPECT_TRUE(std::regex_match(*fresh->operation_id, kFreshRequestId)) << *fresh->operation_id;

  // A title of wide characters still lets the write through.
  ToolCallInput wide = input("create_tag", R"({"name":"Delta"})");
  wide.conversation_title.clear();
  // 120 characters are 360 bytes, more than the 256 the tool layer takes. The write completes
  // because the title is shortened before it is sent.
  for (int i = 0; i < 120; ++i) wide.conversation_title += "字";
  auto written = execute_assistant_tool_call(wide);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->trace.status, "completed") << written->content;
  EXPECT_TRUE(written->operation_id);
  for (const std::string& e : history_events()) EXPECT_EQ(e, "main:ai-operation-history-changed:null");
}

TEST_F(ToolExecutionTest, ReadsAndAnsweredWritesWithoutAWriteRowHaveNoOperationId) {
  // A read: its audit row is the assistant's, finished, and it has no request id to report.
  auto listed = run("list_tags", "{}");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->trace.status, "completed") << listed->content;
  EXPECT_FALSE(listed->operation_id);
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].tool, "list_tags");
  EXPECT_EQ(all[0].category, "read");
  EXPECT_EQ(all[0].state, "completed");
  EXPECT_EQ(all[0].source, "builtin");

  // A write tool that answered without writing anything under its id.
  use_recording_tool();
  answer_ = json::Value(json::Object{{"status", "added"}});
  auto answered = run("create_tag", R"({"requestId":"req-none","name":"x"})");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->trace.status, "completed");
  EXPECT_FALSE(answered->operation_id);
  // A write tool that failed.
  answer_ = err(std::string("tool refused"));
  auto failed = run("create_tag", R"({"requestId":"req-fail","name":"x"})");
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->content, R"({"isError":true,"error":"tool refused"})");
  EXPECT_FALSE(failed->operation_id);

  // A name outside the catalogue goes to the dispatcher unchanged and comes back as its error.
  auto unknown = run("no_such_tool", R"({"requestId":"bad id"})");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->trace.status, "failed");
  EXPECT_NE(unknown->content.find("Unknown tool"), std::string::npos) << unknown->content;
  const auto all_rows = rows();
  EXPECT_TRUE(std::any_of(all_rows.begin(), all_rows.end(), [](const OperationRow& r) { return r.tool == "unknown_tool"; }));
  // One event for each of the four calls: the read, the answered write, the failed write and the
  // unknown name.
  EXPECT_EQ(history_events().size(), 4u);
}

TEST_F(ToolExecutionTest, TheMarkerAndTheLockLastExactlyTheDispatch) {
  use_recording_tool();
  std::thread exclusive;
  std::future<void> exclusive_taken;
  inside_tool_ = [&] {
    // The store is not held while the tool runs: an exclusive holder gets it.
    auto taken = std::make_shared<std::promise<void>>();
    exclusive_taken = taken->get_future();
    // The thread owns a copy of the state and a share of the promise, so it does not depend on
    // this lambda's locals if the wait below times out and the lambda returns first.
    exclusive = std::thread([state = *storage_, taken] {
      auto guard = write_storage_state(state);
      taken->set_value();
    });
    EXPECT_EQ(exclusive_taken.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the store was held across the dispatch";
  };
  EXPECT_EQ(automation::assistant_call_depth(), 0);
  auto outcome = run("list_tags", "{}");
  // Joined before the first ASSERT that could leave the test: destroying a thread that is still
  // joinable ends the whole process. It is not joinable when the tool was never reached.
  if (exclusive.joinable()) exclusive.join();
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].depth, 1);
  EXPECT_TRUE(seen_[0].configuration_locked);
  EXPECT_EQ(automation::assistant_call_depth(), 0);
  EXPECT_TRUE(configuration_lock_free());
  // Cleared because another run would start a new thread in exclusive that nobody joins.
  inside_tool_ = nullptr;

  // A tool that failed.
  answer_ = err(std::string("broken"));
  ASSERT_TRUE(run("list_tags", "{}"));
  EXPECT_EQ(seen_.back().depth, 1);
  EXPECT_EQ(automation::assistant_call_depth(), 0);
  EXPECT_TRUE(configuration_lock_free());

  // A tool that threw: its row ends as failed, the window hears of it, and nothing stays held.
  exec("DELETE FROM ai_operations");
  const std::size_t events_before = history_events().size();
  inside_tool_ = [] { throw std::runtime_error("tool threw"); };
  // The exception passes through the call to its caller, so finishing the row, sending the event,
  // lowering the marker and freeing the lock must all happen on the way out.
  EXPECT_THROW((void)run("list_tags", "{}"), std::runtime_error);
  EXPECT_EQ(automation::assistant_call_depth(), 0);
  EXPECT_TRUE(configuration_lock_free());
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].state, "failed");
  EXPECT_EQ(history_events().size(), events_before + 1);

  // The caller's own depth is kept: a call inside a marked stretch leaves it marked.
  inside_tool_ = nullptr;
  answer_ = json::Value(json::Object{});
  {
    // The guard raises the depth to 1 and the call inside adds one, so the tool sees 2. Afterwards
    // the depth must be back at 1, not at 0.
    automation::AssistantCallGuard outer;
    ASSERT_TRUE(run("list_tags", "{}"));
    EXPECT_EQ(seen_.back().depth, 2);
    EXPECT_EQ(automation::assistant_call_depth(), 1);
  }
}

TEST_F(ToolExecutionTest, TheRealToolsRunForTheAssistantWhileOutsideAccessIsOff) {
  // The configuration keeps access for outside clients off: the marker alone lets the call in.
  auto listed = run("list_tags", "{}");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->trace.status, "completed") << listed->content;
  // The grants still apply.
  config_value_.permissions.tags = false;
  config_value_.permissions.actions.remove_tags = false;
  ASSERT_TRUE(automation::write_automation_config(config_value_, config_.path()));
  {
    std::lock_guard lock(automation_->mutex);
    automation_->fields.reset();  // the cache goes: the next read sees the files
  }
  auto refused = run("list_tags", "{}");
  ASSERT_TRUE(refused) << refused.error();
  // A missing grant is found by the tool layer and ends as "failed", unlike a tool the turn may
  // not use, which ends as "rejected". The outcome also brings a navigation target for the access
  // settings.
  EXPECT_EQ(refused->trace.status, "failed");
  EXPECT_NE(refused->content.find("AI permission denied"), std::string::npos) << refused->content;
  ASSERT_EQ(refused->nav_targets.size(), 1u);
  EXPECT_EQ(refused->nav_targets[0].kind, "ai_access");
}

TEST_F(ToolExecutionTest, FailuresBeforeTheDispatchEndTheCallWithTheirText) {
  use_recording_tool();
  // Both registries live outside the loop because registry_ points at them while a case runs.
  StateRegistry poisoned_states;
  StateRegistry storage_only;
  // arrange breaks one thing the call needs and restore mends it, since the cases share one
  // fixture and the next one must fail for its own reason.
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::function<void()> restore;
    std::string error;
  };
  const Case cases[] = {
      {"unreadable settings",
       [&] { tova::testing::write_file(config_.path() / std::string(automation::kMainSettingsFileName), "{not json"); },
       [&] { ASSERT_TRUE(automation::write_automation_config(config_value_, config_.path())); },
       "TRANSFER_SETTINGS_READ_FAILED"},
      {"audit row refused",
       [&] { exec("CREATE TRIGGER exec_refuse BEFORE INSERT ON ai_operations BEGIN SELECT RAISE(ABORT, 'no'); END"); },
       [&] { exec("DROP TRIGGER exec_refuse"); }, "AI_ACTIVITY_UNAVAILABLE"},
      {"poisoned automation state",
       [&] {
         auto poisoned = std::make_shared<AutomationState>();
         poisoned->mutex.mark_poisoned();
         poisoned_states.manage(poisoned);
         poisoned_states.manage(storage_);
         registry_ = &poisoned_states;
       },
       [&] { registry_ = &states_; }, "TRANSFER_STATE_UNAVAILABLE"},
      {"no automation state",
       [&] {
         storage_only.manage(storage_);
         registry_ = &storage_only;
       },
       [&] { registry_ = &states_; }, "TRANSFER_STATE_UNAVAILABLE"},
      {"poisoned store",
       [&] {
         // Throwing while the exclusive guard is alive poisons the store for good. Nothing can
         // restore it, so this case must stay last, and the checks after the call avoid rows(),
         // which could no longer read the store.
         try {
           auto held = write_storage_state(*storage_);
           throw std::runtime_error("unwinds the exclusive holder");
         } catch (const std::runtime_error&) {
         }
       },
       [] {}, "存储状态读锁已损坏"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    auto outcome = run("create_tag", R"({"name":"t"})");
    // Here the Result itself is an error, not an outcome with failed status: the call ended before
    // any tool could give the model an answer.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    c.restore();
    EXPECT_TRUE(seen_.empty());
    EXPECT_TRUE(history_events().empty());
    EXPECT_EQ(automation::assistant_call_depth(), 0);
    EXPECT_TRUE(configuration_lock_free());
  }
}

TEST_F(ToolExecutionTest, AnAuditRowThatCannotBeFinishedKeepsTheToolsAnswer) {
  use_recording_tool();
  answer_ = json::Value(json::Object{{"tags", json::Array{1, 2}}});
  // The trigger is made from inside the tool, when the row has already been inserted as running
  // and its final update is still to come. It blocks updates alone, so just the finishing step
  // fails.
  inside_tool_ = [&] {
    exec("CREATE TRIGGER exec_refuse_update BEFORE UPDATE ON ai_operations BEGIN SELECT RAISE(ABORT, 'x'); END");
  };
  auto outcome = run("list_tags", "{}");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->content, R"({"tags":[1,2]})");
  EXPECT_EQ(outcome->trace.summary, "已获取 2 个标签");
  // The row stays at "running" since its update was refused, yet the answer is passed on and the
  // window still gets its one event.
  EXPECT_EQ(rows().at(0).state, "running");
  EXPECT_EQ(history_events(), std::vector<std::string>{"main:ai-operation-history-changed:null"});
}

// ---------------------------------------------------------------------------------------------
// The helpers.

TEST(ToolExecutionText, SanitizeTaskText) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // Removed are U+0000 to U+001F, U+007F and U+0080 to U+009F, the last as two-byte sequences. The
  // limit counts characters, not bytes: three wide ones with limit 2 keep two, which are six
  // bytes. Spaces are not trimmed here, so a blank title has to be dropped by the caller.
  const Case cases[] = {
      {"abc", 10, "abc"},
      {"a\x01\x1f" "b\n\tc", 10, "abc"},
      {"a\x7f" "b\xc2\x80\xc2\x9f" "c", 10, "abc"},
      {"\xc2\xa0x\xc2\xa9", 10, "\xc2\xa0x\xc2\xa9"},  // U+00A0 and U+00A9 are no control characters
      {"字字字", 2, "字字"},
      {"a\nb\tcd", 2, "ab"},  // the limit counts kept characters
      {"  a  ", 10, "  a  "},
      {"", 5, ""},
      {"abc", 0, ""},
      {std::string(300, 'x'), 256, std::string(256, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_task_text(c.text, c.limit), c.expected) << c.text;
}

TEST(ToolExecutionText, RequestIds) {
  struct Case {
    std::string id;
    bool valid;
  };
  // "a\n" is in the table because a check that stops at the end of a line would let it pass. An id
  // made of a single hyphen is enough.
  const Case cases[] = {
      {"a", true},          {"A-z-09", true},      {"-", true},         {std::string(48, 'k'), true},
      {std::string(49, 'k'), false}, {"", false},  {"a b", false},      {"a_b", false},
      {"ä", false},         {"a\n", false},        {"a.b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_tool_request_id(c.id), c.valid) << c.id;

  const std::string first = new_tool_request_id();
  const std::string second = new_tool_request_id();
  EXPECT_TRUE(std::regex_match(first, kFreshRequestId)) << first;
  // An id made here must pass the check applied to the model's ids: 19 characters, all letters,
  // digits or hyphens.
  EXPECT_TRUE(is_valid_tool_request_id(first));
  EXPECT_NE(first, second);
}

TEST(ToolExecutionWriteCheck, AsksForAWriteRowInATransactionOfItsOwn) {
  auto opened = db::Connection::open_in_memory();
  ASSERT_TRUE(opened);
  db::Connection conn = std::move(opened).value();
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TABLE ai_operations(id TEXT PRIMARY KEY, category TEXT NOT NULL);"
      "INSERT INTO ai_operations VALUES('w1','write'),('r1','request'),('a1','read'),('activity:1','write');"));
  struct Case {
    const char* id;
    bool written;
  };
  // The id must match exactly, so W1 does not find w1, and the row must have the category write:
  // r1 and a1 exist but are a request and a read. A missing row is a plain false, not an error.
  const Case cases[] = {{"w1", true}, {"r1", false}, {"a1", false}, {"missing", false}, {"W1", false},
                        {"activity:1", true}};
  for (const Case& c : cases) {
    auto written = is_write_operation(conn, c.id);
    ASSERT_TRUE(written) << c.id;
    EXPECT_EQ(*written, c.written) << c.id;
    // Back in autocommit mode means that the check has closed its own transaction, also when it
    // found no row.
    EXPECT_TRUE(conn.is_autocommit()) << c.id;
  }

  // A caller's open transaction is neither joined nor rolled back.
  ASSERT_TRUE(conn.execute_batch("BEGIN; INSERT INTO ai_operations VALUES('w2','write');"));
  // EXPECT_FALSE on the Result asks for an error, not for the answer false. The row w2 is there on
  // this connection, but the check wants its own transaction and fails while one is open.
  EXPECT_FALSE(is_write_operation(conn, "w2"));
  EXPECT_FALSE(conn.is_autocommit());
  ASSERT_TRUE(conn.execute_batch("COMMIT"));
  // The same question gets its answer once the caller has committed, so the earlier failure came
  // from the open transaction alone.
  EXPECT_EQ(*is_write_operation(conn, "w2"), true);

  // A store without the table fails and leaves no transaction open.
  ASSERT_TRUE(conn.execute_batch("DROP TABLE ai_operations"));
  // Again an error and not the answer false: a caller can tell a store that could not be asked
  // from one that has no such write.
  EXPECT_FALSE(is_write_operation(conn, "w1"));
  EXPECT_TRUE(conn.is_autocommit());
}

}  // namespace
}  // namespace tova::ai_assistant
