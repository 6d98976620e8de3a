/*
 * Checks the handle of a running session: it forwards settings to the session loop, and on a stop
 * it sets the flags, runs the stop steps and joins the threads. The test holds the receiving end
 * of the channel and so plays the loop itself.
 */
#include "lan_sync/session/session_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lan_sync/codes.h"

namespace tova::lan_sync {
namespace {

using Reply = diag::OneShot<Status<>>;

struct RunnerFixture {
  std::shared_ptr<LanSessionShared> shared = std::make_shared<LanSessionShared>(next_lan_session_number());
  // Shared with the session's threads, which poll it to learn that they should end.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  SessionCommandChannel channel = make_session_command_channel();
};

TEST(RunningLanSessionTest, SettingsReachTheLoopAsASessionCommand) {
  RunnerFixture f;
  RunningLanSession session(f.shared, f.stop, f.channel.sender);
  auto [reply, answer] = Reply::make();
  ScopePatch patch;
  patch.images = false;
  ASSERT_TRUE(session.send_settings(SessionSettingsCommand{patch, 10u, std::move(reply)}));
  auto command = wait_session_command(f.channel.receiver);
  ASSERT_TRUE(command);
  // Interval and scope travel together in one command, which still counts as settings and not as a
  // request.
  EXPECT_FALSE(command->is_request_command());
  EXPECT_EQ(command->interval, 10u);
  ASSERT_TRUE(command->scope_change);
  EXPECT_EQ(command->scope_change->images, false);
  // The reply handed in with the settings has moved into the command, so answering here reaches
  // the original caller.
  command->answer(ok_status());
  std::optional<Status<>> value;
  EXPECT_EQ(answer.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5), value), Reply::Wait::Received);
}

// The threads end just when the stop flag is set, so a join before setting it would hang. A count
// of 3 right after the call proves that it waited for all of them.
TEST(RunningLanSessionTest, StopSetsBothFlagsRunsStepsAndJoinsEveryThread) {
  RunnerFixture f;
  std::atomic<int> ended{0};
  std::atomic<bool> step_ran{false};
  {
    RunningLanSession session(f.shared, f.stop, f.channel.sender);
    for (int i = 0; i < 3; ++i)
      session.add_thread(std::thread([stop = f.stop, &ended] {
        while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ended;
      }));
    session.add_stop_step([&] { step_ran = true; });
    EXPECT_FALSE(session.stop_requested());
    session.stop_and_join();
    EXPECT_EQ(ended.load(), 3);
    EXPECT_TRUE(step_ran.load());
    EXPECT_TRUE(session.stop_requested());
    EXPECT_TRUE(f.shared->stopping.load());
    // The receiver in the fixture is still alive, so this refusal comes from the stop and not from
    // a closed channel.
    const Status<> refused = session.send_settings(SessionSettingsCommand{std::nullopt, 5u, {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kSyncNotRunning);
    session.stop_and_join();  // a second stop has nothing left to join
  }
}

// A thread can't join itself, so stop_and_join has to return even when its caller is one of the
// threads it would join.
TEST(RunningLanSessionTest, AThreadThatStopsItsOwnSessionDoesNotDeadlock) {
  RunnerFixture f;
  auto session = std::make_shared<RunningLanSession>(f.shared, f.stop, f.channel.sender);
  std::atomic<bool> done{false};
  // Holds the thread back until add_thread has returned, so the session already knows the thread
  // when it asks for the stop.
  std::atomic<bool> go{false};
  session->add_thread(std::thread([session, &done, &go] {
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    session->stop_and_join();
    done = true;
  }));
  go = true;
  // Polls at most 5000 times with a pause of 1 ms, so a deadlock shows as a failed check.
  for (int i = 0; i < 5000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace tova::lan_sync
