// send_files, get_transfer and cancel_transfer in process: a scripted LAN session, a real runtime
// whose blocking pool runs the senders, a scratch store and AI-access settings on disk. Covers the
// queued answer and transfer ids, the four-active rule, cancelling and revoking while a file is
// being handed over, the locks a sender leaves free while it waits on the network, the reports and
// their status words, replays and refusals.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "automation/audit/audit.h"
#include "automation/config/model.h"
#include "automation/state/lock.h"
#include "automation/tools/call_depth.h"
#include "automation/tools/device_call.h"
#include "automation/tools/device_road_settings.h"
#include "automation/tools/device_tools.h"
#include "automation/tools/device_twin.h"
#include "automation/tools/file_batch.h"
#include "automation/tools/ledger.h"
#include "automation/tools/scratch_home.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"
#include "records/record_pages/seed.h"
#include "settings/settings.h"
#include "storage/config_dir.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::automation {
namespace {

namespace fs = std::filesystem;
using tova::testing::DeviceTwin;
using tova::testing::ScratchDir;
using tova::testing::SeedStore;

// Compared word for word wherever AI access or the transfer grant is off; both give the same text.
constexpr std::string_view kFileToolsDenied =
    "AI permission denied. Enable the corresponding checkbox in Tovaline > AI access; AI cannot change permissions.";

// Text that is not JSON fails the test but still yields a value, so the caller goes on and reports
// its own failures too.
json::Value file_tools_json(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : json::Value();
}

// Uses the JSON writer's own quoting, so a path in an expected answer is escaped just as in the
// real one.
std::string file_tools_quoted(const fs::path& path) {
  std::string out;
  json::append_quoted(out, path.native());
  return out;
}

// A test sends a batch, which the tool only queues; senders on the runtime's pool then hand the
// files to the twin, which stands in for the LAN session and records the calls. To act in the
// middle of a batch, a test holds the hand-overs before sending, waits until one has arrived,
// makes its change, releases them and waits for the senders.
class FileToolsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the settings are saved, as the tools read them from the folder in force.
    set_config_dir_override(config_.path());
    // Canonical, because answers and hand-overs name canonical paths and the tests compare them
    // literally.
    user_ = fs::canonical(user_dir_.path());
    settings_.ai_enabled = true;
    settings_.token = std::string(64, 'f');
    settings_.port = 23461;
    settings_.permissions.transfer = true;
    settings_.restrict_file_access = true;
    settings_.allowed_folders = {user_.native()};
    save_settings();
    states_.manage(automation_);
    storage_ = std::make_shared<StorageState>(store_.state());
    states_.manage(storage_);
    // The session's own id and its two peers. A batch stays tied to the id it was sent under, so
    // hosting under another id cuts off its reports.
    twin_->host("local-a", {"peer-b", "peer-c"});
  }
  void TearDown() override {
    // The order matters: a sender still held would never finish, so the hand-overs are released
    // first, also when a failed assertion left the test early. The configuration folder is reset
    // only once no sender can read settings from it.
    twin_->release_hand_overs();
    EXPECT_TRUE(runtime_.wait_idle(std::chrono::seconds(10)));
    set_config_dir_override(std::nullopt);
  }

  // Writes the settings and drops the cached copy, as a save from the settings window does.
  void save_settings() { save_device_road_settings(*automation_, settings_, config_.path()); }

  fs::path user_file(const std::string& name, const std::string& content = "data") {
    tova::testing::write_file(user_ / name, content);
    return user_ / name;
  }
  // {"requestId": id, "paths": [...]} plus `extra` members (compact, without braces).
  static std::string send_arguments(const std::string& id, const std::vector<fs::path>& paths,
                                    const std::string& extra = "") {
    // Paths are escaped, the id is pasted as it is. With the id r1 and no paths this gives
    // {"requestId":"r1","paths":[]}.
    std::string text = "{\"requestId\":\"" + id + "\",\"paths\":[";
    for (std::size_t i = 0; i < paths.size(); ++i) text += (i ? "," : "") + file_tools_quoted(paths[i]);
    text += "]" + (extra.empty() ? "" : "," + extra) + "}";
    return text;
  }

  // Each call is a new object over the same shared states, so a batch sent by one call is found by
  // the next. The fingerprint comes from the tool and its arguments, which is how a repeated id
  // with other arguments can be told from a replay.
  DeviceToolCall call_of(std::string_view tool, const json::Value& arguments) {
    return DeviceToolCall{.app = AppHandle{&states_, &runtime_},
                          .automation = automation_,
                          .storage = storage_,
                          .services = twin_,
                          .fingerprint = request_fingerprint(tool, arguments)};
  }
  // The tool's compact answer, or "error: " + its text.
  std::string run(std::string_view tool, std::string_view arguments) {
    const json::Value args = file_tools_json(arguments);
    const DeviceToolCall call = call_of(tool, args);
    // Every name other than send_files goes to the report tool. The prefix on errors keeps a
    // refusal from being taken for an answer.
    auto r = tool == "send_files" ? send_files(call, args) : run_transfer_report_tool(call, tool, args);
    return r ? json::to_compact(*r) : "error: " + r.error();
  }
  std::string send(const std::string& id, const std::vector<fs::path>& paths, const std::string& extra = "") {
    return run("send_files", send_arguments(id, paths, extra));
  }
  std::string report(std::string_view tool, const std::string& id) {
    return run(tool, "{\"requestId\":\"" + id + "\"}");
  }
  json::Value report_json(std::string_view tool, const std::string& id) {
    const std::string text = report(tool, id);
    // A refusal fails the test here with its text; the empty object that follows only lets the
    // caller carry on.
    EXPECT_FALSE(text.starts_with("error: ")) << text;
    return file_tools_json(text.starts_with("error: ") ? "{}" : text);
  }
  // Call it only when no hand-over is held, or it waits the full ten seconds and fails. The
  // assertion leaves just this helper, not the test.
  void wait_senders() { ASSERT_TRUE(runtime_.wait_idle(std::chrono::seconds(10))); }

  std::shared_ptr<FileBatch> batch_of(const std::string& id) {
    // The lock covers the lookup alone. The shared pointer returned keeps the batch alive after
    // it, and is null for an id that was never recorded.
    auto locked = lock_automation_state(*automation_);
    EXPECT_TRUE(locked.ok());
    return locked.ok() ? find_file_batch(request_tables_of(locked->fields()).transfers, id) : nullptr;
  }
  std::size_t recorded_requests() {
    auto locked = lock_automation_state(*automation_);
    EXPECT_TRUE(locked.ok());
    return locked.ok() ? request_tables_of(locked->fields()).transfers.requests.size() : 0;
  }
  std::map<std::string, std::string> batch_errors(const std::string& id) {
    const std::shared_ptr<FileBatch> batch = batch_of(id);
    if (!batch) return {};
    // The errors have a lock of their own, since senders write to them. The map is copied under
    // it, so the comparison works on a fixed state. An unknown batch also gives an empty map, so
    // empty does not prove that the batch exists.
    std::lock_guard lock(batch->errors->mutex);
    return batch->errors->by_transfer_id;
  }
  // Ids in the order in which the session was called, with hand-overs that failed included.
  std::vector<std::string> handed_ids() {
    std::vector<std::string> ids;
    for (const auto& c : twin_->transfer_calls()) ids.push_back(c.transfer_id);
    return ids;
  }

  tova::testing::ScratchHome home_;
  ScratchDir config_;
  ScratchDir user_dir_;
  fs::path user_;
  Config settings_;
  SeedStore store_;
  StateRegistry states_;
  std::shared_ptr<AutomationState> automation_ = std::make_shared<AutomationState>();
  std::shared_ptr<StorageState> storage_;
  std::shared_ptr<DeviceTwin> twin_ = std::make_shared<DeviceTwin>();
  // Declared last and so destroyed first, before the states and the session that its senders use.
  Runtime runtime_{2};
};

