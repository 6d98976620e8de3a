/*
 * Exercises the long-lived GET stream that tells clients the tool list has changed, first with
 * fake exchanges on one I/O thread and then over loopback sockets. A rig or server holds one
 * snapshot channel and sixteen permits; an accepted stream keeps a receiver and a permit, writes
 * one event at once, and writes again when a later snapshot differs in its tools. Another token or
 * port, a closed channel or a departing client ends the stream and returns the permit. Tests wait
 * for a chunk count before they publish, because a publish made too early would fold into the
 * first event.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "automation/config/model.h"
#include "automation/endpoint/connection.h"
#include "automation/endpoint/permits.h"
#include "automation/endpoint/snapshot.h"
#include "automation/endpoint/stream.h"
#include "core/json.h"
#include "automation/endpoint/fake_exchange.h"
#include "automation/endpoint/server.h"
#include "support/http_probe.h"

namespace tova::automation::endpoint {
namespace {

// The refusal cases derive near misses from this value: one with its first character changed, one
// with a character appended.
const std::string kStreamToken(64, 'd');
constexpr std::uint16_t kStreamPort = 42424;
// One complete server-sent event: an event line, a data line and the blank line that dispatches
// it. Tests compare whole chunks with this text, so both the framing and the exact JSON spelling
// are pinned.
const std::string kStreamEvent =
    "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n";
// An hour lies far beyond the waits in these tests, so no keep-alive comment can slip between
// events and the exact chunk lists stay predictable.
constexpr StreamTimings kStreamNoKeepAlive{std::chrono::hours(1)};

// The generation is the one part that varies. Equal token, port and generation therefore make an
// identical snapshot, while a new generation alone makes a tools-only change.
json::Value stream_tools(int generation) {
  return json::Value(json::Array{json::Value(json::Object{{"name", json::Value("get_ai_access")},
                                                          {"generation", json::Value(generation)}})});
}

// The defaults agree with those of stream_config(), so a stream opened with both passes the
// credential check. A test overrides one side to make them disagree.
EndpointSnapshot stream_snapshot(std::string token = kStreamToken, std::uint16_t port = kStreamPort,
                                 int generation = 0) {
  return EndpointSnapshot{std::move(token), stream_tools(generation), port};
}

// Plays the settings a request was admitted under. The stream compares this token and port with
// the channel's snapshot, so a mismatch here looks like a change made after admission.
Config stream_config(std::string token = kStreamToken, std::uint16_t port = kStreamPort) {
  Config config;
  config.ai_enabled = true;
  config.token = std::move(token);
  config.port = port;
  return config;
}

// One server's channel and stream permits, and the GET exchanges opened against them. Every task
// has ended before the exchanges go.
struct StreamRig {
  // Declared first and so destroyed last: the channel, permits and exchanges go while their
  // executor still exists.
  FakeExchangeIoThread io;
  NewToolListChannel channel = make_tool_list_channel(stream_snapshot());
  Limiter permits{16};
  // Held by pointer so that the references returned by open() stay valid when the vector grows.
  std::vector<std::unique_ptr<FakeExchange>> exchanges;

  // Closing the channel and disconnecting the clients gives a running stream a reason to end,
  // whatever the test left open. Without that, the wait for the tasks could not succeed.
  ~StreamRig() {
    close_channel();
    for (auto& exchange : exchanges) exchange->disconnect();
    EXPECT_TRUE(io.wait_done());
    // The tasks may have ended before the posted disconnects ran: let those run before the
    // exchanges they touch go.
    std::promise<void> drained;
    // The handler refers to a local promise, which works because the wait below keeps this frame
    // alive until the handler has run.
    asio::post(io.executor(), [&] { drained.set_value(); });
    drained.get_future().wait();
  }

  // Several accept values become separate header lines, and an empty list sends none. At most
  // sixteen streams may be open at a time, since a permit is taken for each.
  FakeExchange& open(const std::vector<std::string>& accepts = {"text/event-stream"}, Config admitted = stream_config(),
                     StreamTimings timings = kStreamNoKeepAlive) {
    auto exchange = std::make_unique<FakeExchange>(io.executor());
    exchange->set_method("GET");
    for (const auto& accept : accepts) exchange->add_header("accept", accept);
    // Taken on the calling thread and then moved into the coroutine, so permits.available() has
    // already dropped when open() returns, before the stream has run at all.
    auto permit = permits.try_acquire();
    EXPECT_TRUE(permit.has_value());
    // The exchange goes in by reference, so the rig must own it until the task has ended; the
    // vector takes it over just below.
    io.spawn(open_tool_list_stream(channel.receiver, std::move(admitted), *exchange, std::move(*permit), timings));
    exchanges.push_back(std::move(exchange));
    return *exchanges.back();
  }

  // Runs the publishes as one piece of work on the streams' thread, so no stream can look in between.
  void publish_together(std::vector<EndpointSnapshot> snapshots) {
    // The lambda is mutable because the snapshots it holds are moved out into the sender one after
    // another.
    asio::post(io.executor(), [this, snapshots = std::move(snapshots)]() mutable {
      for (auto& snapshot : snapshots) channel.sender.publish(std::move(snapshot));
    });
  }

  // Waits (bounded) until `n` streams wait on the channel, asking on the streams' own thread.
  bool wait_parked(std::size_t n) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The bound is checked between probes, and a probe blocks until the streams' thread answers,
    // so no sleep is needed to pace the loop.
    while (std::chrono::steady_clock::now() < bound) {
      std::promise<std::size_t> count;
      asio::post(io.executor(), [&] { count.set_value(channel.receiver.channel()->waiter_count()); });
      if (count.get_future().get() == n) return true;
    }
    return false;
  }

  void close_channel() {
    // The sender moves into a local that dies as the handler returns, which closes the channel on
    // the streams' thread. Callers get control back earlier, so a test that needs the effect waits
    // for the tasks. The destructor posts this again after a test that closed early, and then
    // moves from an emptied sender.
    asio::post(io.executor(), [this] { ToolListSender gone = std::move(channel.sender); });
  }
};

// Asks for at least n, so a wait still succeeds when further chunks arrived before the predicate
// ran.
bool stream_has_chunks(const FakeExchangeRecord& record, std::size_t n) { return record.chunks.size() >= n; }

// The value is split at commas, and what precedes the first semicolon of a piece is trimmed and
// compared without regard to case. "application/json,text/event-stream;q=0.1" matches through its
// second piece, while "application/json; a=text/event-stream" names the type merely inside a
// parameter. Weights are not evaluated, so q=0 still accepts, and wildcards do not count as naming
// the type.
TEST(AcceptsEventStream, PiecesParametersCaseAndWildcards) {
  struct Case {
    std::string_view value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"text/event-stream", true},
      {"Text/Event-STREAM", true},
      {"application/json, text/event-stream", true},
      {"application/json,text/event-stream;q=0.1", true},
      {"text/event-stream;q=0", true},
      {"\t text/event-stream \t; charset=utf-8", true},
      {"", false},
      {",", false},
      {"*/*", false},
      {"text/*", false},
      {"application/json", false},
      {"text/event-streams", false},
      {"text/ event-stream", false},
      {"application/json; a=text/event-stream", false},
      {"text/event-stream/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_event_stream(c.value), c.accepted) << '"' << c.value << '"';
}

