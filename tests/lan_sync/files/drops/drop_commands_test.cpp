// The dropped-file commands: the session check before and after the table work, the append's
// headers and body, the four commands through the dispatcher, and the drops the session's start,
// stop and failure clear.
#include "lan_sync/files/drops/drop_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "core/runtime.h"
#include "lan_sync/files/drops/drop_fixture.h"
#include "lan_sync/hub/hub_status.h"
#include "lan_sync/session/session_fixture.h"
#include "lan_sync/session/session_steps.h"
#include "support/dispatch.h"

namespace tova::lan_sync::drop_testing {
namespace {

namespace fs = std::filesystem;
using tova::testing::read_file;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A session check that answers from a script, one answer per call ("" is a match), then matches.
struct ScriptedSession {
  std::deque<std::string> answers;
  // Counts the checks made, which shows whether a command stopped before its second one.
  int calls = 0;
  // The returned check points back at this object and reads its script at each call, so the object
  // must outlive the command it is passed to.
  DropSessionCheck check() {
    return [this](const std::string& peer) -> Status<> {
      ++calls;
      // Whichever command asks, the check must receive the peer that the caller named.
      EXPECT_EQ(peer, kDropPeer);
      if (answers.empty()) return ok_status();
      std::string answer = answers.front();
      answers.pop_front();
      if (answer.empty()) return ok_status();
      return err(answer);
    };
  }
};

// The offset is passed as text, so that a test can also send forms that are not plain decimal
// numbers.
Headers chunk_headers(const std::string& id, const std::string& offset, const std::string& peer = kDropPeer) {
  return {{"x-drop-id", id}, {"x-drop-peer", peer}, {"x-drop-offset", offset}};
}

// Calls the command functions directly with a scripted session, so a test can end the session
// exactly between the first check and the second.
class DropFlowTest : public DropTest {
 protected:
  std::string append_call(const Headers& headers, const DropChunkBody& body) {
    auto r = run_append_dropped_file(drops_, session_.check(), headers, body);
    return r ? "ok" : r.error();
  }
  ScriptedSession session_;
};

TEST_F(DropFlowTest, ASessionThatEndsDuringBeginTakesTheNewDropWithIt) {
  // The first check passes and the drop is made, then the second one fails. Begin must remove both
  // the table entry and the temporary directory, since the caller never gets an id to discard.
  session_.answers = {"", "SYNC_NOT_RUNNING"};
  EXPECT_EQ(run_begin_dropped_file(drops_, session_.check(), kDropPeer, "a.txt", 3).error(), "SYNC_NOT_RUNNING");
  EXPECT_EQ(session_.calls, 2);
  EXPECT_TRUE(table().pending.empty());
  EXPECT_TRUE(temp_dirs().empty());

  // No session at first: nothing is made and the second check never runs.
  session_ = {};
  session_.answers = {"SYNC_SESSION_EXPIRED"};
  EXPECT_EQ(run_begin_dropped_file(drops_, session_.check(), kDropPeer, "a.txt", 3).error(), "SYNC_SESSION_EXPIRED");
  EXPECT_EQ(session_.calls, 1);
  EXPECT_TRUE(temp_dirs().empty());

  // A refused begin answers its own code without the second check.
  session_ = {};
  // The separator in the name is refused after the first check has passed. Nothing was made, so
  // there is nothing a second check could take back.
  EXPECT_EQ(run_begin_dropped_file(drops_, session_.check(), kDropPeer, "a/b", 3).error(), "SYNC_FILE_INVALID");
  EXPECT_EQ(session_.calls, 1);
}

TEST_F(DropFlowTest, AppendRefusalsAndWhichOfThemEndTheDrop) {
  struct Case {
    std::string label;
    Headers headers;  // with "ID" standing for the drop's id
    DropChunkBody body;
    std::deque<std::string> session;
    std::string code;
    // A drop survives only where the id or the peer is missing, since the request then does not
    // say whose drop it means. Once both are known, the refusals listed here end the drop.
    bool drop_survives;
  };
  const DropChunkBody chunk = drop_bytes("abc");
  // A session list with one code fails the first check. One that starts with "" passes it and
  // fails the check after the write.
  const std::vector<Case> cases = {
      {"no id header", {{"x-drop-peer", kDropPeer}, {"x-drop-offset", "0"}}, chunk, {}, "SYNC_FILE_INVALID", true},
      {"empty peer header", chunk_headers("ID", "0", ""), chunk, {}, "SYNC_FILE_INVALID", true},
      {"no session", chunk_headers("ID", "0"), chunk, {"SYNC_NOT_RUNNING"}, "SYNC_NOT_RUNNING", false},
      {"no offset header", {{"x-drop-id", "ID"}, {"x-drop-peer", kDropPeer}}, chunk, {}, "SYNC_FILE_INVALID", false},
      {"offset not a number", chunk_headers("ID", "0x0"), chunk, {}, "SYNC_FILE_INVALID_OFFSET", false},
      {"body not raw", chunk_headers("ID", "0"), DropChunkBody(err(std::string("expected a raw binary IPC body"))), {},
       "SYNC_FILE_INVALID", false},
      {"empty body", chunk_headers("ID", "0"), DropChunkBody(std::vector<std::uint8_t>{}), {}, "SYNC_FILE_INVALID",
       false},
      {"body over 512 KiB", chunk_headers("ID", "0"), DropChunkBody(std::vector<std::uint8_t>(kMaxDropChunkBytes + 1)),
       {}, "SYNC_FILE_INVALID", false},
      {"session gone during the write", chunk_headers("ID", "0"), chunk, {"", "SYNC_SESSION_EXPIRED"},
       "SYNC_SESSION_EXPIRED", false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh drop of 6 bytes. The 3-byte chunk fits into it, so a refusal cannot
    // come from the declared size.
    const std::string id = begin("a.txt", 6);
    // The table of cases is constant and the id is known only now, so the placeholder is replaced
    // in a copy.
    Headers headers = c.headers;
    for (auto& [name, value] : headers)
      if (value == "ID") value = id;
    session_ = {};
    session_.answers = c.session;
    EXPECT_EQ(append_call(headers, c.body), c.code) << c.label;
    EXPECT_EQ(pending(id), c.drop_survives) << c.label;
    if (c.drop_survives) {
      // A refusal that keeps the drop must not have moved its written count, or the next append at
      // offset 0 would no longer fit.
      EXPECT_EQ(table().pending.at(id).written, 0u) << c.label;
      // Removes the surviving drop by hand, so that the table is empty after every case and the
      // next one starts clean.
      ASSERT_TRUE(discard_owned_drop(drops_, kDropPeer, id));
    }
    EXPECT_TRUE(table().pending.empty()) << c.label;
  }
}

TEST_F(DropFlowTest, AFullChunkIsTakenAndThePlusFormOfTheOffsetReadsAsDecimal) {
  // One byte more than a full chunk, which makes a second append at 524288 necessary and shows
  // that a chunk of exactly the maximum size is taken.
  const std::string id = begin("big.bin", kMaxDropChunkBytes + 1);
  EXPECT_EQ(append_call(chunk_headers(id, "0"), DropChunkBody(std::vector<std::uint8_t>(kMaxDropChunkBytes, 7))), "ok");
  EXPECT_EQ(append_call(chunk_headers(id, "+524288"), DropChunkBody(drop_bytes("z"))), "ok");
  // Two appends with two checks each, one before the write and one after it.
  EXPECT_EQ(session_.calls, 4);
  EXPECT_EQ(fs::file_size(path_of(id)), kMaxDropChunkBytes + 1);
}

TEST_F(DropFlowTest, FinishChecksTheSessionOnBothSides) {
  std::string id = begin("a.txt", 1);
  ASSERT_EQ(append(id, 0, "x"), "ok");
  // The single byte is already there, so the drop is complete and nothing but the session can make
  // finish fail.
  session_.answers = {"SYNC_NOT_RUNNING"};
  EXPECT_EQ(run_finish_dropped_file(drops_, session_.check(), kDropPeer, id).error(), "SYNC_NOT_RUNNING");
  EXPECT_FALSE(pending(id));

  id = begin("a.txt", 1);
  ASSERT_EQ(append(id, 0, "x"), "ok");
  session_ = {};
  // The session ends between the two checks. The drop goes all the same, although its file was
  // complete.
  session_.answers = {"", "SYNC_SESSION_EXPIRED"};
  EXPECT_EQ(run_finish_dropped_file(drops_, session_.check(), kDropPeer, id).error(), "SYNC_SESSION_EXPIRED");
  EXPECT_FALSE(pending(id));

  id = begin("a.txt", 1);
  ASSERT_EQ(append(id, 0, "x"), "ok");
  session_ = {};
  // With both checks passing, finish answers the path of the drop's file as text.
  EXPECT_EQ(run_finish_dropped_file(drops_, session_.check(), kDropPeer, id).value(), path_of(id).string());
  // Discard needs no session.
  EXPECT_TRUE(run_discard_dropped_file(drops_, kDropPeer, id));
  EXPECT_TRUE(table().pending.empty());
}

// The commands as the UI calls them, against a LAN state with a running session.
class DropCommandsTest : public session_testing::LanSessionTest {
 protected:
  void SetUp() override {
    LanSessionTest::SetUp();
    commands_.states.manage<LanSyncState>(lan_);
    commands_.states.manage<DropFileState>(drops_);
    register_lan_drop_commands(commands_.registry);
  }
  void TearDown() override {
    commands_.runtime.shutdown();
    drops_.reset();
    session_steps_->on_discard_session_drops = nullptr;
    LanSessionTest::TearDown();
  }

  std::string call(const std::string& name, CallBody body, Headers headers = {}) {
    return commands_.call(name, std::move(body), std::move(headers));
  }
  // rest is the inside of a JSON object without braces, such as "id":"x", and is joined with the
  // peer argument.
  std::string call_json(const std::string& name, const std::string& rest,
                        const std::string& peer = session_testing::kLocalPeer) {
    return commands_.call_json(name, peer, rest);
  }

  // Declared before cache_env_, whose initialiser reads this path. Members are destroyed in
  // reverse order, so the directory outlives the variable that points into it.
  tova::testing::ScratchDir cache_dir_;
  ::tova::testing::ScopedEnvVar cache_env_{"XDG_CACHE_HOME", (cache_dir_.path() / "cache").string()};
  std::shared_ptr<DropFileState> drops_ = std::make_shared<DropFileState>();
  DropCommandCaller commands_;
};

TEST_F(DropCommandsTest, TheSessionCheckWantsARunningSessionOfThisPeer) {
  EXPECT_EQ(check_lan_drop_session(*lan_, session_testing::kLocalPeer).error(), "SYNC_NOT_RUNNING");
  run_session(kLanStateConnected);
  EXPECT_TRUE(check_lan_drop_session(*lan_, session_testing::kLocalPeer));
  // The session is running but belongs to another peer, which is reported as an expired session
  // and not as a missing one.
  EXPECT_EQ(check_lan_drop_session(*lan_, session_testing::kHostPeer).error(), "SYNC_SESSION_EXPIRED");
  {
    // The inner block releases the status lock before the next check is made.
    PoisonLock lock(lan_->status->mutex);
    // A running session without a local peer id matches nobody, so even the right peer is refused
    // as expired.
    lan_->status->status.local_peer_id.reset();
  }
  EXPECT_EQ(check_lan_drop_session(*lan_, session_testing::kLocalPeer).error(), "SYNC_SESSION_EXPIRED");
  {
    PoisonLock lock(lan_->status->mutex);
    lan_->status->status.state = "error";
    // The peer is put back so that the state alone can cause the refusal, which now reads as not
    // running.
    lan_->status->status.local_peer_id = session_testing::kLocalPeer;
  }
  EXPECT_EQ(check_lan_drop_session(*lan_, session_testing::kLocalPeer).error(), "SYNC_NOT_RUNNING");
}

TEST_F(DropCommandsTest, AFileStreamedThroughTheFourCommands) {
  EXPECT_EQ(call_json("begin_lan_dropped_file", R"("name":"a.txt","size":5)"), "error: SYNC_NOT_RUNNING");
  // There is still no session here, yet the answer is about the missing size: the arguments are
  // read before the session is checked.
  EXPECT_EQ(call_json("begin_lan_dropped_file", R"("name":"a.txt")"),
            "error: invalid args `size` for command `begin_lan_dropped_file`: command begin_lan_dropped_file "
            "missing required key size");
  run_session();

  const std::string begun = call_json("begin_lan_dropped_file", R"("name":"a.txt","size":5)");
  ASSERT_TRUE(begun.starts_with("ok: {\"id\":\"")) << begun;
  // The prefix tested above is 11 characters long, and the id is the 32 characters after it.
  const std::string id = begun.substr(11, 32);
  const Headers first = {{"x-drop-id", id}, {"x-drop-peer", session_testing::kLocalPeer}, {"x-drop-offset", "0"}};
  EXPECT_EQ(call("append_lan_dropped_file", CallBody(Bytes{'h', 'e', 'l'}), first), "ok: null");
  // The UI may send the chunk as a JSON array of byte values.
  const Headers second = {{"X-Drop-Id", id}, {"X-Drop-Peer", session_testing::kLocalPeer}, {"X-Drop-Offset", "3"}};
  EXPECT_EQ(call("append_lan_dropped_file", CallBody(json::parse("[108,111]").value()), second), "ok: null");

  const std::string finished = call_json("finish_lan_dropped_file", R"("id":")" + id + "\"");
  ASSERT_TRUE(finished.starts_with("ok: \"")) << finished;
  // Cuts the five characters in front of the path and the closing quote, six in all.
  const fs::path path = finished.substr(5, finished.size() - 6);
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.filename(), "a.txt");
  EXPECT_EQ(read_file(path), "hello");

