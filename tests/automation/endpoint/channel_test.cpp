/*
 * Exercises the versioned channel that carries endpoint snapshots (token, port and tool list) from
 * a sender to its receivers, the coroutine wait built on it, and the making of a snapshot from a
 * Config. A channel starts at version 0; a publish that differs from the held snapshot raises the
 * version and wakes waiters, while a receiver compares that version with the one it last marked
 * seen. When the last sender goes, the channel closes and pending waits end with false. The wait
 * tests drive an io_context by hand: spawn the wait, poll until it suspends, publish or close,
 * then run the loop again to see the outcome.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "automation/config/model.h"
#include "automation/endpoint/channel.h"
#include "automation/endpoint/channel_wait.h"
#include "automation/endpoint/snapshot.h"
#include "automation/protocol/mcp.h"
#include "core/json.h"

namespace tova::automation::endpoint {
namespace {

namespace asio = boost::asio;

// The parentheses matter: they give 64 letters, whereas braces would pick the initializer-list
// constructor and give a string of two characters.
const std::string kChannelTokenA(64, 'a');

// Builds a tool list whose entries hold nothing but a name. The order of the names is kept, which
// the reordering case below depends on.
json::Value channel_tools(std::initializer_list<const char*> names) {
  json::Array tools;
  for (const char* name : names) tools.push_back(json::Value(json::Object{{"name", json::Value(name)}}));
  return json::Value(std::move(tools));
}

// The defaults make two plain calls yield equal snapshots, so the same call serves as a channel's
// starting value, as an identical publish and as the expected value.
EndpointSnapshot channel_snapshot(std::string token = kChannelTokenA, std::uint16_t port = 40000,
                                  json::Value tools = channel_tools({"get_ai_access", "list_records"})) {
  // The initializer order is token, tools, port, while the parameters come as token, port, tools.
  return EndpointSnapshot{std::move(token), std::move(tools), port};
}

// One wait_for_change on `io`, its outcome kept for the test to look at.
struct ChannelWaitProbe {
  bool done = false;
  // Empty until the wait completes, so comparing it with false also fails for a wait that never
  // ended.
  std::optional<bool> result;
};

// Only queues the coroutine: nothing runs until the caller polls the context. The receiver and the
// probe are captured by reference, so both must stay alive and in place until the wait has
// finished.
void channel_start_wait(asio::io_context& io, ToolListReceiver& receiver, ChannelWaitProbe& probe) {
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        probe.result = co_await wait_for_change(receiver);
        probe.done = true;
      },
      asio::detached);
}

TEST(ToolListChannel, PublishReplacesOnlyWhenPortTokenOrToolsDiffer) {
  struct Case {
    const char* what;
    EndpointSnapshot next;
    bool replaces;
  };
  // A difference in byte 64 alone shows that the comparison covers the whole token and not just a
  // leading part.
  std::string other_last_byte = kChannelTokenA;
  other_last_byte.back() = 'b';
  const std::vector<Case> cases = {
      {"identical", channel_snapshot(), false},
      {"other port", channel_snapshot(kChannelTokenA, 40001), true},
      {"token differing in its last byte", channel_snapshot(other_last_byte), true},
      {"shorter token", channel_snapshot(kChannelTokenA.substr(1)), true},
      {"empty token", channel_snapshot(""), true},
      {"one tool changed",
       channel_snapshot(kChannelTokenA, 40000, channel_tools({"get_ai_access", "read_record_text"})), true},
      {"tools reordered",
       channel_snapshot(kChannelTokenA, 40000, channel_tools({"list_records", "get_ai_access"})), true},
      {"one tool fewer", channel_snapshot(kChannelTokenA, 40000, channel_tools({"get_ai_access"})), true},
      {"no tools", channel_snapshot(kChannelTokenA, 40000, json::Value(json::Array{})), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh channel for each case, so the version can only be 0 (refused) or 1 (replaced), and
    // no case sees the snapshot of the one before.
    auto [sender, receiver] = make_tool_list_channel(channel_snapshot());
    EXPECT_EQ(sender.publish(c.next), c.replaces);
    EXPECT_EQ(receiver.changed(), c.replaces);
    EXPECT_EQ(receiver.channel()->version(), c.replaces ? 1u : 0u);
    EXPECT_EQ(receiver.read_and_mark_seen(), c.replaces ? c.next : channel_snapshot());
    EXPECT_FALSE(receiver.changed());
  }
}

TEST(ToolListChannel, ReceiversKeepTheirOwnSeenVersion) {
  auto [sender, server_rx] = make_tool_list_channel(channel_snapshot());
  // The server never reads its own receiver: every request's copy starts at version 0 and counts
  // anything published since as new.
  ASSERT_TRUE(sender.publish(channel_snapshot(kChannelTokenA, 40001)));
  // The channel is at version 1 and the copy takes over seen version 0, so the first snapshot
  // published counts as new to it.
  ToolListReceiver request_rx = server_rx;
  EXPECT_TRUE(request_rx.changed());
  EXPECT_EQ(request_rx.read_and_mark_seen().port, 40001);
  EXPECT_FALSE(request_rx.changed());
  EXPECT_TRUE(server_rx.changed()) << "marking one copy seen must not mark the other";

  ToolListReceiver copy_of_seen = request_rx;
  EXPECT_FALSE(copy_of_seen.changed()) << "a copy starts at the version of the one it was copied from";
  ASSERT_TRUE(sender.publish(channel_snapshot(kChannelTokenA, 40002)));
  EXPECT_TRUE(copy_of_seen.changed());
  // The channel is now at version 2, but changed() only compares: the copy stays at the 1 it
  // inherited until it is read and marked.
  EXPECT_EQ(copy_of_seen.seen_version(), 1u);
}

TEST(ToolListChannel, CredentialsMatchComparesTokenAndPortAndMarksSeenOnlyWhenAsked) {
  auto [sender, receiver] = make_tool_list_channel(channel_snapshot());
  std::string other = kChannelTokenA;
  other[10] = 'f';
  EXPECT_TRUE(receiver.credentials_match(kChannelTokenA, 40000));
  EXPECT_FALSE(receiver.credentials_match(other, 40000));
  EXPECT_FALSE(receiver.credentials_match(kChannelTokenA + "a", 40000));
  EXPECT_FALSE(receiver.credentials_match(kChannelTokenA, 40001));
  EXPECT_FALSE(receiver.credentials_match("", 40000));

  // Only the tools differ, so the version moves to 1 while token and port still match. That
  // separates the credentials' answer from the question of whether something is new.
  ASSERT_TRUE(sender.publish(channel_snapshot(kChannelTokenA, 40000, channel_tools({"get_ai_access"}))));
  EXPECT_TRUE(receiver.credentials_match(kChannelTokenA, 40000));
  EXPECT_TRUE(receiver.changed()) << "a plain comparison leaves the version unseen";
  EXPECT_TRUE(receiver.credentials_match(kChannelTokenA, 40000, /*mark_seen=*/true));
  EXPECT_FALSE(receiver.changed());

  // A default-constructed receiver belongs to no channel: it refuses the credentials and reports
  // itself closed.
  ToolListReceiver unattached;
  EXPECT_FALSE(unattached.credentials_match("", 0));
  EXPECT_TRUE(unattached.closed());
}

