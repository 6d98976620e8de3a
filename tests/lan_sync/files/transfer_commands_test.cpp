// The device-transfer commands as the UI calls them: argument decoding (the record reference in
// its object and array forms), the checks every send runs before the file-transfer layer is
// asked (request id, session, local peer id, targets), the hand-over and its answers, and the
// progress command's JSON.
#include "lan_sync/commands.h"
#include "lan_sync/files/transfer_commands.h"

#include <gtest/gtest.h>

#include <functional>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/managed_state.h"
#include "core/runtime.h"
#include "lan_sync/codes.h"
#include "lan_sync/files/device_transfer_jobs.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/session/session_fixture.h"
#include "lan_sync/session/session_handle.h"
#include "lan_sync/status/lan_status.h"
#include "support/dispatch.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

// The fixture uses this id twice: run_session shows it in the status and send_record sends it as
// localPeerId, so the two match unless a case changes one of them. Its letters are all lowercase,
// which the "peer id in other case" row relies on.
constexpr const char* kTransferLocalPeer = "aaaabbbbccccddddeeeeffff00001111";

using session_testing::FakeSessionHandle;

// One call the file-transfer layer received.
struct HandedTransfer {
  std::string local_peer_id;
  // Holds a TransferRecord when transfer_lan_record made the call and a plain string, the path,
  // when transfer_lan_path did. The cases read it with std::get of the type they expect, so an
  // item of the wrong kind throws and fails the case.
  DeviceTransferItem item;
  std::vector<std::string> targets;
  std::string request_id;
};

// Each case sends JSON through a real Dispatcher to the registered commands. Behind them stands
// JobsTwin instead of a real job table, so a case controls both ends: the session and status in
// lan_, and the job's answer through the hook members.
class TransferCommandsTest : public ::testing::Test {
 protected:
  // The job table's two steps as a case sets them; one not set refuses.
  struct JobsTwin final : DeviceTransferJobs {
    std::function<Status<>(const std::shared_ptr<LanSyncState>&, const std::string&, const DeviceTransferItem&,
                           const std::vector<std::string>&, const std::string&)>
        on_run;
    std::function<Result<std::optional<LanFileTransferProgress>>(const std::shared_ptr<LanSyncState>&,
                                                                 const std::string&, const std::string&)>
        on_progress;
    Status<> run(const std::shared_ptr<LanSyncState>& lan, const std::string& peer, const DeviceTransferItem& item,
                 const std::vector<std::string>& targets, const std::string& request_id) const override {
      // Calling an empty std::function would throw, and that could pass for a failure of the job
      // itself. A refusal with a text that is no SYNC_ code shows at once that the case set no
      // hook.
      if (!on_run) return err(std::string("no job in this case"));
      return on_run(lan, peer, item, targets, request_id);
    }
    Result<std::optional<LanFileTransferProgress>> progress(const std::shared_ptr<LanSyncState>& lan,
                                                            const std::string& peer,
                                                            const std::string& request_id) const override {
      // SetUp leaves on_progress empty, so this text shows up whenever a progress call reaches the
      // table in a case that did not mean it to.
      if (!on_progress) return err(std::string("no job table in this case"));
      return on_progress(lan, peer, request_id);
    }
  };
  // The commands get this same object in SetUp. A case can therefore set or replace a hook after
  // registration and the next call uses it.
  std::shared_ptr<JobsTwin> jobs_ = std::make_shared<JobsTwin>();