// Pins the order of the checks as well as the statuses: Accept first (406), then a closed channel
// (503), then the credentials (401). Two cases fail two checks at once and must report the earlier
// one.
TEST(ToolListStream, RefusalsAreBareAndGiveThePermitAndReceiverBack) {
  struct Case {
    const char* what;
    std::vector<std::string> accepts;
    bool close_first;
    Config admitted;
    unsigned status;
  };
  // Keeps the length and changes one character, so the refusal has to come from the content; the
  // longer token below covers a difference in length.
  std::string other_token = kStreamToken;
  other_token[0] = 'e';
  const std::vector<Case> cases = {
      {"no accept header", {}, false, stream_config(), 406},
      {"wildcard only", {"*/*"}, false, stream_config(), 406},
      {"json only", {"application/json"}, false, stream_config(), 406},
      {"a value that is not header text", {"text/event-stream;\x80q=1"}, false, stream_config(), 406},
      {"406 comes before the closed channel", {"*/*"}, true, stream_config(), 406},
      {"channel closed", {"text/event-stream"}, true, stream_config(), 503},
      {"503 comes before other credentials", {"text/event-stream"}, true, stream_config(other_token), 503},
      {"token reset after admission", {"text/event-stream"}, false, stream_config(other_token), 401},
      {"longer token", {"text/event-stream"}, false, stream_config(kStreamToken + "0"), 401},
      {"port changed after admission", {"text/event-stream"}, false, stream_config(kStreamToken, kStreamPort + 1), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamRig rig;
    if (c.close_first) rig.close_channel();
    FakeExchange& exchange = rig.open(c.accepts, c.admitted);
    // Once the tasks are done, nothing can still add to the record or hold a permit, so the checks
    // below read final values.
    ASSERT_TRUE(rig.io.wait_done());
    const FakeExchangeRecord record = exchange.record();
    ASSERT_EQ(record.responses.size(), 1u);
    EXPECT_EQ(record.responses[0].result_int(), c.status);
    EXPECT_TRUE(record.responses[0].body().empty());
    EXPECT_EQ(record.responses[0].find(http::field::content_type), record.responses[0].end());
    EXPECT_FALSE(record.stream_header.has_value());
    EXPECT_TRUE(record.chunks.empty());
    EXPECT_EQ(rig.permits.available(), 16u);
    // Counts the owners of the channel. The rig's own sender and receiver make 2, and with the
    // sender gone 1 is left; one more would mean the finished stream still held its receiver.
    EXPECT_EQ(rig.channel.receiver.channel().use_count(), c.close_first ? 1 : 2) << "the stream's receiver is released";
  }
}

// Accept lines are judged together, so the type may stand in the second one. The last set shows
// that a line with an invalid byte is passed over when another line is acceptable, although alone
// it earns a 406 in the refusal cases.
TEST(ToolListStream, AcceptedHeaderSets) {
  const std::vector<std::vector<std::string>> accepted = {
      {"text/event-stream"},
      {"application/json, text/event-stream"},
      {"application/json", "text/event-stream"},
      {"TEXT/EVENT-STREAM; q=0.5"},
      {"text/event-stream;\x80q=1", "text/event-stream"},
  };
  for (const auto& accepts : accepted) {
    SCOPED_TRACE(accepts.front());
    StreamRig rig;
    FakeExchange& exchange = rig.open(accepts);
    ASSERT_TRUE(exchange.wait_for([](const FakeExchangeRecord& r) { return stream_has_chunks(r, 1); }));
    EXPECT_TRUE(exchange.record().responses.empty());
  }
}

TEST(ToolListStream, OpensWithThreeHeadersAndTheFirstEventAtOnce) {
  // The JSON alone is 61 bytes. The event framing puts 21 bytes before it and 2 after it, which
  // makes kStreamEvent 84 bytes long.
  ASSERT_EQ(kListChangedNotification.size(), 61u);
  StreamRig rig;
  // Published before the stream opened: new for the request's receiver, still one first event.
  rig.publish_together({stream_snapshot(kStreamToken, kStreamPort, 1), stream_snapshot(kStreamToken, kStreamPort, 2)});
  FakeExchange& exchange = rig.open();
  ASSERT_TRUE(exchange.wait_for([](const FakeExchangeRecord& r) { return stream_has_chunks(r, 1); }));
  EXPECT_EQ(rig.permits.available(), 15u) << "the permit is held while the stream is open";

  // Ending the stream before reading the record makes the chunk list final, so the single event
  // can be compared exactly.
  rig.close_channel();
  ASSERT_TRUE(rig.io.wait_done());
  const FakeExchangeRecord record = exchange.record();
  ASSERT_TRUE(record.stream_header.has_value());
  const auto& header = *record.stream_header;
  EXPECT_EQ(header.result_int(), 200u);
  std::vector<std::pair<std::string, std::string>> fields;
  // Fields are collected in the order they were set and compared as a whole, so an extra, missing
  // or reordered header fails. Chunked framing is checked in the wire test.
  for (const auto& field : header) fields.emplace_back(field.name_string(), field.value());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}, {"X-Accel-Buffering", "no"}};
  EXPECT_EQ(fields, expected);
  EXPECT_EQ(record.chunks, std::vector<std::string>{kStreamEvent});
  EXPECT_TRUE(record.stream_finished) << "a closed channel ends the body normally";
  EXPECT_TRUE(record.responses.empty());
  EXPECT_EQ(rig.permits.available(), 16u);
}