TEST_F(FileToolsFixture, QueuesTheBatchAndHandsEveryFileOverInOrder) {
  const fs::path a = user_file("a.txt");
  const fs::path b = user_file("b.txt");
  fs::create_directories(user_ / "sub");
  const fs::path c = user_file("sub/c.txt");
  const std::string answer =
      send("abc", {a, user_ / "sub/../b.txt", c}, R"("target":{"mode":"selected","deviceIds":["peer-c","peer-b"]})");
  // The targets keep the order asked for, peer-c before peer-b, though the session lists them the
  // other way round. File ids are "ai-", the request id and the position from 0, and the path
  // given as sub/../b.txt is answered as b.txt.
  EXPECT_EQ(answer, R"({"requestId":"abc","status":"queued","targets":["peer-c","peer-b"],"files":[{"id":"ai-abc-0","path":)" +
                        file_tools_quoted(a) + R"(},{"id":"ai-abc-1","path":)" + file_tools_quoted(b) +
                        R"(},{"id":"ai-abc-2","path":)" + file_tools_quoted(c) + "}]}");
  wait_senders();

  const auto calls = twin_->transfer_calls();
  ASSERT_EQ(calls.size(), 3u);
  const fs::path expected_paths[] = {a, b, c};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].transfer_id, "ai-abc-" + std::to_string(i));
    EXPECT_EQ(calls[i].path, expected_paths[i].native());
    EXPECT_EQ(calls[i].local_peer_id, "local-a");
    EXPECT_EQ(calls[i].device_ids, (std::vector<std::string>{"peer-c", "peer-b"}));
  }
  // A finished batch stays in the table so that it can still be reported; it just no longer counts
  // as active.
  EXPECT_FALSE(batch_of("abc")->active());

  const json::Value done = report_json("get_transfer", "abc");
  EXPECT_EQ(json::to_compact(*done.get("status")), "\"complete\"");
  ASSERT_EQ(done.get("files")->as_array().size(), 3u);
  // The progress is the twin's report and not read from the file, hence size 0 for a file of four
  // bytes.
  EXPECT_EQ(json::to_compact(done.get("files")->as_array()[1]),
            R"({"id":"ai-abc-1","path":)" + file_tools_quoted(b) +
                R"(,"progress":{"phase":"complete","name":"b.txt","size":0,"preparedBytes":0,"uploadedBytes":0,"uploadRequired":false,"receipts":[],"paused":false,"error":null},"error":null})");
}