  void SetUp() override {
    lan_ = new_lan_sync_state(config_.path(), "Desk", test_session_steps());
    // The fixture keeps its own pointer to the state it hands over. What a case changes through
    // lan_ is what the commands see, and the hook below checks that it is the same object.
    states_.manage<LanSyncState>(lan_);
    register_lan_transfer_commands(registry_, jobs_);
    jobs_->on_run = [this](const std::shared_ptr<LanSyncState>& lan, const std::string& peer,
                                        const DeviceTransferItem& item, const std::vector<std::string>& targets,
                                        const std::string& request_id) -> Status<> {
      EXPECT_EQ(lan, lan_);
      // The session slot is free while the job runs.
      slot_free_during_hook_ = lan->session->mutex.try_lock();
      // try_lock does not wait, so a command that still held the slot would leave the flag false
      // instead of hanging the test. Only a lock that was really taken is given back.
      if (slot_free_during_hook_) lan->session->mutex.unlock();
      // Recorded before the hook throws or refuses, so handed_ counts every call that reached the
      // job, failed ones included. The arguments are references and are copied here because the
      // cases read them after the call has ended.
      handed_.push_back({peer, item, targets, request_id});
      // Comes before the chosen answer: with both set, the exception wins.
      if (hook_throws_) throw std::runtime_error("job failed");
      if (hook_answer_) return err(*hook_answer_);
      return ok_status();
    };
  }
  void TearDown() override {
    // Members are destroyed in reverse order of declaration, so handed_ and the hook settings
    // would go before runtime_. Shutting down here puts the end of the runtime ahead of all of
    // them.
    runtime_.shutdown();
  }

  // A running session whose status shows `peer` as the local peer id (none: no id shown).
  std::shared_ptr<FakeSessionHandle> run_session(std::optional<std::string> peer = kTransferLocalPeer) {
    auto session = std::make_shared<FakeSessionHandle>();
    lan_->session->handle = session;
    // Written on every call, also with no value, so a second run_session replaces the id an
    // earlier one left. ProgressAnswers uses this to go from a foreign id back to the matching
    // one.
    lan_->status->status.local_peer_id = std::move(peer);
    return session;
  }

  // "ok: " + the answer's compact JSON, or "error: " + its text.
  std::string call(const std::string& name, const std::string& args) {
    auto body = json::parse(args);
    EXPECT_TRUE(body) << args;
    // A new dispatcher for each call works on the fixture's registry and states, so whatever a
    // case changes between two calls is in force for the second.
    Dispatcher dispatcher(registry_, states_, runtime_);
    auto r = tova::testing::call_and_wait(dispatcher, name, CallBody(std::move(body).value()));
    // The prefix keeps the two outcomes apart even if an answer's text should look like an error
    // code.
    return r ? "ok: " + json::to_compact(r.value()) : "error: " + r.error().text();
  }
  // The record and the targets go in as raw JSON, so a case can pass a wrong shape such as a bare
  // string for the targets. The request id is placed between quotes and must need no JSON
  // escaping.
  std::string send_record(const std::string& record, const std::string& targets = R"(["peer-b"])",
                          const std::string& request_id = "req-1") {
    return call("transfer_lan_record", R"({"localPeerId":")" + std::string(kTransferLocalPeer) +
                                           R"(","record":)" + record + R"(,"targets":)" + targets +
                                           R"(,"requestId":")" + request_id + "\"}");
  }
  std::string send_path(const std::string& peer, const std::string& targets, const std::string& request_id) {
    return call("transfer_lan_path", R"({"localPeerId":")" + peer + R"(","path":"/home/u/a.txt","targets":)" +
                                         targets + R"(,"requestId":")" + request_id + "\"}");
  }

  tova::testing::ScratchDir config_;
  std::shared_ptr<LanSyncState> lan_;
  StateRegistry states_;
  CommandRegistry registry_;
  Runtime runtime_{2};
  std::vector<HandedTransfer> handed_;
  // The error text the job answers with; while it is empty the job succeeds.
  std::optional<std::string> hook_answer_;
  bool hook_throws_ = false;
  // Starts false and is set only inside the hook, so a true value also proves that the hook ran.
  bool slot_free_during_hook_ = false;
};