TEST(ToolListStream, ChangesAreCoalescedAndIdenticalPublishesSendNothing) {
  StreamRig rig;
  FakeExchange& one = rig.open();
  FakeExchange& two = rig.open({"application/json, text/event-stream"});
  // Both streams must have sent their first event before anything is published; otherwise the
  // changes below could merge into that event and the counts would be off.
  for (FakeExchange* exchange : {&one, &two}) {
    ASSERT_TRUE(exchange->wait_for([](const FakeExchangeRecord& r) { return stream_has_chunks(r, 1); }));
  }

  rig.publish_together({stream_snapshot()});  // identical: no version
  // Three tools-only changes before any stream can look: one notification each.
  rig.publish_together({stream_snapshot(kStreamToken, kStreamPort, 1), stream_snapshot(kStreamToken, kStreamPort, 2),
                        stream_snapshot(kStreamToken, kStreamPort, 3)});
  // Waiting for the second event here keeps generations 1 to 3 apart from generation 4, which
  // would otherwise be free to share a notification with them.
  for (FakeExchange* exchange : {&one, &two}) {
    ASSERT_TRUE(exchange->wait_for([](const FakeExchangeRecord& r) { return stream_has_chunks(r, 2); }));
  }
  rig.publish_together({stream_snapshot(kStreamToken, kStreamPort, 3)});  // identical again
  rig.publish_together({stream_snapshot(kStreamToken, kStreamPort, 4)});
  for (FakeExchange* exchange : {&one, &two}) {
    ASSERT_TRUE(exchange->wait_for([](const FakeExchangeRecord& r) { return stream_has_chunks(r, 3); }));
  }
  // Both streams wait again: they took the version they reported as seen.
  ASSERT_TRUE(rig.wait_parked(2));
  rig.close_channel();
  ASSERT_TRUE(rig.io.wait_done());
  for (FakeExchange* exchange : {&one, &two}) {
    // Three events: the opening one, one for generations 1 to 3 together, and one for generation
    // 4. The two identical publishes add none.
    EXPECT_EQ(exchange->record().chunks, std::vector<std::string>(3, kStreamEvent));
    EXPECT_TRUE(exchange->record().stream_finished);
  }
}

