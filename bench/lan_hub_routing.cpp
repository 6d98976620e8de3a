// The LAN hub's relay of changes against its bare round trip, with a short and a long history.
//
// BM_LanHubRouting/history:N/records:R: a hub started as the start-hosting command starts one
// (its listener on 127.0.0.1, a scratch record store, room interval 3 s), three members that
// joined it with `join` and talk to it with send_sync_request under the room's key, one
// connection per request like the member worker. Before timing, N changes are routed through the
// room, R of them new records and the rest edits of those. One iteration is one round: each
// member sends a batch of 200 new 64-byte paste_text changes and exchanges until it has received
// the other two members' 400, all three at once; then the same three clients each send 50
// `heartbeat`s at once.
// Members collect with empty exchanges at once, without waiting for the interval: what is
// weighed is the hub, not the members' pace.
// Counters: routed_per_s (changes received by members other than their origin, per second of the
// rounds), round_trips_per_s (heartbeats answered per second), ratio (routed / round trips,
// target >= 10), heartbeat_p50_us and heartbeat_p99_us (one heartbeat's wall time),
// exchanges_per_round (of all three members), echoed (a sender's own changes it got back, per
// round: the hub addresses a new record to every member holding it, the sender included),
// session_records (the room's records when timing began), cores.
//
// The hub keeps at most 10,000 session records per hosting session and every new change takes
// one, so a history of 100,000 changes is mostly edits (an edit is routed like a new change but
// adds no record); the rounds timed add 600 records each, up to 9,800 after 8 rounds from 5,000.
// 100,000 changes over 1,000 records against 1,000 over 1,000 weighs the history alone; 5,000
// records, the larger session tables.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "lan_bench_support.h"
#include "lan_sync/session/session_steps_twin.h"
#include "lan_sync/transport/listener.h"
#include "lan_sync/hub/host_start.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"
#include "lan_sync/session/stop.h"
#include "lan_sync/hub/request_client.h"
#include "lan_sync/trust/invitation.h"
#include "storage/store.h"

namespace {

using namespace tova;
using namespace tova::lan_sync;
using tova::bench::die;
using tova::bench::must;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMembers = 3;
constexpr std::size_t kBatch = 200;
constexpr std::size_t kTextBytes = 64;
constexpr int kHeartbeatsPerClient = 50;
constexpr int kTimedRounds = 8;
// A member that has not seen the others' changes after this many exchanges is stuck.
constexpr int kMaxWaitExchanges = 20'000;

// A listening socket on 127.0.0.1 only, in place of the one on every interface.
Result<SyncListener> bind_loopback_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(std::string("socket failed"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return err(std::string("bind failed"));
  }
  return SyncListener{fd, ntohs(address.sin_port)};
}

// The answer of a request the hub must accept.
Response must_answer(const SyncPeerAddress& hub, const SyncKey& key, const Request& request, const char* what) {
  Response answer = must(send_sync_request(hub, key, request), what);
  if (answer.error) die(std::string(what) + ": " + *answer.error);
  return answer;
}

// One member as a member worker speaks to the hub: its peer id, exchange sequence and cursor.
class BenchMember {
 public:
  BenchMember(SyncPeerAddress hub, SyncKey key, const std::string& name) : hub_(hub), key_(key) {
    const Response joined = must_answer(hub_, key_, Request{Request::Join{name}}, "join");
    peer_id_ = joined.peer_id;
    cursor_ = joined.cursor;
    origin_ = peer_id_ + ":";
  }

  const std::string& peer_id() const { return peer_id_; }

  // A batch of `count` paste_text changes: new records, or edits of this member's first records.
  std::vector<SyncChange> batch(std::size_t count, bool created) {
    std::vector<SyncChange> changes;
    changes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      SyncChange change;
      std::uint64_t record = 0;
      if (created) {
        record = next_record_++;
      } else {
        record = next_edit_++ % next_record_;
      }
      change.key = origin_ + "bench-" + std::to_string(record);
      change.record_kind = SyncRecordKind::PasteText;
      change.created = created;
      change.timestamp = 1'700'000'000'000 + std::int64_t(serial_++);
      // 64 bytes: a label unique to this change, padded.
      const std::string label = "text " + std::to_string(serial_) + " of " + peer_id_;
      change.text.emplace(kTextBytes, '.');
      change.text->replace(0, std::min(label.size(), kTextBytes), label, 0, kTextBytes);
      changes.push_back(std::move(change));
    }
    return changes;
  }