TEST_F(TransferCommandsTest, RecordReferenceFormsDecodeAlike) {
  run_session();
  TransferGroup group{"g-1", "src-9", "Trip", 2, 5, 1700000000000};
  // Object keys may come in any order, while the array form goes by position: kind, id, group, and
  // within the group id, sourceId, name, position, count, createdAtMs. A missing group and a null
  // one both decode to no group. The last row leaves out the sixth group element, which gives a
  // group without a creation time.
  const std::vector<std::pair<std::string, TransferRecord>> cases = {
      {R"({"kind":"ocr","id":"r1"})", {TransferRecordKind::Ocr, "r1", std::nullopt}},
      {R"(["ocr","r1"])", {TransferRecordKind::Ocr, "r1", std::nullopt}},
      {R"({"id":"p1","kind":"paste","group":null})", {TransferRecordKind::Paste, "p1", std::nullopt}},
      {R"(["path","f1",null])", {TransferRecordKind::Path, "f1", std::nullopt}},
      {R"({"kind":"path","id":"f1","group":{"id":"g-1","sourceId":"src-9","name":"Trip","position":2,"count":5,"createdAtMs":1700000000000}})",
       {TransferRecordKind::Path, "f1", group}},
      {R"(["path","f1",["g-1","src-9","Trip",2,5,1700000000000]])", {TransferRecordKind::Path, "f1", group}},
      {R"(["path","f1",["g-1","src-9","Trip",2,5]])",
       {TransferRecordKind::Path, "f1", TransferGroup{"g-1", "src-9", "Trip", 2, 5, std::nullopt}}},
  };
  for (const auto& [text, expected] : cases) {
    // Emptied for every row so that the size check counts this row's call alone. That check is an
    // ASSERT because the lines after it index the first element.
    handed_.clear();
    EXPECT_EQ(send_record(text), "ok: null") << text;
    ASSERT_EQ(handed_.size(), 1u) << text;
    EXPECT_EQ(std::get<TransferRecord>(handed_[0].item), expected) << text;
    EXPECT_EQ(handed_[0].local_peer_id, kTransferLocalPeer);
    EXPECT_EQ(handed_[0].targets, std::vector<std::string>{"peer-b"});
    EXPECT_EQ(handed_[0].request_id, "req-1");
  }
}

// The record rows cover unknown, missing and repeated keys, kinds that are unknown or in the wrong
// case, wrong types, and arrays that are too short or too long. The group rows do the same one
// level down: a negative position, a fractional time, four elements where five or six are taken,
// and an unknown key. The repeated "id" is valid enough for the parser, so its refusal comes from
// the decoding.
TEST_F(TransferCommandsTest, UndecodableArgumentsStopBeforeAnyCheck) {
  // No session runs: an argument error still comes first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"ocr","id":"r1","extra":1})", "record"},
      {R"({"kind":"path_ref","id":"r1"})", "record"},
      {R"({"kind":"OCR","id":"r1"})", "record"},
      {R"({"kind":"ocr"})", "record"},
      {R"({"id":"r1"})", "record"},
      {R"({"kind":"ocr","id":7})", "record"},
      {R"({"kind":"ocr","id":"r1","id":"r2"})", "record"},
      {R"(["ocr"])", "record"},
      {R"(["ocr","r1",null,null])", "record"},
      {R"("ocr")", "record"},
      {R"({"kind":"path","id":"f","group":{"id":"g","sourceId":"s","name":"n","position":-1,"count":2}})", "record"},
      {R"({"kind":"path","id":"f","group":{"id":"g","sourceId":"s","name":"n","position":0,"count":2,"createdAtMs":1.5}})", "record"},
      {R"({"kind":"path","id":"f","group":["g","s","n",0]})", "record"},
      {R"({"kind":"path","id":"f","group":{"id":"g","sourceId":"s","name":"n","position":0,"count":2,"more":1}})", "record"},
  };
  for (const auto& [record, key] : cases) {
    const std::string answer = send_record(record);
    // rfind with position 0 can match only at the very start, so this is a prefix test: 0 on a
    // match, npos otherwise. The wording after the command name is left open.
    EXPECT_EQ(answer.rfind("error: invalid args `" + key + "` for command `transfer_lan_record`", 0), 0u)
        << record << " -> " << answer;
  }
  // First a string where a list belongs, then a list with a number in it; both are reported under
  // the argument as a whole.
  EXPECT_EQ(send_record(R"(["ocr","r1"])", R"("peer-b")").rfind("error: invalid args `targets`", 0), 0u);
  EXPECT_EQ(send_record(R"(["ocr","r1"])", R"(["peer-b",3])").rfind("error: invalid args `targets`", 0), 0u);
  EXPECT_EQ(call("transfer_lan_path", R"({"localPeerId":"x","targets":["b"],"requestId":"r"})").rfind("error: invalid args `path`", 0), 0u);
  EXPECT_EQ(call("transfer_lan_path", R"({"localPeerId":"x","path":"/a","targets":["b"]})").rfind("error: invalid args `requestId`", 0), 0u);
  EXPECT_EQ(call("transfer_lan_path", R"({"localPeerId":1,"path":"/a","targets":["b"],"requestId":"r"})").rfind("error: invalid args `localPeerId`", 0), 0u);
  // The hook would have accepted any of these, so an empty list means that none got as far as the
  // job.
  EXPECT_TRUE(handed_.empty());
}

