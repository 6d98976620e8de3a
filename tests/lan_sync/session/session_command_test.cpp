/*
 * Checks the channel that carries commands from any number of senders to the one receiver of a
 * running session. A command may hold the sending half of a one-shot reply, through which the
 * receiving side answers once. The tests cover order, waiting with a time limit, what each side
 * sees when the other is gone, and how commands are told apart.
 */
#include "lan_sync/session/session_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lan_sync/codes.h"

namespace tova::lan_sync {
namespace {

using Reply = diag::OneShot<Status<>>;

// The interval doubles as a marker by which a test recognises the command on arrival. Without a
// reply argument the command carries an empty sender.
SessionCommand interval_command(std::uint32_t seconds, Reply::Sender reply = {}) {
  SessionCommand command;
  command.reply = std::move(reply);
  command.interval = seconds;
  return command;
}

TEST(SessionCommandChannelTest, CommandsArriveInOrderFromEverySender) {
  auto channel = make_session_command_channel();
  SessionCommandSender second = channel.sender;
  ASSERT_TRUE(channel.sender.send(interval_command(3)));
  ASSERT_TRUE(second.send(interval_command(5)));
  const auto first = wait_session_command(channel.receiver);
  const auto next = wait_session_command(channel.receiver);
  ASSERT_TRUE(first && next);
  EXPECT_EQ(first->interval, 3u);
  EXPECT_EQ(next->interval, 5u);
  EXPECT_FALSE(wait_session_command(channel.receiver));  // times out: nothing left
}

TEST(SessionCommandChannelTest, WaitWakesForACommandSentLater) {
  auto channel = make_session_command_channel();
  std::thread sender([s = channel.sender] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)s.send(interval_command(10));
  });
  // One wait can time out before the thread has sent anything, so it is repeated until a command
  // arrives, at most 50 times.
  std::optional<SessionCommand> got;
  // Bounded: a command is sent within 20 ms; give the waits a few rounds.
  for (int i = 0; i < 50 && !got; ++i) got = wait_session_command(channel.receiver);
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->interval, 10u);
}

// The queued command owns the reply sender, so destroying the receiver destroys that too. Whoever
// waits for the answer then sees Closed instead of waiting out the five seconds.
TEST(SessionCommandChannelTest, ReceiverGoneRefusesSendsAndClosesQueuedReplies) {
  auto channel = make_session_command_channel();
  SessionCommandSender sender = channel.sender;
  auto [reply, answer] = Reply::make();
  ASSERT_TRUE(sender.send(interval_command(5, std::move(reply))));
  { SessionCommandReceiver gone = std::move(channel.receiver); }
  std::optional<Status<>> value;
  EXPECT_EQ(answer.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5), value), Reply::Wait::Closed);
  const Status<> refused = sender.send(interval_command(3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSyncNotRunning);
}

// The channel's one sender is moved into a short scope and destroyed there. The command queued
// before is still delivered, and the next receive reports the end.
TEST(SessionCommandChannelTest, WithoutSendersQueuedCommandsStillArriveThenNothing) {
  auto channel = make_session_command_channel();
  ASSERT_TRUE(channel.sender.send(interval_command(5)));
  { SessionCommandSender gone = std::move(channel.sender); }
  EXPECT_TRUE(channel.receiver.receive());
  EXPECT_FALSE(channel.receiver.receive());  // returns instead of blocking forever
}

// A scope change or an interval makes a settings command; a transfer or the id of a transfer to
// save makes a request.
TEST(SessionCommandChannelTest, RequestCommandsAreTheOnesWithATransferOrASave) {
  SessionCommand settings = interval_command(5);
  settings.scope_change = ScopePatch{};
  EXPECT_FALSE(settings.is_request_command());
  SessionCommand save;
  save.save_transfer = "peer:transfer-1";
  EXPECT_TRUE(save.is_request_command());
  SessionCommand transfer;
  transfer.transfer = TransferRequest{"r1", std::string("/tmp/a"), {"p"}};
  EXPECT_TRUE(transfer.is_request_command());
}

TEST(SessionCommandChannelTest, AnswerSendsExactlyOneResult) {
  auto [reply, answer] = Reply::make();
  SessionCommand command = interval_command(5, std::move(reply));
  command.answer(err(std::string(kSyncInvalidInterval)));
  command.answer(ok_status());  // ignored
  std::optional<Status<>> value;
  ASSERT_EQ(answer.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5), value), Reply::Wait::Received);
  // Two layers: the optional shows that an answer arrived, and the status inside it is the first
  // one sent, the error.
  ASSERT_FALSE(*value);
  EXPECT_EQ(value->error(), kSyncInvalidInterval);
}

}  // namespace
}  // namespace tova::lan_sync