TEST(ToolListStream, OtherCredentialsEndTheStreamWithoutAnotherEvent) {
  struct Case {
    const char* what;
    EndpointSnapshot published;
  };
  const std::vector<Case> cases = {
      {"token reset", stream_snapshot(std::string(64, '7'))},
      {"port changed", stream_snapshot(kStreamToken, kStreamPort + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamRig rig;
    FakeExchange& exchange = rig.open();
    ASSERT_TRUE(exchange.wait_for([](const FakeExchangeRecord& r) { return stream_has_chunks(r, 1); }));
    rig.publish_together({c.published});
    // Neither the channel nor the client has been closed here, so the tasks can finish only
    // because the stream saw a token or port other than its own.
    ASSERT_TRUE(rig.io.wait_done());
    const FakeExchangeRecord record = exchange.record();
    EXPECT_EQ(record.chunks, std::vector<std::string>{kStreamEvent});
    EXPECT_TRUE(record.stream_finished);
    EXPECT_EQ(rig.permits.available(), 16u);
    // A stream opened now with the old credentials is refused.
    FakeExchange& again = rig.open();
    ASSERT_TRUE(rig.io.wait_done());
    ASSERT_EQ(again.record().responses.size(), 1u);
    // The answer is 401 and not 503 because the sender still exists: the channel is open but now
    // carries the changed token or port.
    EXPECT_EQ(again.record().responses[0].result_int(), 401u);
  }
}

TEST(ToolListStream, ClientLeavingEndsTheStreamAndFreesItsPermit) {
  StreamRig rig;
  // Sixteen streams opened and closed in turn never exhaust the permits.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<FakeExchange*> open;
    // Three rounds of sixteen make 48 opens from 16 permits, so one permit lost in an earlier
    // round makes try_acquire() fail inside open().
    for (int i = 0; i < 16; ++i) open.push_back(&rig.open());
    for (FakeExchange* exchange : open) {
      ASSERT_TRUE(exchange->wait_for([](const FakeExchangeRecord& r) { return stream_has_chunks(r, 1); }));
    }
    EXPECT_EQ(rig.permits.available(), 0u);
    for (FakeExchange* exchange : open) exchange->disconnect();
    ASSERT_TRUE(rig.io.wait_done());
    EXPECT_EQ(rig.permits.available(), 16u);
    // Read directly from the test's thread, unlike in wait_parked(), because no task is left that
    // could change the count.
    EXPECT_EQ(rig.channel.receiver.channel()->waiter_count(), 0u);
    EXPECT_EQ(rig.channel.receiver.channel().use_count(), 2) << "every stream's receiver is released";
    for (FakeExchange* exchange : open) {
      EXPECT_FALSE(exchange->record().stream_finished) << "nothing more is written to a client that left";
      EXPECT_EQ(exchange->record().chunks.size(), 1u);
    }
  }
}

TEST(ToolListStream, KeepAliveCommentsWhileIdleAndEventsStillArrive) {
  StreamRig rig;
  FakeExchange& exchange =
      rig.open({"text/event-stream"}, stream_config(), StreamTimings{std::chrono::milliseconds(5)});
  // Nothing has been published yet, so the second and third chunks can come only from the
  // keep-alive timer.
  ASSERT_TRUE(exchange.wait_for([](const FakeExchangeRecord& r) { return stream_has_chunks(r, 3); }));
  rig.publish_together({stream_snapshot(kStreamToken, kStreamPort, 1)});
  // Skips the opening event and looks for one more among the comments, since the number of
  // comments that precede it depends on timing.
  ASSERT_TRUE(exchange.wait_for([](const FakeExchangeRecord& r) {
    return r.chunks.size() >= 2 && std::count(r.chunks.begin() + 1, r.chunks.end(), kStreamEvent) == 1;
  }));
  // Comments would keep coming while the client stays, so it leaves before the chunks are
  // examined.
  exchange.disconnect();
  ASSERT_TRUE(rig.io.wait_done());
  const auto chunks = exchange.record().chunks;
  // At least four: the opening event, the two comments awaited first, and the published event.
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(chunks[0], kStreamEvent);
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    // A line starting with a colon is a comment in the event stream format, which clients ignore,
    // so it keeps the connection busy without delivering a message.
    EXPECT_TRUE(chunks[i] == ":\n\n" || chunks[i] == kStreamEvent) << i << ": " << chunks[i];
  }
  EXPECT_EQ(chunks[1], ":\n\n");
  EXPECT_EQ(std::count(chunks.begin(), chunks.end(), kStreamEvent), 2);
}