TEST(ToolListChannel, TheLastSenderClosesTheChannel) {
  auto [sender, receiver] = make_tool_list_channel(channel_snapshot());
  ToolListSender moved = std::move(sender);
  EXPECT_FALSE(receiver.closed()) << "moving the sender keeps the channel open";
  // Port 1 differs from the held 40000, so the refusal comes from the moved-from sender having no
  // channel left, not from an equal snapshot.
  EXPECT_FALSE(sender.publish(channel_snapshot(kChannelTokenA, 1)));  // NOLINT(bugprone-use-after-move)

  // Assigning over a sender releases the channel it held.
  auto second = make_tool_list_channel(channel_snapshot());
  moved = std::move(second.sender);
  EXPECT_TRUE(receiver.closed());
  EXPECT_FALSE(second.receiver.closed());
  {
    // Takes over the only sender of the second channel; the end of this scope destroys it and so
    // closes that channel, although the emptied variable outside lives on.
    ToolListSender last = std::move(moved);
  }
  EXPECT_TRUE(second.receiver.closed());
  // A closed channel keeps its last value for readers and takes no more.
  EXPECT_EQ(second.receiver.read_and_mark_seen(), channel_snapshot());
  // Published on the channel itself because no sender is left. The port differs from the held one,
  // so only the closing explains the false.
  EXPECT_FALSE(second.receiver.channel()->publish(channel_snapshot(kChannelTokenA, 2)));
}

