// Absorbing a member's recovery view into the remembered group, as the recovery worker does with
// every reply of every cycle and the recovery server with every request.
//
// BM_LanRecoveryAbsorbUnchanged: a remembered room of 256 members (this device and 255 others,
// each with one address) loaded from a scratch folder; one member's view lists all 256 exactly
// as the room holds them. One call is one absorb of that view. Counters: median_ns (target
// <= 1,000,000), p99_ns, max_ns, writes (replacements of the file while timing; must be 0),
// members.
// BM_LanRecoveryAbsorbOneChanged: the same room and view, but every call renames one listed
// member (two names in turn), so every absorb changes exactly one member. Counters: median_ns,
// p99_ns, max_ns, saves_per_absorb (must be 1), members.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "lan_sync/recovery/absorb.h"
#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/recovery/recovery_write_watch.h"
#include "lan_sync/recovery/view.h"
#include "lan_sync/trust/invitation.h"
#include "percentiles.h"

namespace {

using namespace tova;
using namespace tova::lan_sync;
using tova::bench::die;
using tova::bench::must;

constexpr std::size_t kAbsorbBenchMembers = 256;
constexpr std::uint16_t kSenderRecoveryPort = 41'001;
const SyncPeerAddress kSenderSeenAt = SyncPeerAddress::v4({192, 168, 7, 2}, 50'000);

std::string absorb_bench_id(std::size_t n, std::uint64_t salt) {
  char id[33];
  std::snprintf(id, sizeof id, "%016llx%016zx", static_cast<unsigned long long>(salt), n);
  return id;
}

// The loaded room and the sender's view of it (member 1 speaks; member 0 is this device).
struct AbsorbBenchGroup {
  std::filesystem::path folder = bench::make_scratch("recovery-absorb");
  std::shared_ptr<RecoveryState> state = new_discovery_runtime();
  View view;

  AbsorbBenchGroup() {
    GroupKey key{};
    key.fill(0x3C);
    const std::string local = absorb_bench_id(0, 0xA0);
    recovery::Document document = recovery::default_recovery_document(local);
    recovery::Room room;
    room.secret = hex_encode_bytes(key);
    room.local_peer = absorb_bench_id(0, 0xB0);
    room.term = recovery::Term{2, local};
    room.interval = 5;
    for (std::size_t n = 0; n < kAbsorbBenchMembers; ++n) {
      Member member{absorb_bench_id(n, 0xA0), absorb_bench_id(n, 0xB0), "Device " + std::to_string(n),
                    {SyncPeerAddress::v4({192, 168, 7, std::uint8_t(n % 250 + 2)}, 41'001)}};
      if (n == 0) member.addresses.clear();
      room.members.emplace(member.device_id, member);
    }
    view.group = room_id_from_key(key);
    view.member = room.members.at(absorb_bench_id(1, 0xA0));
    view.member.addresses.clear();
    view.port = kSenderRecoveryPort;
    view.enabled = true;
    view.interval = 5;
    for (const auto& [id, member] : room.members) view.members.push_back(member);
    document.room = std::move(room);
    must(write_group_recovery_file(folder / kRecoveryFileName, document), "write the group");
    must(load_group_recovery_state(*state, folder, local), "load the group");
    // The first absorb settles the sender at the address it is reached at.
    must(answer_group_recovery_request(*state, view, kSenderSeenAt, false, 0), "settle");
    view.members[1].addresses = {SyncPeerAddress::v4({192, 168, 7, 2}, kSenderRecoveryPort)};
  }
};

void BM_LanRecoveryAbsorbUnchanged(benchmark::State& state) {
  AbsorbBenchGroup group;
  tova::lan_sync::testing::FileReplacementWatch writes(group.folder, std::string(kRecoveryFileName));
  writes.take();
  time_each_call(state, 200, [&](std::size_t) {
    must(answer_group_recovery_request(*group.state, group.view, kSenderSeenAt, false, 0), "absorb");
  });
  state.counters["writes"] = writes.take();
  state.counters["members"] = double(group.state->document.room->members.size());
}

void BM_LanRecoveryAbsorbOneChanged(benchmark::State& state) {
  AbsorbBenchGroup group;
  tova::lan_sync::testing::FileReplacementWatch writes(group.folder, std::string(kRecoveryFileName));
  writes.take();
  std::size_t absorbs = 0;
  time_each_call(state, 100, [&](std::size_t i) {
    group.view.members[2].name = i % 2 == 0 ? "Renamed" : "Device 2";
    must(answer_group_recovery_request(*group.state, group.view, kSenderSeenAt, false, 0), "absorb");
    ++absorbs;
  });
  if (group.state->document.room->members.at(absorb_bench_id(2, 0xA0)).name != group.view.members[2].name)
    die("the changed member was not absorbed");
  state.counters["saves_per_absorb"] = double(writes.take()) / double(absorbs);
  state.counters["members"] = double(group.state->document.room->members.size());
}

}  // namespace

BENCHMARK(BM_LanRecoveryAbsorbUnchanged)->Unit(benchmark::kMicrosecond)->Iterations(5);
BENCHMARK(BM_LanRecoveryAbsorbOneChanged)->Unit(benchmark::kMicrosecond)->Iterations(3);

BENCHMARK_MAIN();