  // One exchange carrying `changes`; counts the events of other origins it brought.
  void exchange(std::vector<SyncChange> changes) {
    const Request request{Request::Exchange{peer_id_, ++sequence_, cursor_, std::move(changes), std::nullopt,
                                            std::nullopt}};
    const Response answer = must_answer(hub_, key_, request, "exchange");
    cursor_ = answer.cursor;
    ++exchanges_;
    for (const SyncEvent& event : answer.events) {
      if (event.change.key.starts_with(origin_)) {
        ++echoed_;
      } else {
        if (!event.change.text || event.change.text->size() != kTextBytes) die("a change arrived without its text");
        ++received_;
      }
    }
  }

  // Sends `changes`, then exchanges until `expected` more changes of other origins arrived.
  void send_and_collect(std::vector<SyncChange> changes, std::uint64_t expected) {
    const std::uint64_t goal = received_ + expected;
    exchange(std::move(changes));
    for (int i = 0; received_ < goal; ++i) {
      if (i == kMaxWaitExchanges) die("a member never received the others' changes");
      exchange({});
    }
    if (received_ != goal) die("a member received more changes than were sent");
  }

  void heartbeat() {
    const auto t0 = Clock::now();
    (void)must_answer(hub_, key_, Request{Request::Heartbeat{peer_id_}}, "heartbeat");
    heartbeat_us_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const std::vector<double>& heartbeat_us() const { return heartbeat_us_; }

  std::uint64_t received() const { return received_; }
  std::uint64_t echoed() const { return echoed_; }
  std::uint64_t exchanges() const { return exchanges_; }

 private:
  SyncPeerAddress hub_;
  SyncKey key_;
  std::string peer_id_;
  std::string origin_;
  std::uint64_t sequence_ = 0;
  std::uint64_t cursor_ = 0;
  std::uint64_t next_record_ = 0;
  std::uint64_t next_edit_ = 0;
  std::uint64_t serial_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t echoed_ = 0;
  std::uint64_t exchanges_ = 0;
  std::vector<double> heartbeat_us_;
};

// Runs `work(member)` on a thread per member, all at once.
template <typename Work>
void on_every_member(std::vector<std::unique_ptr<BenchMember>>& members, const Work& work) {
  std::vector<std::thread> threads;
  threads.reserve(members.size());
  for (auto& member : members) threads.emplace_back([&work, m = member.get()] { work(*m); });
  for (auto& thread : threads) thread.join();
}

// One round: member i sends counts[i] changes and collects the others'.
void routing_round(std::vector<std::unique_ptr<BenchMember>>& members, const std::vector<std::size_t>& counts,
                   bool created) {
  std::size_t total = 0;
  for (std::size_t count : counts) total += count;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < members.size(); ++i) {
    threads.emplace_back([&, i] {
      BenchMember& m = *members[i];
      m.send_and_collect(m.batch(counts[i], created), total - counts[i]);
    });
  }
  for (auto& thread : threads) thread.join();
}

void routing_round(std::vector<std::unique_ptr<BenchMember>>& members, std::size_t count, bool created) {
  routing_round(members, std::vector<std::size_t>(members.size(), count), created);
}

// A hosting session on 127.0.0.1 with a scratch store and its three joined members.
class BenchHub {
 public:
  BenchHub() {
    config_ = bench::make_scratch("lan-hub-config");
    storage_ = std::make_shared<StorageState>(must(open_storage(bench::make_scratch("lan-hub-store")), "open store"));
    lan_ = new_lan_sync_state(config_, "Bench host", test_session_steps());

    HostStartSteps steps = default_host_start_steps();
    steps.bind_listener = bind_loopback_listener;
    // The invitation names a LAN address; the members reach the same port on loopback.
    steps.route_probe = [](const Ipv4Bytes&) -> std::optional<SyncPeerAddress> {
      return SyncPeerAddress::v4({192, 168, 77, 1}, 0);
    };
    HostStartRequest request;
    request.lan = lan_;
    request.storage = storage_;
    request.device_name = "Bench host";
    request.interval_seconds = 3;
    request.scope.paste = true;
    request.scope.paste_text = true;
    const LanSyncStatus status = must(start_sync_host(request, steps), "start hosting");
    if (!status.invitation) die("no invitation");
    const LanInvitation invitation = must(parse_lan_invitation(*status.invitation), "invitation");
    std::copy(invitation.key.begin(), invitation.key.end(), key_.begin());
    hub_ = lan_bench_peer(invitation.address.port);
    for (std::size_t i = 0; i < kMembers; ++i)
      members_.push_back(std::make_unique<BenchMember>(hub_, key_, "Bench member " + std::to_string(i + 1)));
    // A member's new records reach the members that had joined by its previous exchange: one
    // empty exchange each once all are in.
    for (auto& member : members_) member->exchange({});
  }
  ~BenchHub() { (void)stop_lan_session(*lan_); }