TEST(ToolListChannel, SameTokenTable) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Covers a strict prefix (63 of 64 bytes), letter case and embedded zero bytes. The explicit
  // length 3 keeps the bytes after the zero; without it both strings would be just "a" and compare
  // equal.
  const std::vector<Case> cases = {
      {"", "", true},
      {kChannelTokenA, kChannelTokenA, true},
      {kChannelTokenA, kChannelTokenA.substr(0, 63), false},
      {"abc", "abd", false},
      {"abc", "ABC", false},
      {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_token(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

TEST(ToolListChannelWait, CompletesAtOnceWhenNewerAndWakesOnlyOnARealChange) {
  asio::io_context io;
  auto [sender, receiver] = make_tool_list_channel(channel_snapshot());

  ChannelWaitProbe waiting;
  channel_start_wait(io, receiver, waiting);
  // Runs the coroutine up to its suspension and returns without blocking, which is when the waiter
  // is registered.
  io.poll();
  EXPECT_FALSE(waiting.done);
  EXPECT_EQ(receiver.channel()->waiter_count(), 1u);

  EXPECT_FALSE(sender.publish(channel_snapshot()));
  io.poll();
  EXPECT_FALSE(waiting.done) << "an identical snapshot wakes nobody";
  EXPECT_EQ(receiver.channel()->waiter_count(), 1u);

  EXPECT_TRUE(sender.publish(channel_snapshot(kChannelTokenA, 40001)));
  io.restart();
  io.poll();
  ASSERT_TRUE(waiting.done);
  EXPECT_EQ(waiting.result, true);
  EXPECT_EQ(receiver.channel()->waiter_count(), 0u);
  EXPECT_TRUE(receiver.changed()) << "waiting does not mark the version seen";

  // Already newer: no waiter is registered at all.
  ChannelWaitProbe immediate;
  // The finished coroutine left the context without work, so it has stopped; poll() would run
  // nothing before a restart.
  io.restart();
  channel_start_wait(io, receiver, immediate);
  io.poll();
  EXPECT_TRUE(immediate.done);
  EXPECT_EQ(immediate.result, true);
}

TEST(ToolListChannelWait, CloseWakesEveryWaiterWithFalse) {
  asio::io_context io;
  auto channel = make_tool_list_channel(channel_snapshot());
  // Both vectors get their full size up front: the coroutines hold references to the elements,
  // which a reallocation would leave dangling.
  std::vector<ToolListReceiver> receivers(3, channel.receiver);
  std::vector<ChannelWaitProbe> probes(3);
  for (std::size_t i = 0; i < 3; ++i) channel_start_wait(io, receivers[i], probes[i]);
  io.poll();
  EXPECT_EQ(channel.receiver.channel()->waiter_count(), 3u);

  { ToolListSender gone = std::move(channel.sender); }
  io.restart();
  io.poll();
  for (const auto& probe : probes) {
    EXPECT_TRUE(probe.done);
    EXPECT_EQ(probe.result, false);
  }

  // Waiting on a closed channel ends at once.
  ChannelWaitProbe late;
  io.restart();
  channel_start_wait(io, receivers[0], late);
  io.poll();
  EXPECT_TRUE(late.done);
  EXPECT_EQ(late.result, false);
}

TEST(ToolListChannelWait, APublishFromAnotherThreadWakesTheWaiterOnItsOwnThread) {
  asio::io_context io;
  // Named members rather than a structured binding: clang 14 cannot capture a binding in a lambda.
  auto channel = make_tool_list_channel(channel_snapshot());
  ToolListSender& sender = channel.sender;
  ToolListReceiver& receiver = channel.receiver;
  // Starts as the id of no thread, so the final comparison fails if the coroutine never resumes.
  std::thread::id woke_on;
  bool result = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await wait_for_change(receiver);
        woke_on = std::this_thread::get_id();
      },
      asio::detached);
  // The wait has to be suspended before the publish; otherwise it would find a newer version and
  // complete at once, with no wake-up across threads to test.
  io.poll();
  ASSERT_EQ(receiver.channel()->waiter_count(), 1u);
  std::thread publisher([&] { sender.publish(channel_snapshot("")); });
  // Joined before the loop runs again, so the publish is complete and only this thread is left to
  // resume the coroutine.
  publisher.join();
  io.restart();
  // Returns as soon as the work is done; the ten seconds only bound a wake-up that never comes.
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(result);
  EXPECT_EQ(woke_on, std::this_thread::get_id());
}

TEST(ToolListChannelWait, ACancelledWaitLeavesNoWaiterBehind) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  // Named members rather than a structured binding: clang 14 cannot capture a binding in a lambda.
  auto channel = make_tool_list_channel(channel_snapshot());
  ToolListSender& sender = channel.sender;
  ToolListReceiver& receiver = channel.receiver;
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Expires at once, while nothing is published, so the timer must win the race.
        asio::steady_timer soon(io, std::chrono::steady_clock::duration::zero());
        // The operator cancels the loser and resumes only when both sides have finished, so the
        // cancelled wait has already unwound when the winner is stored. Index 0 is the channel
        // wait, 1 the timer.
        auto woke = co_await (wait_for_change(receiver) || soon.async_wait(asio::as_tuple(asio::use_awaitable)));
        winner = woke.index();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(receiver.channel()->waiter_count(), 0u);
  // The sender still works and finds nobody to wake.
  EXPECT_TRUE(sender.publish(channel_snapshot(kChannelTokenA, 1)));
}