// What the streams of a real loopback connection share; owned jointly with the serving task,
// which may outlive the test body by a moment.
struct StreamWireState {
  NewToolListChannel channel = make_tool_list_channel(stream_snapshot());
  Limiter permits{16};
  StreamTimings timings = kStreamNoKeepAlive;
};

struct StreamWireServer {
  std::shared_ptr<StreamWireState> state = std::make_shared<StreamWireState>();
  std::uint16_t port = 0;
  std::shared_ptr<ShutdownSignal> stop;

  explicit StreamWireServer(StreamTimings timings) {
    state->timings = timings;
    // Port 0 lets the system pick a free one, which getsockname() then reads back. If binding
    // fails, port stays 0, and the tests assert on that before they connect.
    Result<ListeningSocket> socket = bind_automation_listener(0);
    EXPECT_TRUE(socket.ok());
    if (!socket) return;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(socket->fd(), reinterpret_cast<sockaddr*>(&bound), &length);
    port = ntohs(bound.sin_port);
    auto shared = state;
    Result<std::shared_ptr<ShutdownSignal>> started =
        start_serving(std::move(*socket), [shared](HttpExchange& exchange) -> asio::awaitable<void> {
          // The permit is taken before the stream opens, so a seventeenth client gets its 429 from
          // this handler and never reaches the channel.
          std::optional<Permit> permit = shared->permits.try_acquire();
          if (!permit) {
            co_await exchange.respond(bare_response(429));
            co_return;
          }
          co_await open_tool_list_stream(shared->channel.receiver, stream_config(), exchange, std::move(*permit),
                                         shared->timings);
        });
    EXPECT_TRUE(started.ok());
    if (started) stop = std::move(*started);
  }
  // Open streams are ended through the channel first, then the server is told to stop. Nothing
  // here waits for the serving task, which is why the handler holds the state and not this object.
  ~StreamWireServer() {
    close_channel();
    if (stop) stop->send();
  }
  void close_channel() { ToolListSender gone = std::move(state->channel.sender); }