TEST_F(TransferCommandsTest, ChecksBeforeTheHandOverInOrder) {
  const std::string peer = kTransferLocalPeer;
  const std::string targets = R"(["peer-b"])";
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string peer, targets, request_id, expected;
  };
  // The first row breaks two rules at once, and its answer shows that the request id is checked
  // before the session. A handle whose stop flag is set counts as no session. In the last row
  // "peer-b" is a fine target, yet the list is refused because this device is in it too. The
  // non-ASCII id is valid UTF-8, so it passes the JSON parser and is refused by the id check.
  const std::vector<Case> cases = {
      {"empty request id, no session", [] {}, peer, targets, "", "SYNC_INVALID_DATA"},
      {"65 characters", [this] { run_session(); }, peer, targets, std::string(65, 'a'), "SYNC_INVALID_DATA"},
      {"underscore", [this] { run_session(); }, peer, targets, "a_b", "SYNC_INVALID_DATA"},
      {"space", [this] { run_session(); }, peer, targets, "a b", "SYNC_INVALID_DATA"},
      {"non-ASCII", [this] { run_session(); }, peer, targets, "r\xC3\xA9q", "SYNC_INVALID_DATA"},
      {"no session", [] {}, peer, targets, "req", "SYNC_NOT_RUNNING"},
      {"session stopping", [this] { run_session()->set_stop_flag(); }, peer, targets, "req", "SYNC_NOT_RUNNING"},
      {"status without peer id", [this] { run_session(std::nullopt); }, peer, targets, "req", "SYNC_SESSION_EXPIRED"},
      {"other peer id", [this] { run_session("ffff0000"); }, peer, targets, "req", "SYNC_SESSION_EXPIRED"},
      {"peer id in other case", [this] { run_session(); }, "AAAABBBBCCCCDDDDEEEEFFFF00001111", targets, "req",
       "SYNC_SESSION_EXPIRED"},
      {"no targets", [this] { run_session(); }, peer, "[]", "req", "SYNC_TRANSFER_INVALID_TARGET"},
      {"targets name this device", [this] { run_session(); }, peer, R"(["peer-b",")" + peer + "\"]", "req",
       "SYNC_TRANSFER_INVALID_TARGET"},
  };
  for (const auto& c : cases) {
    // Takes away the session of the row before, so rows with an empty arrange step really have
    // none. The status keeps its old peer id, which leaves the missing handle as the only reason
    // for SYNC_NOT_RUNNING.
    lan_->session->handle.reset();
    c.arrange();
    EXPECT_EQ(send_path(c.peer, c.targets, c.request_id), "error: " + c.expected) << c.what;
  }
  EXPECT_TRUE(handed_.empty());

  lan_->session->handle.reset();
  run_session();
  // 5 + 59 = 64 characters, the longest id accepted; the row with 65 was refused. The first five
  // bring in an uppercase letter, a lowercase one, digits and the hyphen.
  const std::string longest = "Az09-" + std::string(59, 'q');
  EXPECT_EQ(send_path(peer, targets, longest), "ok: null");
  ASSERT_EQ(handed_.size(), 1u);
  EXPECT_EQ(std::get<std::string>(handed_[0].item), "/home/u/a.txt");
  EXPECT_EQ(handed_[0].request_id, longest);
  EXPECT_TRUE(slot_free_during_hook_);
}