TEST_F(FileToolsFixture, AtMostFourBatchesAreActive) {
  // Held before the first send; otherwise a sender could finish early and its batch would no
  // longer count against the four.
  twin_->hold_hand_overs();
  for (int i = 0; i < 4; ++i) {
    const std::string id = "held-" + std::to_string(i);
    ASSERT_TRUE(send(id, {user_file(id + ".txt")}).starts_with(R"({"requestId":")")) << i;
  }
  // Goes on only when all four files are with the session, so the fifth send surely meets four
  // active batches.
  ASSERT_TRUE(twin_->wait_for_hand_overs(4));
  const fs::path fifth = user_file("fifth.txt");
  EXPECT_EQ(send("fifth", {fifth}), "error: Four file batches are already active; wait or cancel one");
  // The refused send leaves no record. That is why the same id and file can be sent again below as
  // a new request.
  EXPECT_EQ(recorded_requests(), 4u);
  EXPECT_EQ(batch_of("fifth"), nullptr);

  twin_->release_hand_overs();
  wait_senders();
  EXPECT_TRUE(send("fifth", {fifth}).starts_with(R"({"requestId":"fifth","status":"queued")"));
  wait_senders();
  // Four held files and the fifth one, sent once.
  EXPECT_EQ(twin_->transfer_calls().size(), 5u);
}

// While a file is with the LAN session the sender holds neither the configuration lock nor the
// automation state, so tool calls and settings saves go on.
TEST_F(FileToolsFixture, ASenderWaitingOnTheNetworkHoldsNoLock) {
  twin_->hold_hand_overs();
  ASSERT_TRUE(send("wait", {user_file("a.txt"), user_file("b.txt")}).starts_with("{"));
  // From here on the first file is with the session and stays there, so the checks below look at a
  // sender that is waiting.
  ASSERT_TRUE(twin_->wait_for_hand_overs(1));

  std::unique_lock configuration(settings_write_lock(), std::try_to_lock);
  // The store's read side is taken under the configuration lock: with that one held, waiting for
  // the store below would never end.
  ASSERT_TRUE(configuration.owns_lock());
  // Given back at once, so that the test itself blocks nothing in the steps below.
  configuration.unlock();
  EXPECT_TRUE(automation_->mutex.try_lock());
  automation_->mutex.unlock();
  {
    // The write side is given back at the end of this block, before the report is asked for.
    auto write = write_storage_state(*storage_);  // the store's read side is not held either
    EXPECT_TRUE(write.ok());
  }
  // A report is answered meanwhile.
  EXPECT_EQ(json::to_compact(*report_json("get_transfer", "wait").get("status")), "\"transferring\"");
}

TEST_F(FileToolsFixture, CancelWhileAFileIsHandedOverStartsNoLaterFile) {
  twin_->hold_hand_overs();
  ASSERT_TRUE(send("cut", {user_file("a.txt"), user_file("b.txt"), user_file("c.txt")}).starts_with("{"));
  ASSERT_TRUE(twin_->wait_for_hand_overs(1));

  const json::Value cancelled = report_json("cancel_transfer", "cut");
  EXPECT_EQ(json::to_compact(*cancelled.get("status")), "\"cancelled\"");
  // The session is asked to cancel all three ids, also the two whose files it was never handed.
  EXPECT_EQ(twin_->cancel_calls(), (std::vector<std::string>{"ai-cut-0", "ai-cut-1", "ai-cut-2"}));

  twin_->release_hand_overs();
  wait_senders();
  // The file already with the session is not called back; the sender sees the flag after it and
  // starts no other.
  EXPECT_EQ(handed_ids(), (std::vector<std::string>{"ai-cut-0"}));
  // Files left out because of a cancel are not failures, so no error is stored for them.
  EXPECT_TRUE(batch_errors("cut").empty());
  EXPECT_FALSE(batch_of("cut")->active());
  const json::Value later = report_json("get_transfer", "cut");
  EXPECT_EQ(json::to_compact(*later.get("status")), "\"cancelled\"");
  const json::Array& files = later.get("files")->as_array();
  // The file that was under way did complete. The status is still "cancelled", because the other
  // two have no progress and the word "complete" needs every file.
  EXPECT_EQ(json::to_compact(*files[0].get("progress")->get("phase")), "\"complete\"");
  EXPECT_TRUE(files[1].get("progress")->is_null());
  EXPECT_TRUE(files[2].get("error")->is_null());
}

// A cancel waits on the session; the session may itself be waiting for the store's write side
// (received changes), so neither the automation state nor the store is held meanwhile.
TEST_F(FileToolsFixture, ACancelOnTheNetworkHoldsNeitherTheStateNorTheStore) {
  // The batch is finished first, so no sender is left that could hold a lock; what the checks
  // below see is due to the cancel alone.
  ASSERT_TRUE(send("free", {user_file("a.txt")}).starts_with("{"));
  wait_senders();
  bool state_free = false;
  bool store_free_during_cancel = false;
  std::promise<void> written;
  std::future<void> write_done = written.get_future();
  std::thread writer;
  twin_->on_cancel([&](const std::string&) {
    state_free = automation_->mutex.try_lock();
    if (state_free) automation_->mutex.unlock();
    // The write side is taken on a thread of its own. Waiting for it right here could never end if
    // the cancel still held the read side on this thread.
    writer = std::thread([&] {
      auto write = write_storage_state(*storage_);
      EXPECT_TRUE(write.ok());
      written.set_value();
    });
    // Bounded: with the read side still held here the writer only gets in after the cancel.
    store_free_during_cancel = write_done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  });
  const std::string answer = report("cancel_transfer", "free");
  // The writer uses locals of this test, so it must be done before they go.
  if (writer.joinable()) writer.join();
  // The callback refers to locals of this test as well and is taken off before they end.
  twin_->on_cancel(nullptr);
  // The only file had completed, and that outweighs the cancel.
  EXPECT_TRUE(answer.starts_with(R"({"requestId":"free","status":"complete")")) << answer;
  EXPECT_TRUE(state_free);
  EXPECT_TRUE(store_free_during_cancel);
}

TEST_F(FileToolsFixture, CancelStopsAtTheFirstFailureWithTheFlagLeftSet) {
  twin_->hold_hand_overs();
  ASSERT_TRUE(send("stop", {user_file("a.txt"), user_file("b.txt"), user_file("c.txt")}).starts_with("{"));
  ASSERT_TRUE(twin_->wait_for_hand_overs(1));
  twin_->fail_cancel("ai-stop-1", "SYNC_SESSION_EXPIRED");
  EXPECT_EQ(report("cancel_transfer", "stop"), "error: SYNC_SESSION_EXPIRED");
  // The third id is not asked for once the second has failed.
  EXPECT_EQ(twin_->cancel_calls(), (std::vector<std::string>{"ai-stop-0", "ai-stop-1"}));
  // The flag is already set although the tool answered with an error, so the sender still stops
  // after the file it is on.
  EXPECT_TRUE(batch_of("stop")->cancel->load());

  twin_->release_hand_overs();
  wait_senders();
  EXPECT_EQ(handed_ids(), (std::vector<std::string>{"ai-stop-0"}));
  twin_->fail_progress("ai-stop-0", "SYNC_FILE_NOT_READY");
  // An error met while reading a file's progress also becomes the tool's answer.
  EXPECT_EQ(report("cancel_transfer", "stop"), "error: SYNC_FILE_NOT_READY");
}

// What changes while the first file is with the session decides the others: each later file is
// checked against the settings of its own moment.
TEST_F(FileToolsFixture, SettingsChangedMidBatchFailTheRemainingFiles) {
  // Each row changes one setting and names the text expected for the files that were not yet
  // checked when it was saved.
  const struct {
    const char* name;
    void (*change)(Config&);
    std::string expected;
  } cases[] = {
      {"ai access off", [](Config& c) { c.ai_enabled = false; }, std::string(kFileToolsDenied)},
      {"transfer off", [](Config& c) { c.permissions.transfer = false; }, std::string(kFileToolsDenied)},
      {"folder no longer allowed", [](Config& c) { c.allowed_folders = {"/nonexistent-allowed"}; },
       "AI file access is limited to the folders allowed in Tovaline > AI access"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round needs an id of its own, as the ids of earlier rounds stay recorded.
    const std::string id = "rev-" + std::to_string(round++);
    const Config before = settings_;
    twin_->hold_hand_overs();
    // The twin's calls add up over the rounds, so each waits for one more than before: the first
    // for call 1, the second for call 2.
    const std::size_t handed_before = twin_->transfer_calls().size();
    ASSERT_TRUE(send(id, {user_file(id + "-a"), user_file(id + "-b"), user_file(id + "-c")}).starts_with("{"));
    // The first file has passed its checks once it is here, which is why the change below can no
    // longer stop it.
    ASSERT_TRUE(twin_->wait_for_hand_overs(handed_before + 1));
    c.change(settings_);
    // Changing settings_ alone does nothing; the sender sees the change only after the save.
    save_settings();
    twin_->release_hand_overs();
    wait_senders();
    EXPECT_EQ(twin_->transfer_calls().size(), handed_before + 1);
    // Only positions 1 and 2 carry an error, in the first round ai-rev-0-1 and ai-rev-0-2. The
    // file already handed over has none.
    EXPECT_EQ(batch_errors(id), (std::map<std::string, std::string>{{"ai-" + id + "-1", c.expected},
                                                                    {"ai-" + id + "-2", c.expected}}));
    // The next row starts from the full settings again, so each change is tested by itself.
    settings_ = before;
    save_settings();
  }
}

TEST_F(FileToolsFixture, AFileDeletedAfterQueueingFailsAloneAndTheOthersAreSent) {
  twin_->hold_hand_overs();
  const fs::path b = user_file("b.txt");
  ASSERT_TRUE(send("gone", {user_file("a.txt"), b, user_file("c.txt")}).starts_with("{"));
  ASSERT_TRUE(twin_->wait_for_hand_overs(1));
  // The file passed the check when it was queued and is gone when its turn comes, so this reaches
  // the sender's second check.
  fs::remove(b);
  twin_->release_hand_overs();
  wait_senders();
  // Ids follow the position in the request, so a file that fails leaves a gap and the third keeps
  // its number 2.
  EXPECT_EQ(handed_ids(), (std::vector<std::string>{"ai-gone-0", "ai-gone-2"}));
  EXPECT_EQ(batch_errors("gone"), (std::map<std::string, std::string>{{"ai-gone-1", "File or directory is unavailable"}}));
}

TEST_F(FileToolsFixture, AHandOverFailureIsStoredAndTheNextFileStillGoes) {
  // Set before sending, because a sender may start right away.
  twin_->fail_transfer("ai-net-0", "SYNC_TIMEOUT");
  ASSERT_TRUE(send("net", {user_file("a.txt"), user_file("b.txt")}).starts_with("{"));
  wait_senders();
  EXPECT_EQ(handed_ids(), (std::vector<std::string>{"ai-net-0", "ai-net-1"}));
  const json::Value r = report_json("get_transfer", "net");
  // One failed file makes the whole batch "failed", even though the other was sent; the errors per
  // file tell them apart.
  EXPECT_EQ(json::to_compact(*r.get("status")), "\"failed\"");
  EXPECT_EQ(json::to_compact(*r.get("files")->as_array()[0].get("error")), "\"SYNC_TIMEOUT\"");
  EXPECT_TRUE(r.get("files")->as_array()[1].get("error")->is_null());
}

// A batch started by the in-app assistant keeps the assistant's standing on the sender's thread:
// with outside access off its files are still sent.
TEST_F(FileToolsFixture, ABatchOfTheAssistantIsSentWithOutsideAccessOff) {
  settings_.ai_enabled = false;
  save_settings();
  const fs::path a = user_file("a.txt");
  // The same file is refused without the guard, which shows that the guard alone makes the
  // difference.
  EXPECT_EQ(send("outside", {a}), "error: " + std::string(kFileToolsDenied));
  {
    // The guard ends with this block while the sender works on another thread, so the batch has to
    // carry the standing along with it.
    const AssistantCallGuard inside;
    ASSERT_TRUE(send("inside", {a}).starts_with(R"({"requestId":"inside")"));
  }
  wait_senders();
  EXPECT_EQ(handed_ids(), (std::vector<std::string>{"ai-inside-0"}));
  EXPECT_TRUE(batch_errors("inside").empty());
}

TEST_F(FileToolsFixture, TheStatusWordFollowsItsPrecedence) {
  twin_->set_hand_over_phase("");
  ASSERT_TRUE(send("st", {user_file("a.txt"), user_file("b.txt")}).starts_with("{"));
  wait_senders();
  // Held directly so that the rows can set the cancel flag and the stored errors themselves.
  const std::shared_ptr<FileBatch> batch = batch_of("st");
  ASSERT_NE(batch, nullptr);

  auto progress = [](std::string phase, std::optional<std::string> error = std::nullopt) {
    lan_sync::LanFileTransferProgress p;
    p.phase = std::move(phase);
    p.error = std::move(error);
    return std::optional<lan_sync::LanFileTransferProgress>(p);
  };
  using P = std::optional<lan_sync::LanFileTransferProgress>;
  // The order shown is: every file complete, then cancelled, then failed, and otherwise
  // transferring. For example, one complete and one failed file with the flag set give
  // "cancelled"; the failure counts only without the flag.
  const struct {
    const char* name;
    P first;
    P second;
    bool cancel;
    bool stored_error;
    std::string status;
  } cases[] = {
      {"nothing reported yet", std::nullopt, std::nullopt, false, false, "transferring"},
      {"one still receiving", progress("complete"), progress("receiving"), false, false, "transferring"},
      {"all complete beats cancel and errors", progress("complete"), progress("complete"), true, true, "complete"},
      {"cancel beats failure", progress("complete"), progress("failed", "SYNC_PEER_GONE"), true, false, "cancelled"},
      {"cancel with nothing reported", std::nullopt, std::nullopt, true, false, "cancelled"},
      {"phase error", progress("complete"), progress("error"), false, false, "failed"},
      {"phase failed", progress("failed"), progress("complete"), false, false, "failed"},
      {"error text on a running phase", progress("receiving", "disk full"), progress("complete"), false, false,
       "failed"},
      {"an error stored by the sender", progress("complete"), std::nullopt, false, true, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round sets both progresses, the flag and the errors anew, so no row depends on the one
    // before.
    twin_->set_progress("ai-st-0", c.first);
    twin_->set_progress("ai-st-1", c.second);
    batch->cancel->store(c.cancel);
    {
      // Locked only for this block, as the report below reads the same errors.
      std::lock_guard lock(batch->errors->mutex);
      batch->errors->by_transfer_id.clear();
      if (c.stored_error) batch->errors->by_transfer_id["ai-st-1"] = "SYNC_FILE_UNAVAILABLE";
    }
    const json::Value r = report_json("get_transfer", "st");
    EXPECT_EQ(json::to_compact(*r.get("status")), "\"" + c.status + "\"");
    const json::Value& second = r.get("files")->as_array()[1];
    EXPECT_EQ(second.get("progress")->is_null(), !c.second.has_value());
    // Only an error stored by the sender appears beside the file. An error text from the session
    // stays inside its progress, as in the row with SYNC_PEER_GONE, where this field is null.
    EXPECT_EQ(json::to_compact(*second.get("error")), c.stored_error ? "\"SYNC_FILE_UNAVAILABLE\"" : "null");
  }
  // cancel_transfer itself answers "complete" for a batch whose every file has completed.
  twin_->set_progress("ai-st-0", progress("complete"));
  twin_->set_progress("ai-st-1", progress("complete"));
  EXPECT_EQ(json::to_compact(*report_json("cancel_transfer", "st").get("status")), "\"complete\"");
  // The flag is set even when the answer is "complete".
  EXPECT_TRUE(batch->cancel->load());

  // Errors whose lock is poisoned cannot be trusted: no report is made from them.
  batch->errors->mutex.mark_poisoned();
  EXPECT_EQ(report("get_transfer", "st"), "error: TRANSFER_STATE_UNAVAILABLE");
}

TEST_F(FileToolsFixture, ARepeatedRequestReplaysWithoutASecondBatch) {
  const fs::path a = user_file("a.txt");
  const std::string first = send("again", {a});
  ASSERT_TRUE(first.starts_with("{")) << first;
  wait_senders();
  const std::shared_ptr<FileBatch> batch = batch_of("again");
  // The first answer comes back word for word, still with "queued", although the batch has
  // finished by now.
  EXPECT_EQ(send("again", {a}), first);
  wait_senders();
  EXPECT_EQ(twin_->transfer_calls().size(), 1u);
  // The same object, not an equal one: the replay made no new batch.
  EXPECT_EQ(batch_of("again"), batch);
  // The id is known but the list of paths differs, and so does the fingerprint.
  EXPECT_EQ(send("again", {a, user_file("b.txt")}), "error: requestId was already used with different arguments");

  // The replay checks the batch's files against the settings of now.
  settings_.permissions.transfer = false;
  save_settings();
  // A replay is no way round a grant taken back: the recorded answer is not given out.
  EXPECT_EQ(send("again", {a}), "error: " + std::string(kFileToolsDenied));
}

TEST_F(FileToolsFixture, ReportsRefuseUnknownBatchesAndAnotherConnection) {
  EXPECT_EQ(report("get_transfer", "never"), "error: Unknown file operation in this application session");
  EXPECT_EQ(report("cancel_transfer", "never"), "error: Unknown file operation in this application session");

  ASSERT_TRUE(send("old", {user_file("a.txt")}).starts_with("{"));
  wait_senders();
  // The batch was sent under local-a, so under the new id it can be neither reported nor
  // cancelled.
  twin_->host("local-new", {"peer-b"});
  EXPECT_EQ(report("get_transfer", "old"), "error: Connection changed; the old operation cannot be resumed");
  EXPECT_EQ(report("cancel_transfer", "old"), "error: Connection changed; the old operation cannot be resumed");
  // The refusal comes before the flag is touched.
  EXPECT_FALSE(batch_of("old")->cancel->load());
  twin_->stop();
  // With no session at all the answer is the same as with a different one.
  EXPECT_EQ(report("get_transfer", "old"), "error: Connection changed; the old operation cannot be resumed");

  // The batch's files are judged again before anything is reported.
  twin_->host("local-a", {"peer-b"});
  settings_.allowed_folders = {"/nonexistent-allowed"};
  save_settings();
  EXPECT_EQ(report("get_transfer", "old"), "error: AI file access is limited to the folders allowed in Tovaline > AI access");
  settings_.permissions.transfer = false;
  save_settings();
  EXPECT_EQ(report("get_transfer", "old"), "error: " + std::string(kFileToolsDenied));
  // The grant is checked before the id is looked up: an id never used now gives the denial instead
  // of "Unknown file operation".
  EXPECT_EQ(report("get_transfer", "never"), "error: " + std::string(kFileToolsDenied));
}

TEST_F(FileToolsFixture, RefusedSendsRecordAndSendNothing) {
  const fs::path a = user_file("a.txt");
  std::vector<fs::path> many;
  // The same path 101 times, yet the answer is about the number and not about duplicates, so the
  // count is checked first.
  for (int i = 0; i < 101; ++i) many.push_back(a);
  fs::create_directories(user_ / "linked");
  // The link has another name in another folder, so the two paths match only once links are
  // resolved.
  fs::create_symlink(a, user_ / "linked/alias.txt");
  const fs::path elsewhere = fs::canonical(home_.root.path()) / "elsewhere.txt";
  tova::testing::write_file(elsewhere, "x");
  // This folder is not among the allowed ones either, but the answer names the internal data, so
  // that refusal takes precedence.
  const fs::path internal = fs::canonical(config_.path()) / "notes.txt";
  tova::testing::write_file(internal, "x");

  // Two rows share the id r5. The first is refused and leaves no record, so the second is not
  // taken for a repeat.
  const struct {
    const char* name;
    std::string arguments;
    std::string expected;
  } cases[] = {
      {"no paths", send_arguments("r1", {}), "error: Choose 1 to 100 individual files"},
      {"101 paths", send_arguments("r2", many), "error: Choose 1 to 100 individual files"},
      {"the same file through a link", send_arguments("r3", {a, user_ / "linked/alias.txt"}),
       "error: Duplicate file paths"},
      {"relative path", R"({"requestId":"r4","paths":["a.txt"]})",
       "error: Use an absolute path on the computer running Tovaline"},
      {"outside the allowed folders", send_arguments("r5", {elsewhere}),
       "error: AI file access is limited to the folders allowed in Tovaline > AI access"},
      {"the configuration folder", send_arguments("r5", {internal}),
       "error: Tovaline internal data files are not accessible through MCP"},
      {"a folder", send_arguments("r6", {user_}), "error: SYNC_FILE_NOT_REGULAR"},
  };
  for (const auto& c : cases) EXPECT_EQ(run("send_files", c.arguments), c.expected) << c.name;

  twin_->stop();
  EXPECT_EQ(send("r7", {a}), "error: No active device connection; connect devices in Tovaline first");
  // The session is back, so the next refusal is due to the grant alone.
  twin_->host("local-a", {"peer-b"});
  settings_.permissions.transfer = false;
  save_settings();
  EXPECT_EQ(send("r8", {a}), "error: " + std::string(kFileToolsDenied));

  wait_senders();
  EXPECT_TRUE(twin_->transfer_calls().empty());
  // None of the refused requests took up its id, so each could be sent again once its cause is
  // gone.
  EXPECT_EQ(recorded_requests(), 0u);
}

}  // namespace
}  // namespace tova::automation