  // Bounded wait for the permits the streams hold to come back to `free`.
  bool wait_permits(std::uint32_t free) const {
    // Up to 1000 rounds of 5 ms give about five seconds. The count is read once more afterwards,
    // so a permit returned during the last sleep still counts.
    for (int i = 0; i < 1000 && state->permits.available() != free; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return state->permits.available() == free;
  }
};

// Returns without reading anything, so the caller can read head and chunks of a stream or the
// whole reply of a refusal.
probe::RawConnection stream_wire_open(std::uint16_t port) {
  probe::RawConnection client(port);
  EXPECT_TRUE(client.connected());
  EXPECT_TRUE(client.send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"));
  return client;
}

TEST(ToolListStreamWire, BytesOnTheWireAndPermitsFreedByClosingClients) {
  StreamWireServer server(kStreamNoKeepAlive);
  ASSERT_NE(server.port, 0);
  std::vector<probe::RawConnection> clients;
  // All sixteen requests are sent before any head is read, so the streams have to be served side
  // by side.
  for (int i = 0; i < 16; ++i) clients.push_back(stream_wire_open(server.port));
  for (auto& client : clients) {
    probe::HttpReply head = client.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.values("content-type"), std::vector<std::string>{"text/event-stream"});
    EXPECT_EQ(head.values("cache-control"), std::vector<std::string>{"no-store"});
    EXPECT_EQ(head.values("x-accel-buffering"), std::vector<std::string>{"no"});
    EXPECT_TRUE(head.chunked());
    EXPECT_TRUE(head.values("server").empty());
    EXPECT_EQ(client.read_chunk(), kStreamEvent);
  }
  // Each client has read its first event by now, so each stream is known to be running and holding
  // its permit.
  EXPECT_EQ(server.state->permits.available(), 0u);
  probe::RawConnection refused = stream_wire_open(server.port);
  probe::HttpReply busy = refused.read_reply();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy.status, 429);

  // Clients that close give their permits back while nothing is published.
  for (int i = 0; i < 8; ++i) clients[i].close();
  // With keep-alives an hour apart and nothing published, no write can fail on the closed sockets.
  // The server has to notice the closing itself to free these eight permits.
  ASSERT_TRUE(server.wait_permits(8));

  ASSERT_TRUE(server.state->channel.sender.publish(stream_snapshot(kStreamToken, kStreamPort, 1)));
  for (int i = 8; i < 16; ++i) EXPECT_EQ(clients[i].read_chunk(), kStreamEvent);
  // A token reset ends each body with its last chunk; the connections stay usable.
  ASSERT_TRUE(server.state->channel.sender.publish(stream_snapshot(std::string(64, '9'))));
  for (int i = 8; i < 16; ++i) {
    // A chunk without data is how chunked encoding ends a body. Reading it next shows that no
    // further event came first, and the empty pending buffer shows that nothing follows it.
    EXPECT_EQ(clients[i].read_chunk(), "");
    EXPECT_TRUE(clients[i].pending().empty());
  }
  ASSERT_TRUE(server.wait_permits(16));
}

TEST(ToolListStreamWire, KeepAliveCommentIsThreeBytesInItsOwnChunk) {
  StreamWireServer server(StreamTimings{std::chrono::milliseconds(10)});
  ASSERT_NE(server.port, 0);
  probe::RawConnection client = stream_wire_open(server.port);
  ASSERT_TRUE(client.read_head());
  EXPECT_EQ(client.read_chunk(), kStreamEvent);
  // Two comments in a row show that the timer is armed again after it has fired.
  EXPECT_EQ(client.read_chunk(), ":\n\n");
  EXPECT_EQ(client.read_chunk(), ":\n\n");
  server.close_channel();
  std::optional<std::string> rest;
  // An unknown number of comments may be on the way before the close takes effect, so chunks are
  // read until the empty one. A failed read also leaves the loop, but then fails the check below.
  do {
    rest = client.read_chunk();
  } while (rest && !rest->empty());
  EXPECT_EQ(rest, "") << "closing the channel ends the body normally";
}

}  // namespace
}  // namespace tova::automation::endpoint