  // Another peer cannot discard the drop, and the file must still be there afterwards.
  EXPECT_EQ(call_json("discard_lan_dropped_file", R"("id":")" + id + "\"", "someone-else"),
            "error: SYNC_SESSION_EXPIRED");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(call_json("discard_lan_dropped_file", R"("id":")" + id + "\""), "ok: null");
  EXPECT_FALSE(fs::exists(path));
  // The drop is already gone, and discarding it again still succeeds, so a caller may repeat the
  // command.
  EXPECT_EQ(call_json("discard_lan_dropped_file", R"("id":")" + id + "\""), "ok: null");
}

TEST_F(DropCommandsTest, TheSessionStartStopAndFailureClearTheRightDrops) {
  // The application's steps work on the process's own drop state.
  auto drops = process_drop_file_state();
  auto begin_in_process = [&](const std::string& peer) {
    auto id = begin_pending_drop(*drops, peer, "a.txt", 1);
    EXPECT_TRUE(id) << (id ? "" : id.error());
  };
  begin_in_process(session_testing::kLocalPeer);
  begin_in_process(session_testing::kHostPeer);
  // Called without a failed session, this step clears the drops of both peers.
  lan_session_steps(nullptr)->clear_pending_dropped_files();
  EXPECT_TRUE(drops->table->pending.empty());

  // A session its own threads failed: only its local peer's drops go, once it is out of the slot.
  auto running = run_session();
  const std::uint64_t number = running->shared()->session_number;
  begin_in_process(session_testing::kLocalPeer);
  begin_in_process(session_testing::kHostPeer);
  // A late report about an earlier session must change nothing, so both drops are still there
  // after it.
  take_down_failed_session(lan_, number - 1);  // a session that is no longer the current one
  EXPECT_EQ(drops->table->pending.size(), 2u);
  take_down_failed_session(lan_, number);
  ASSERT_EQ(drops->table->pending.size(), 1u);
  // The drop that is left belongs to the other peer, which the failed session did not own.
  EXPECT_EQ(drops->table->pending.begin()->second.peer_id, session_testing::kHostPeer);

  lan_session_steps(nullptr)->clear_pending_dropped_files();
  EXPECT_TRUE(drops->table->pending.empty());
  // The temporary directory is given up together with the last drops, which also leaves the shared
  // state empty.
  EXPECT_FALSE(drops->table->temp_dir);
}

}  // namespace
}  // namespace tova::lan_sync::drop_testing