TEST_F(TransferCommandsTest, PoisonedSessionSlotIsUnavailable) {
  run_session();
  // The session and the peer id are in order, so the poisoned mutex is the only cause of the
  // refusals below, for a send and for a progress question alike.
  lan_->session->mutex.mark_poisoned();
  EXPECT_EQ(send_path(kTransferLocalPeer, R"(["peer-b"])", "req"), "error: SYNC_STATE_UNAVAILABLE");
  EXPECT_EQ(call("get_lan_file_transfer_progress", R"({"localPeerId":")" + std::string(kTransferLocalPeer) +
                                                       R"(","requestId":"req"})"),
            "error: SYNC_STATE_UNAVAILABLE");
  EXPECT_TRUE(handed_.empty());
}

TEST_F(TransferCommandsTest, TheJobsAnswerIsTheCommandsAnswer) {
  run_session();
  hook_answer_ = "SYNC_TRANSFER_BUSY";
  EXPECT_EQ(send_path(kTransferLocalPeer, R"(["peer-b"])", "req"), "error: SYNC_TRANSFER_BUSY");
  // Cleared so that the exception is the only failure left for the next call.
  hook_answer_.reset();
  hook_throws_ = true;
  // The exception does not escape the command, and its own text "job failed" is replaced by a
  // fixed code.
  EXPECT_EQ(send_record(R"(["paste","p1"])"), "error: SYNC_TASK_FAILED");
  hook_throws_ = false;
}

TEST_F(TransferCommandsTest, ProgressAnswers) {
  const std::string args = R"({"localPeerId":")" + std::string(kTransferLocalPeer) + R"(","requestId":"any_id"})";
  // No on_progress is set yet. Had the command asked the table here or in the next call, the
  // answer would be the twin's "no job table in this case", so both refusals come before the table
  // is reached.
  EXPECT_EQ(call("get_lan_file_transfer_progress", args), "error: SYNC_NOT_RUNNING");
  run_session("someone-else");
  EXPECT_EQ(call("get_lan_file_transfer_progress", args), "error: SYNC_SESSION_EXPIRED");
  run_session();

  std::vector<std::string> asked;
  std::optional<LanFileTransferProgress> progress;
  // Captures the locals by reference: filling `progress` further down changes the next answer
  // without a new hook. The hook may run only while this test body does.
  jobs_->on_progress = [&](const std::shared_ptr<LanSyncState>&, const std::string& peer,
                                          const std::string& request_id)
                                          -> Result<std::optional<LanFileTransferProgress>> {
    asked.push_back(peer + " " + request_id);
    return progress;
  };
  // The request id is not checked here: the job table is asked and has none.
  EXPECT_EQ(call("get_lan_file_transfer_progress", args), "ok: null");
  // The underscore in "any_id" would make a send fail with SYNC_INVALID_DATA, as "a_b" does above.
  // Here it reaches the table unchanged, and with a single question asked.
  EXPECT_EQ(asked, std::vector<std::string>{std::string(kTransferLocalPeer) + " any_id"});

  // `paused` and `error` are not set, so the JSON below also shows their defaults, false and null.
  LanFileTransferProgress p;
  p.phase = "receiving";
  p.name = "a.txt";
  p.size = 10;
  p.prepared_bytes = 10;
  p.uploaded_bytes = 4;
  p.upload_required = true;
  p.receipts = {{"peer-b", 4, false, std::nullopt}, {"peer-c", 0, false, "SYNC_TRANSFER_TARGET_LEFT"}};
  progress = p;
  // Compared as text, so the key names, their order and the explicit nulls are all fixed by this.
  // A receipt without an error still carries the key.
  EXPECT_EQ(call("get_lan_file_transfer_progress", args),
            R"(ok: {"phase":"receiving","name":"a.txt","size":10,"preparedBytes":10,"uploadedBytes":4,)"
            R"("uploadRequired":true,"receipts":[{"peerId":"peer-b","bytes":4,"complete":false,"error":null},)"
            R"({"peerId":"peer-c","bytes":0,"complete":false,"error":"SYNC_TRANSFER_TARGET_LEFT"}],)"
            R"("paused":false,"error":null})");
  // The peer id "x" does not match either, but the missing argument is reported first.
  EXPECT_EQ(call("get_lan_file_transfer_progress", R"({"localPeerId":"x"})").rfind("error: invalid args `requestId`", 0), 0u);
}

}  // namespace
}  // namespace tova::lan_sync