TEST(EndpointSnapshot, BuiltFromTheConfigWithItsOwnCopyOfTheCatalogue) {
  Config config;
  config.token = kChannelTokenA;
  config.port = 41234;
  const EndpointSnapshot snapshot = build_endpoint_snapshot(config);
  EXPECT_EQ(snapshot.token, kChannelTokenA);
  EXPECT_EQ(snapshot.port, 41234);
  ASSERT_TRUE(snapshot.tools.is_array());
  // The literal size must change together with the catalogue; the comparison after it checks the
  // content against a freshly made list.
  EXPECT_EQ(snapshot.tools.as_array().size(), 34u);
  EXPECT_EQ(snapshot.tools, json::Value(tool_catalogue_entries()));
  ASSERT_FALSE(snapshot.tools.as_array().empty());
  EXPECT_EQ(snapshot.tools.as_array().front().get("name")->as_string(), "get_ai_access");
}

TEST(EndpointSnapshot, RefreshPublishesOnlyWhatChangesTheSnapshot) {
  Config config;
  config.token = kChannelTokenA;
  config.port = 41234;
  auto [sender, receiver] = make_tool_list_channel(build_endpoint_snapshot(config));

  // Permissions, filters and limits are not part of the snapshot: saving them changes nothing.
  Config same_access = config;
  // Flipped rather than set, so the config differs whatever the default is.
  same_access.ai_enabled = !config.ai_enabled;
  refresh_endpoint_snapshot(sender, same_access);
  EXPECT_FALSE(receiver.changed());

  Config new_token = config;
  new_token.token = std::string(64, 'c');
  refresh_endpoint_snapshot(sender, new_token);
  EXPECT_TRUE(receiver.changed());
  EXPECT_EQ(receiver.read_and_mark_seen().token, new_token.token);

  // Built on the config with the new token, so the port is the only difference from the snapshot
  // now held.
  Config new_port = new_token;
  new_port.port = 41235;
  refresh_endpoint_snapshot(sender, new_port);
  EXPECT_TRUE(receiver.changed());
  // The token made version 1 and the port version 2; the refresh with only the access flag changed
  // added none.
  EXPECT_EQ(receiver.channel()->version(), 2u);
}

}  // namespace
}  // namespace tova::automation::endpoint