  std::vector<std::unique_ptr<BenchMember>>& members() { return members_; }

  // Routes `total` changes through the room: `created` of them new records, the rest edits.
  void route_history(std::size_t total, std::size_t created) {
    for (std::size_t sent = 0; sent < total;) {
      const bool fresh = sent < created;
      std::size_t left = (fresh ? created : total) - sent;
      std::vector<std::size_t> counts;
      for (std::size_t i = 0; i < kMembers; ++i) {
        counts.push_back(std::min(kBatch, left));
        left -= counts.back();
        sent += counts.back();
      }
      routing_round(members_, counts, fresh);
    }
  }

  std::size_t session_records() {
    const auto* hosted = dynamic_cast<const HostedLanSession*>(slot_handle().get());
    if (!hosted) die("the hub is not hosting");
    auto room = must(lock_hub_room(*hosted->hosted().room), "room");
    return room->session_records.size();
  }

 private:
  std::shared_ptr<LanSessionHandle> slot_handle() {
    PoisonLock lock(lan_->session->mutex);
    return lan_->session->handle;
  }

  std::filesystem::path config_;
  std::shared_ptr<StorageState> storage_;
  std::shared_ptr<LanSyncState> lan_;
  SyncKey key_{};
  SyncPeerAddress hub_;
  std::vector<std::unique_ptr<BenchMember>> members_;
};

void BM_LanHubRouting(benchmark::State& state) {
  const std::size_t history = std::size_t(state.range(0));
  const std::size_t records = std::size_t(state.range(1));
  BenchHub hub;
  hub.route_history(history, records);
  const std::size_t records_before = hub.session_records();
  auto& members = hub.members();

  std::uint64_t received_before = 0, echoed_before = 0, exchanges_before = 0;
  for (auto& m : members) {
    received_before += m->received();
    echoed_before += m->echoed();
    exchanges_before += m->exchanges();
  }
  Clock::duration routing_time{}, heartbeat_time{};
  std::uint64_t heartbeats = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    routing_round(members, kBatch, true);
    routing_time += Clock::now() - t0;

    t0 = Clock::now();
    on_every_member(members, [](BenchMember& m) {
      for (int i = 0; i < kHeartbeatsPerClient; ++i) m.heartbeat();
    });
    heartbeat_time += Clock::now() - t0;
    heartbeats += kHeartbeatsPerClient * members.size();
  }
  std::uint64_t routed = 0, echoed = 0, exchanges = 0;
  std::vector<double> heartbeat_us;
  for (auto& m : members) {
    heartbeat_us.insert(heartbeat_us.end(), m->heartbeat_us().begin(), m->heartbeat_us().end());
    routed += m->received();
    echoed += m->echoed();
    exchanges += m->exchanges();
  }
  routed -= received_before;
  echoed -= echoed_before;
  exchanges -= exchanges_before;
  if (routed != std::uint64_t(state.iterations()) * kBatch * kMembers * (kMembers - 1)) die("changes went missing");

  const double routed_rate = double(routed) / std::chrono::duration<double>(routing_time).count();
  const double trip_rate = double(heartbeats) / std::chrono::duration<double>(heartbeat_time).count();
  const double rounds = double(state.iterations());
  state.counters["routed_per_s"] = routed_rate;
  state.counters["round_trips_per_s"] = trip_rate;
  state.counters["ratio"] = routed_rate / trip_rate;
  state.counters["heartbeat_p50_us"] = lan_bench_percentile(heartbeat_us, 0.5);
  state.counters["heartbeat_p99_us"] = lan_bench_percentile(heartbeat_us, 0.99);
  state.counters["exchanges_per_round"] = double(exchanges) / rounds;
  state.counters["echoed"] = double(echoed) / rounds;
  state.counters["session_records"] = double(records_before);
  state.counters["cores"] = lan_bench_cores();
}
BENCHMARK(BM_LanHubRouting)
    ->ArgNames({"history", "records"})
    ->Args({1'000, 1'000})
    ->Args({100'000, 1'000})
    ->Args({100'000, 5'000})
    ->Iterations(kTimedRounds)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
