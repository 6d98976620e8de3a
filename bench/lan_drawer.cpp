// The LAN sync drawer of the main window under Xvfb, through `bridge --gui`, with a LAN state of 64
// devices found, 16 invitations and a hosted room of 256 members, measured in the page with
// performance.now() through `eval` (the pattern of the other window benchmarks).
//
// The application is this program started again with kScriptedAppFlag: it starts as the
// executable does (Application::start, then run_desktop with the bridge), but before the window
// runs it writes the scripted LAN state into the application's own state (the status, the
// discovery runtime's device and invitation tables, the trust store, the remembered group and a
// session slot) instead of starting LAN networking, so no socket is opened (neither the benchmark
// nor the screenshots press anything that would start it). A thread of that
// process reads lines from a FIFO in its control folder: "state NAME" puts one of the scripted
// states in place, "ticks N GAP_MS" changes the status N times, GAP_MS apart, each through the
// status update that sends "lan-sync-status", and writes when each was sent (wall-clock ms) to the
// control folder.
//
// open_ms_first: the first opening of each process, from the click on the title bar's LAN button to
//   the first frame after the drawer shows the devices and members of the scripted status; the
//   drawer's chunk is fetched on that click, so its load is inside.
// open_ms: the later openings, the drawer closed in between.
// event_ms: from the sending of a "lan-sync-status" event (the back end's clock) to the first
//   frame after the drawer shows the change it carried (the page's clock: both are the wall
//   clock of this machine). The events alternate: a sync round's (the sent count and the last
//   sync time change) and a membership change's (a member's name changes); each kind is also
//   reported alone.
//
// With `--screenshots DIR`, the program instead takes a picture of every section of the drawer
// for each scripted state in both themes and both languages (and of the hosted room in the compact
// layout), into DIR and /tmp/ui-shots/lan/, and names on standard error what a look at them can
// miss (unnamed controls, codes shown as they are).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "window_bench.h"
#include "core/clock.h"
#include "core/json.h"
#include "lan_sync/data/live/snapshot.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/model/response.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/session/session_handle.h"
#include "lan_sync/status/status_event.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"
#include "shell/application.h"
#include "shell/desktop_run.h"
#include "storage/config_dir.h"
#include "support/window_flow.h"

namespace {

namespace fs = std::filesystem;
namespace lan = tova::lan_sync;
namespace json = tova::json;
using tova::bench::die;

constexpr const char* kScriptedAppFlag = "--scripted-lan-app";

// ---------------------------------------------------------------------------------------------
// The scripted LAN state.

constexpr int kDevices = 64;
constexpr int kInvitations = 16;
constexpr int kMembers = 256;
constexpr int kTrusted = 24;

// A 32-digit lower-case hexadecimal id, distinct for each (kind, index).
std::string hex_id(unsigned kind, unsigned index) {
  return fmt::format("{:02x}{:08x}{:022x}", kind, index, static_cast<unsigned long long>(index) * 2654435761ULL + kind);
}
std::string device_id(int i) { return hex_id(1, static_cast<unsigned>(i)); }
std::string member_peer(int i) { return hex_id(2, static_cast<unsigned>(i)); }
std::string outside_peer(int i) { return hex_id(3, static_cast<unsigned>(i)); }

constexpr std::array<const char*, 16> kNames = {
    "Mia's MacBook Air", "Office PC",       "Pixel 8",          "Studio iMac",   "Reception desk",  "Lena's ThinkPad",
    "Galaxy Tab S9",     "Build server",    "Kitchen laptop",   "Jonas's Mac mini", "Meeting room",  "Surface Pro",
    "办公室台式机",        "王芳的笔记本",      "Warehouse scanner", "Old Dell"};
std::string device_name(int i) {
  const std::string base = kNames[static_cast<std::size_t>(i) % kNames.size()];
  return i < static_cast<int>(kNames.size()) ? base : fmt::format("{} {}", base, i / static_cast<int>(kNames.size()) + 1);
}
constexpr std::array<const char*, 4> kPlatforms = {"macos", "windows", "android", "other"};

// The key of the one room of every state (hosted here in "host", by another device in "member").
lan::GroupKey group_key(std::uint8_t seed) {
  lan::GroupKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}
std::string invitation_text(std::uint8_t seed, std::uint8_t host) {
  return lan::format_lan_invitation(lan::SyncPeerAddress::v4({192, 168, 1, host}, 45871), group_key(seed));
}

constexpr const char* kThisDevice = "Bench Desk";

// The states the screenshots walk through; the benchmark uses "host".
//   host:    networking on, this device hosts a room of 256 members; 64 devices, 16 invitations,
//            24 trusted devices, the remembered group is this room; three incoming files and a
//            received live text.
//   member:  connected to the room, which another device hosts, six members; thirteen devices,
//            two invitations, the last error a time-out.
//   stopped: networking on, no room, thirteen devices; the remembered group can be rejoined
//            through its members, its repair failed.
//   off:     networking off.
struct Scripted {
  bool network_on = true;
  bool runtime = true;
  lan::LanSyncStatus status;
  std::vector<lan::DiscoveredDevice> devices;
  std::vector<lan::InvitationEntry> invitations;
  std::vector<tova::lan_sync::trust::Peer> trusted;
  std::optional<lan::recovery::Room> remembered;
  std::string repair_state = "idle";
  std::optional<std::string> repair_error;
  bool session = false;
  std::vector<lan::IncomingFileStatus> incoming;
  std::optional<lan::LiveText> live_text;
};

lan::SyncScope scripted_scope() {
  lan::SyncScope scope = lan::initial_lan_sync_scope(lan::default_selection_rule());
  scope.files = true;
  scope.paste = true;
  scope.tags = true;
  scope.selection.favorites = true;
  scope.selection.tags_enabled = true;
  scope.selection.all_tags = false;
  scope.selection.tag_names = {"work", "receipts"};
  return scope;
}

Scripted scripted_state(const std::string& name) {
  Scripted s;
  const std::int64_t now = tova::clock().now_ms();
  const std::string host_room = lan::room_id_from_key(group_key(11));
  const std::string local_peer = member_peer(0);
  lan::LanSyncStatus& st = s.status;
  st.device_name = kThisDevice;
  st.scope = scripted_scope();
  if (name == "off") {
    s.network_on = false;
    s.runtime = false;
    for (int i = 0; i < 6; ++i) s.trusted.push_back({device_id(i), device_name(i)});
    return s;
  }

  // Devices: every fifth offline; some busy, some incompatible; the first 40 online ones are
  // members of the hosted room (in "host").
  const bool hosting = name == "host";
  for (int i = 0; i < kDevices; ++i) {
    lan::DiscoveredDevice d;
    d.id = device_id(i);
    d.name = device_name(i);
    d.platform = kPlatforms[static_cast<std::size_t>(i) % kPlatforms.size()];
    d.online = i % 5 != 4;
    d.availability = i % 13 == 7 ? "incompatible" : (i % 11 == 3 ? "busy" : "available");
    d.instance_name = fmt::format("tovaline-{}._tovaline._tcp.local.", d.id);
    d.addresses = {lan::SyncPeerAddress::v4({192, 168, 1, static_cast<std::uint8_t>(30 + i)}, 45871)};
    if (i < 40) {
      d.room = host_room;
      d.peer = member_peer(i + 1);
    }
    d.recovery_port = i % 3 == 0 ? 45872 : 0;
    d.last_seen = tova::clock().monotonic();
    s.devices.push_back(std::move(d));
    if (name != "host" && i >= 12) break;
  }
  for (int i = 0; i < kTrusted && i < static_cast<int>(s.devices.size()); ++i)
    s.trusted.push_back({device_id(i), device_name(i)});

  // The remembered group: this device and the first twelve devices.
  lan::recovery::Room room;
  room.secret = lan::hex_encode_bytes(group_key(11));
  room.local_peer = local_peer;
  room.term = {3, local_peer};
  room.scope = st.scope;
  room.interval = 5;
  room.members[hex_id(9, 0)] = {hex_id(9, 0), local_peer, kThisDevice, {}};
  for (int i = 0; i < 12; ++i)
    room.members[device_id(i)] = {device_id(i), member_peer(i + 1), device_name(i),
                                  {lan::SyncPeerAddress::v4({192, 168, 1, static_cast<std::uint8_t>(30 + i)}, 45872)}};
  s.remembered = std::move(room);

  if (hosting) {
    st.state = std::string(lan::kLanStateHosting);
    st.local_peer_id = local_peer;
    st.coordinator_peer_id = local_peer;
    st.invitation = invitation_text(11, 20);
    st.interval_seconds = 5;
    // 256 members, this device among them, in peer-id order as the hub lists them.
    st.peers.push_back({local_peer, kThisDevice});
    for (int i = 1; i < kMembers; ++i)
      st.peers.push_back({member_peer(i), i <= 40 ? device_name(i - 1) : fmt::format("Member {:03d}", i)});
    std::sort(st.peers.begin(), st.peers.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    st.last_sync_at = now - 4'000;
    st.sent_changes = 128;
    st.received_changes = 342;
    st.file_warnings = {"paste:3f2a9c: SYNC_FILE_TOO_LARGE", "file:81b07e: SYNC_FILE_UNAVAILABLE"};
    st.selection_report = lan::SelectionReport{1'204, 37, 12};
    s.repair_state = "connected";
    s.session = true;
    s.incoming = {
        {1, member_peer(2), device_name(1), "quarterly-report.pdf", 4'812'331, 1'900'000, "receiving", std::nullopt},
        {2, member_peer(3), device_name(2), "IMG_2041.HEIC", 2'310'114, 2'310'114, "saving", std::nullopt},
        {3, member_peer(5), device_name(4), "site plan (final).dwg", 18'220'000, 640'000, "failed",
         std::string("SYNC_FILE_WRITE_FAILED")},
    };
    s.live_text = lan::LiveText{7, "Meeting moved to 15:30, room 2.\nBring the signed copies.", member_peer(2),
                                device_name(1)};
  } else if (name == "member") {
    const std::string coordinator = member_peer(3);
    st.state = std::string(lan::kLanStateConnected);
    st.local_peer_id = local_peer;
    st.coordinator_peer_id = coordinator;
    st.invitation = invitation_text(11, 32);
    st.interval_seconds = 10;
    st.peers = {{local_peer, kThisDevice}, {coordinator, device_name(2)}, {member_peer(1), device_name(0)},
                {member_peer(2), device_name(1)}, {member_peer(4), device_name(3)}, {member_peer(6), device_name(5)}};
    std::sort(st.peers.begin(), st.peers.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    st.last_sync_at = now - 9'000;
    st.sent_changes = 3;
    st.received_changes = 58;
    st.error = std::string("SYNC_TIMEOUT");
    st.selection_report = lan::SelectionReport{88, 2, 0};
    s.repair_state = "connected";
    s.session = true;
    s.live_text = lan::LiveText{2, "https://intranet.example/wiki/Onboarding", coordinator, device_name(2)};
  } else {
    // stopped: a room can be rejoined through the remembered group's members.
    s.repair_state = "waiting";
    s.repair_error = std::string("SYNC_RECOVERY_UNREACHABLE");
    for (auto& d : s.devices) d.recovery_port = 45872;
  }

  // Invitations ("host" has 16, "member" the first two incoming ones: only a host invites): the
  // eight active ones the table allows,
  // in both directions, then eight ended ones. Only a pending one shows its code (any other phase
  // change clears it); each is as old as its expiry says, the expired one past its minute.
  struct Shape {
    const char* direction;
    const char* phase;
    const char* error;
  };
  constexpr std::array<Shape, kInvitations> kShapes = {{
      {"incoming", "pending", nullptr},
      {"outgoing", "pending", nullptr},
      {"outgoing", "sending", nullptr},
      {"incoming", "accepted", nullptr},
      {"outgoing", "connecting", nullptr},
      {"incoming", "pending", nullptr},
      {"outgoing", "pending", nullptr},
      {"incoming", "pending", nullptr},
      {"incoming", "declined", nullptr},
      {"outgoing", "failed", "SYNC_INVITE_CONNECT_REFUSED"},
      {"outgoing", "cancelled", nullptr},
      {"incoming", "connected", nullptr},
      {"outgoing", "interrupted", "SYNC_INVITE_CONFIRMATION_INTERRUPTED"},
      {"incoming", "failed", "SYNC_PAIR_FAILED"},
      {"outgoing", "declined", nullptr},
      {"incoming", "expired", nullptr},
  }};
  const std::size_t invitations = hosting ? kShapes.size() : (name == "member" ? 2 : 0);
  for (int i = 0; i < kInvitations && s.invitations.size() < invitations; ++i) {
    const Shape& shape = kShapes[static_cast<std::size_t>(i)];
    if (!hosting && std::string_view(shape.direction) == "outgoing") continue;
    lan::InvitationEntry e;
    e.id = hex_id(4, static_cast<unsigned>(i));
    const int device = 41 + i;
    e.device_id = device_id(device);
    e.device_name = device_name(device);
    e.direction = shape.direction;
    e.phase = shape.phase;
    e.scope = st.scope;
    // The stored offer's members: the other room's for an incoming one, this room's (all of them)
    // for an outgoing one once the other device answered.
    if (e.direction == "incoming")
      e.members = {{outside_peer(i * 3), device_name(device)}, {outside_peer(i * 3 + 1), "Lab laptop"},
                   {outside_peer(i * 3 + 2), "Front office"}};
    else if (e.phase != "sending")
      e.members = st.peers;
    if (e.phase == "pending") e.pairing_code = fmt::format("{:06d}", (482'913 + i * 104'729) % 1'000'000);
    if (shape.error) e.error = std::string(shape.error);
    if (e.phase == "connected") e.peer_id = member_peer(i + 40);
    const std::int64_t age_ms = e.phase == "expired" ? 70'000 : 2'000 + i * 3'000;
    e.expires_at = now - age_ms + lan::kInvitationLifetimeMs;
    e.revision = 1 + static_cast<std::uint64_t>(i % 3);
    e.created = tova::clock().monotonic() - std::chrono::milliseconds(age_ms);
    s.invitations.push_back(std::move(e));
  }
  return s;
}

// A session slot holder for the scripted room: its incoming files and live text are what the
// status and live-text commands read; it has no threads and no settings loop.
class ScriptedSession final : public lan::LanSessionHandle {
 public:
  explicit ScriptedSession(std::shared_ptr<lan::LanSessionShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<lan::LanSessionShared> shared() const override { return shared_; }
  bool stop_requested() const override { return stopped_; }
  void request_stop() override { stopped_ = true; }
  tova::Status<> send_settings(lan::SessionSettingsCommand) override { return tova::err(std::string("SYNC_NOT_RUNNING")); }
  void stop_and_join() override { stopped_ = true; }

 private:
  std::shared_ptr<lan::LanSessionShared> shared_;
  std::atomic<bool> stopped_{false};
};

// Puts `s` in place of the application's LAN state and sends the status event.
void install(tova::Application& app, const Scripted& s, const fs::path& data_dir) {
  auto lan_state = app.states().try_get<tova::LanSyncState>();
  auto discovery = app.states().try_get<lan::DiscoveryState>();
  if (!lan_state || !discovery || !lan_state->runtime) die("the application has no LAN state");

  {
    tova::PoisonLock network(discovery->network_mutex);
    discovery->network.loaded = true;
    discovery->network.enabled = s.network_on;
  }
  {
    tova::PoisonLock runtime(discovery->runtime_mutex);
    if (!s.runtime) {
      // No threads run in the scripted runtime: dropping it stops nothing. A stopped runtime's
      // status shows the identity last published.
      discovery->runtime.reset();
      lan::IdentitySnapshot identity{std::string(32, 'a'), {}, std::nullopt};
      for (const auto& peer : s.trusted) identity.trusted.push_back({peer.id, peer.name});
      tova::PoisonLock lock(discovery->identity_mutex);
      discovery->identity = std::move(identity);
    } else {
      if (!discovery->runtime) {
        auto r = std::make_unique<lan::LanRuntime>();
        r->refresh = std::make_shared<lan::RefreshChannel>();
        r->devices = std::make_shared<lan::DiscoveredDeviceTable>();
        r->invitations = std::make_shared<lan::InvitationTable>();
        r->stop = std::make_shared<std::atomic<bool>>(false);
        r->pairing_sockets = std::make_shared<lan::PairingSocketRegistry>();
        r->context = std::make_shared<lan::LanRuntimeContext>();
        r->context->lan = lan_state;
        r->context->shared = lan_state->runtime;
        r->context->trust = std::make_shared<lan::DeviceTrustState>();
        r->context->trust->path = data_dir / "scripted-lan-device-identity.json";
        r->device_id.fill(0x5a);
        discovery->runtime = std::move(r);
      }
      lan::LanRuntime& r = *discovery->runtime;
      {
        tova::PoisonLock lock(r.devices->mutex);
        r.devices->devices.clear();
        for (const auto& d : s.devices) r.devices->devices[d.id] = d;
      }
      {
        tova::PoisonLock lock(r.invitations->mutex);
        r.invitations->entries.clear();
        for (const auto& e : s.invitations) r.invitations->entries[e.id] = e;
      }
      {
        tova::PoisonLock lock(r.context->trust->mutex);
        r.context->trust->document.id = lan::hex_encode_bytes(r.device_id);
        r.context->trust->document.peers = s.trusted;
      }
    }
  }
  if (auto& recovery = lan_state->runtime->recovery) {
    tova::PoisonLock lock(recovery->mutex);
    recovery->path = data_dir / "scripted-lan-group-recovery.json";
    recovery->document.room = s.remembered;
    recovery->document.left = false;
    recovery->worker_state = s.repair_state;
    recovery->repair_error = s.repair_error;
  }
  {
    tova::PoisonLock lock(lan_state->session->mutex);
    if (!s.session) {
      lan_state->session->handle.reset();
    } else {
      auto shared = std::make_shared<lan::LanSessionShared>(1);
      for (std::size_t i = 0; i < s.incoming.size(); ++i)
        shared->incoming_files.push_back({fmt::format("incoming-{}", i), s.incoming[i]});
      shared->live_text = lan::new_live_text_state(nullptr, {});
      if (s.live_text) (void)lan::store_live_text(*shared->live_text, *s.live_text, true);
      lan_state->session->handle = std::make_shared<ScriptedSession>(std::move(shared));
    }
  }
  lan::update_and_emit_lan_sync_status(*lan_state->status, [&](lan::LanSyncStatus& status) { status = s.status; });
}

// The wall clock in milliseconds, with the fraction.
double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The k-th change of the status a tick makes. An odd one is what a sync round changes: the sent
// count (to 500 + k) and the last sync time. An even one renames the room's last member, as a
// membership change does.
void apply_tick(lan::LanSyncStatus& status, int k) {
  if (k % 2 == 1) {
    status.sent_changes = static_cast<std::uint64_t>(500 + k);
    status.last_sync_at = tova::clock().now_ms();
  } else if (!status.peers.empty()) {
    status.peers.back().name = fmt::format("Member tick {:03d}", k);
  }
}

// Reads the control FIFO until the process ends.
void follow_control(tova::Application& app, const fs::path& control, const fs::path& data_dir) {
  const fs::path fifo = control / "control";
  for (;;) {
    std::ifstream in(fifo);  // blocks until the bench opens the FIFO for writing
    if (!in) return;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string verb;
      words >> verb;
      if (verb == "state") {
        std::string name;
        words >> name;
        install(app, scripted_state(name), data_dir);
        std::ofstream(control / "state-done") << name << "\n";
      } else if (verb == "ticks") {
        int count = 0;
        int gap_ms = 0;
        words >> count >> gap_ms;
        auto lan_state = app.states().try_get<tova::LanSyncState>();
        std::ofstream sent(control / "sent", std::ios::trunc);
        for (int k = 1; k <= count; ++k) {
          std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
          // The wall clock is read just before the event leaves.
          double at = 0;
          lan::update_and_emit_lan_sync_status(*lan_state->status, [&](lan::LanSyncStatus& status) {
            apply_tick(status, k);
            at = wall_ms();
          });
          sent << fmt::format("{} {:.3f}\n", k, at);
        }
        sent.flush();
        std::ofstream(control / "ticks-done") << count << "\n";
      }
    }
  }
}

// `--scripted-lan-app CONTROL EXE --data-dir DIR bridge --gui` (EXE, the executable's path the
// bridge session puts first, is not used): the application as the executable runs it for
// `bridge --gui`, with the scripted "host" state.
int run_scripted_app(int argc, char** argv) {
  if (argc != 8 || std::string(argv[4]) != "--data-dir" || std::string(argv[6]) != "bridge" ||
      std::string(argv[7]) != "--gui") {
    std::fprintf(stderr, "usage: %s %s CONTROL EXE --data-dir DIR bridge --gui\n", argv[0], kScriptedAppFlag);
    return 64;
  }
  const fs::path control = argv[2];
  const fs::path data_dir = argv[5];
  tova::set_config_dir_override(data_dir);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tova::StartOptions options;
  options.mode = tova::RunMode::Bridge;
  options.arguments = {"--data-dir", data_dir.string(), "bridge", "--gui"};
  auto started = tova::Application::start(options);
  if (!started) {
    std::fprintf(stderr, "start-up failed: %s\n", started.error().alert.c_str());
    return 2;
  }
  auto app = std::move(started).value();
  install(*app, scripted_state("host"), data_dir);
  std::thread(follow_control, std::ref(*app), control, data_dir).detach();
  std::optional<tova::StartupFailure> failure;
  const int status = tova::run_desktop(*app, stop_signals, true, options, failure);
  if (failure) die("the start failed: " + failure->alert);
  app->shutdown();
  // The control thread may still wait on its FIFO: end without running static destructors under it.
  std::fflush(nullptr);
  _exit(status);
}

// ---------------------------------------------------------------------------------------------
// The window, driven from this side.

fs::path self_exe() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) die("cannot read /proc/self/exe");
  return exe;
}

// The scripted application on `display`, its control folder `control` (the FIFO made here).
tova::testing::BridgeSession start_scripted_window(const fs::path& home, const std::string& display,
                                                   const fs::path& data, const fs::path& cache, const fs::path& control) {
  fs::create_directories(control);
  fs::create_directories(data);
  if (::mkfifo((control / "control").c_str(), 0600) != 0 && errno != EEXIST) die("mkfifo failed");
  auto env = tova::testing::desktop_env(home, display);
  if (!cache.empty()) env["XDG_CACHE_HOME"] = cache.string();
  const char* compositing = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  env["WEBKIT_DISABLE_COMPOSITING_MODE"] = compositing != nullptr ? compositing : "1";
  return tova::testing::BridgeSession(env, {"--data-dir", data.string(), "bridge", "--gui"},
                                      {self_exe().string(), kScriptedAppFlag, control.string()});
}

// Writes one line to the application's control FIFO and waits until `done` appears in the control
// folder (removed first), at most `seconds`.
void control_line(const fs::path& control, const std::string& line, const std::string& done, int seconds) {
  std::error_code ec;
  fs::remove(control / done, ec);
  {
    std::ofstream fifo(control / "control");
    if (!fifo) die("cannot open the control FIFO");
    fifo << line << "\n";
  }
  for (int i = 0; i < seconds * 50 && !fs::exists(control / done); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!fs::exists(control / done)) die("the application did not do \"" + line + "\"");
}


// ---------------------------------------------------------------------------------------------
// The benchmark.

constexpr int kRuns = 3;
// Openings per process after the first.
constexpr int kOpens = 10;
// Status events per process, and the time between two of them.
constexpr int kTicks = 20;
constexpr int kTickGapMs = 300;

// Page helpers of this benchmark: the title bar's LAN button, the drawer, and the test that the
// drawer shows the scripted status (READY, a script expression over `body`, the drawer's body).
constexpr const char* kLanPage = R"JS(
const lanButton = () => document.querySelector('.app-titlebar-tools [data-lan-state]')?.closest('button') ?? null;
// The body of the open drawer (a closed one stays in the document, hidden).
const drawerBody = () => document.querySelector('.lan-drawer.ant-drawer-open .lan-drawer-body');
const drawerGone = () => document.querySelector('.lan-drawer.ant-drawer-open') === null &&
  (document.querySelector('.lan-drawer .lan-drawer-body')?.offsetParent ?? null) === null;
const shown = () => { const body = drawerBody(); return body !== null && body.offsetParent !== null && (READY); };
)JS";

// What the drawer must show of the scripted "host" status before it counts as painted: an
// invitation's device in the pairing section, the last device found (device 63) in the devices
// section and a member in the room's list.
constexpr const char* kReadyHost =
    "[['pairing', 'Meeting room 3'], ['devices', 'Old Dell 4'], ['room', 'Member 200']].every(([section, text]) =>"
    " body.querySelector(`[data-section=\"${section}\"]`)?.textContent.includes(text))";

// The first opening, then OPENS openings with the drawer closed in between; the drawer stays open.
constexpr const char* kOpenScript = R"JS(
if (!await within(found(() => lanButton() !== null), 30000, 'no LAN button').then(() => true, () => false))
  return { error: 'no LAN button in the title bar' };
const open = async () => {
  await frame();
  const start = performance.now();
  lanButton().click();
  await within(found(shown), 20000, 'the drawer did not show the status');
  return (await frame()) - start;
};
const close = async () => {
  document.querySelector('.lan-drawer.ant-drawer-open .ant-drawer-close').click();
  await within(found(drawerGone), 10000, 'the drawer did not close');
  await frame();
  await new Promise((r) => setTimeout(r, 100));
};
const first = await open();
const opens = [];
for (let i = 0; i < OPENS; i++) {
  await close();
  opens.push(await open());
}
return { first, opens };
)JS";

// Records, for each tick k, the wall-clock time of the first frame after the drawer shows it.
constexpr const char* kTickRecorder = R"JS(
window.__lanTicks = {};
const body = drawerBody();
if (!body) return { error: 'the drawer is not open' };
const room = body.querySelector('[data-section="room"]');
const seen = (k) => room.textContent.includes(k % 2 === 1 ? String(500 + k) : `Member tick ${String(k).padStart(3, '0')}`);
let next = 1;
const look = () => {
  while (next <= TICKS && seen(next)) {
    const k = next++;
    requestAnimationFrame((t) => { window.__lanTicks[k] = performance.timeOrigin + t; });
  }
};
new MutationObserver(look).observe(body, { childList: true, subtree: true, characterData: true, attributes: true });
return {};
)JS";

constexpr const char* kTickResult = R"JS(
const end = performance.now() + 30000;
while (Object.keys(window.__lanTicks).length < TICKS && performance.now() < end) await frame();
return { painted: window.__lanTicks };
)JS";

// The sending times the application wrote, by tick.
std::map<int, double> sent_times(const fs::path& control) {
  std::map<int, double> out;
  std::ifstream in(control / "sent");
  int k = 0;
  double at = 0;
  while (in >> k >> at) out[k] = at;
  return out;
}

std::string page_script(const std::string& body, const std::string& ready) {
  std::string script = std::string(tova::bench::kPageHelpers) + kLanPage + body;
  for (auto at = script.find("READY"); at != std::string::npos; at = script.find("READY")) script.replace(at, 5, ready);
  script = tova::bench::replaced(script, "OPENS", kOpens);
  return tova::bench::replaced(script, "TICKS", kTicks);
}

void BM_LanDrawer(benchmark::State& state) {
  const std::string display = tova::bench::x_display();
  std::vector<double> first, opens, events, round_events, member_events;
  const fs::path cache = tova::bench::make_scratch("lan-drawer-cache");
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      const fs::path home = tova::bench::make_scratch("lan-drawer-home");
      {
        auto bridge = start_scripted_window(home, display, home / "data", cache, home / "control");
        const json::Value out = tova::bench::page_figures(bridge, 1, page_script(kOpenScript, kReadyHost), "LAN drawer");
        std::vector<double> run_opens;
        tova::bench::add_numbers(out, "opens", run_opens);
        tova::bench::page_figures(bridge, 2, page_script(kTickRecorder, kReadyHost), "LAN drawer ticks");
        // The events reach the bridge's output as well: it is read (by the page call) while they are sent.
        std::thread ticks([&] { control_line(home / "control", fmt::format("ticks {} {}", kTicks, kTickGapMs), "ticks-done", 60); });
        const json::Value painted =
            tova::bench::member(tova::bench::page_figures(bridge, 3, page_script(kTickResult, kReadyHost), "LAN drawer ticks"), "painted");
        ticks.join();
        const auto sent = sent_times(home / "control");
        std::vector<double> run_events;
        for (const auto& [k, at] : sent) {
          const double shown_at = tova::bench::number_at(painted, std::to_string(k));
          if (shown_at < 0) die(fmt::format("tick {} was not shown", k));
          run_events.push_back(shown_at - at);
          (k % 2 == 1 ? round_events : member_events).push_back(shown_at - at);
        }
        const double run_first = tova::bench::number_at(out, "first");
        std::fprintf(stderr, "run %d: first opening %.1f ms; openings p50 %.1f ms, max %.1f ms; events p50 %.1f ms, max %.1f ms\n",
                     run, run_first, tova::bench::percentile(run_opens, 0.5), tova::bench::percentile(run_opens, 1.0),
                     tova::bench::percentile(run_events, 0.5), tova::bench::percentile(run_events, 1.0));
        first.push_back(run_first);
        opens.insert(opens.end(), run_opens.begin(), run_opens.end());
        events.insert(events.end(), run_events.begin(), run_events.end());
      }
      tova::bench::remove_scratch(home);
    }
  }
  tova::bench::remove_scratch(cache);
  using tova::bench::percentile;
  std::fprintf(stderr,
               "first opening: p50 %.1f ms, max %.1f ms; openings: p50 %.1f ms, p90 %.1f ms, max %.1f ms; "
               "status event to painted: p50 %.1f ms, p90 %.1f ms, max %.1f ms (a sync round's counts p50 %.1f ms, "
               "a member renamed p50 %.1f ms)\n",
               percentile(first, 0.5), percentile(first, 1.0), percentile(opens, 0.5), percentile(opens, 0.9),
               percentile(opens, 1.0), percentile(events, 0.5), percentile(events, 0.9), percentile(events, 1.0),
               percentile(round_events, 0.5), percentile(member_events, 0.5));
  state.counters["open_ms_first_p50"] = percentile(first, 0.5);
  state.counters["open_ms_first_max"] = percentile(first, 1.0);
  state.counters["open_ms_p50"] = percentile(opens, 0.5);
  state.counters["open_ms_p90"] = percentile(opens, 0.9);
  state.counters["event_ms_p50"] = percentile(events, 0.5);
  state.counters["event_ms_p90"] = percentile(events, 0.9);
  state.counters["event_ms_round_p50"] = percentile(round_events, 0.5);
  state.counters["event_ms_member_p50"] = percentile(member_events, 0.5);
}
BENCHMARK(BM_LanDrawer)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// The screenshots.

// Opens the drawer afresh (closed first when open, so both statuses are read on opening) and
// waits until it shows the discovery state and the sections had time to read what they read.
constexpr const char* kOpenForShots = R"JS(
const button = await until(() => lanButton(), 20000);
if (!button) return { error: 'no LAN button' };
const close = document.querySelector('.lan-drawer.ant-drawer-open .ant-drawer-close');
if (close) {
  close.click();
  if (!await until(drawerGone, 5000)) return { error: 'the drawer did not close' };
}
button.click();
if (!await until(() => drawerBody()?.querySelector('[data-section]'), 20000)) return { error: 'the drawer did not open' };
// The discovery state is read with the status; sections read their own data after that.
const tag = () => drawerBody().querySelector('.lan-drawer-discovery');
if (!await until(() => tag() && !/读取|Reading/.test(tag().textContent), 10000)) return { error: 'no discovery state' };
await sleep(800);
return { sections: [...drawerBody().querySelectorAll('[data-section]')].map((el) => el.dataset.section) };
)JS";

// Scrolls the drawer's body so that `SECTION` (or the top, for "top") starts at its top, or with
// EDGE "end", ends at its bottom. "tall" when the section does not fit in the body.
constexpr const char* kScrollTo = R"JS(
const body = drawerBody();
if (!body) return 'the drawer is not open';
if ('SECTION' === 'top') {
  body.scrollTop = 0;
  return 'ok';
}
const section = body.querySelector('[data-section="SECTION"]');
if (!section) return 'no section SECTION';
section.scrollIntoView({ block: 'EDGE' });
return section.getBoundingClientRect().height > body.clientHeight ? 'tall' : 'ok';
)JS";

// What a look at the open drawer can miss: buttons and switches without a name a screen reader
// can say, codes or text keys shown as they are instead of their sentence.
constexpr const char* kAudit = R"JS(
const body = drawerBody();
if (!body) return ['the drawer is not open'];
const problems = [];
for (const el of body.querySelectorAll('button, [role="switch"], [role="button"], input, textarea')) {
  const label = el.getAttribute('aria-label') || el.getAttribute('title') || el.getAttribute('aria-labelledby') ||
    el.textContent.trim() || el.getAttribute('placeholder') || (el.id && body.querySelector(`label[for="${el.id}"]`)) ||
    el.closest('label')?.textContent.trim();
  if (!label) problems.push(`no name: ${el.outerHTML.slice(0, 160)}`);
}
const text = body.innerText;
for (const m of text.matchAll(/\b(?:SYNC|TRANSFER)_[A-Z_]{3,}\b|\blan_[a-z]+_[a-z_]+\b|\{[a-z]+[,}]/g)) problems.push(`shown as is: ${m[0]}`);
return [...new Set(problems)];
)JS";

std::string with_name(std::string text, const std::string& name, const std::string& value) {
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
    text.replace(at, name.size(), value);
  return text;
}

int run_screenshots(const fs::path& out_dir) {
  const std::string display = tova::bench::x_display();
  const fs::path home = tova::bench::make_scratch("lan-drawer-shots");
  const fs::path control = home / "control";
  const fs::path shared_shots = "/tmp/ui-shots/lan";
  fs::create_directories(out_dir);
  fs::create_directories(shared_shots);
  int failures = 0;
  {
    auto bridge = start_scripted_window(home, display, home / "data", {}, control);
    int id = 0;
    const tova::testing::WindowCalls calls{
        [&](const std::string& name, const json::Value& args) {
          return tova::testing::bridge_answer(bridge.call(++id, name, args));
        },
        [&](const std::string& body) {
          const std::string script = tova::testing::page_waits(5000) + kLanPage + body;
          return tova::testing::bridge_answer(bridge.send(tova::testing::page_request(++id, with_name(script, "READY", "true"))));
        }};
    // Every state in the four looks, then the hosted room in the compact layout.
    struct Look {
      const char* theme;
      const char* language;
      bool compact;
    };
    for (const Look& look : {Look{"light", "en_US", false}, Look{"light", "zh_CN", false}, Look{"dark", "en_US", false},
                              Look{"dark", "zh_CN", false}, Look{"light", "en_US", true}, Look{"dark", "zh_CN", true}}) {
      const char* theme = look.theme;
      const char* language = look.language;
      {
        auto loaded = json::parse(calls.command("load_settings", json::Value(json::Object{})));
        if (!loaded || !loaded->is_object()) die("load_settings failed");
        json::Object settings = loaded->as_object();
        settings.set("lan_transfer_sidebar_compact", json::Value(look.compact));
        calls.command("save_settings", json::Value(json::Object{{"settingsData", json::Value(std::move(settings))}}));
        const std::string applied =
            tova::testing::apply_look(calls, theme, language, "document.querySelector('.app-titlebar-tools [data-lan-state]')");
        if (!applied.empty()) die(applied);
      }
      const std::vector<std::string> states =
          look.compact ? std::vector<std::string>{"host"} : std::vector<std::string>{"host", "member", "stopped", "off"};
      {
        for (const std::string& state_name : states) {
          const char* state = state_name.c_str();
          control_line(control, std::string("state ") + state, "state-done", 10);
          const std::string opened = calls.page(kOpenForShots);
          auto reply = json::parse(opened);
          const json::Value* sections = reply ? reply->get("sections") : nullptr;
          if (sections == nullptr || !sections->is_array()) die(fmt::format("{} {} {}: {}", state, theme, language, opened));
          if (auto audit = json::parse(calls.page(kAudit)); audit && audit->is_array())
            for (const auto& problem : audit->as_array())
              std::fprintf(stderr, "audit %s %s %s: %s\n", state, theme, language, problem.as_string().c_str());
          std::vector<std::string> names = {"top"};
          for (const auto& w : sections->as_array()) names.push_back(w.as_string());
          const auto shoot = [&](const std::string& name) {
            calls.page(tova::testing::kSettleForScreenshot);
            const std::string shot = tova::testing::shoot_screen(display, out_dir, name);
            if (!shot.empty()) die("screenshot: " + shot);
            std::error_code ec;
            fs::copy_file(out_dir / (name + ".png"), shared_shots / (name + ".png"), fs::copy_options::overwrite_existing, ec);
            fs::remove(fs::path("/tmp/ui-shots") / (name + ".png"), ec);
            std::fprintf(stderr, "%s\n", name.c_str());
          };
          for (const auto& section : names) {
            const std::string scrolled = calls.page(with_name(with_name(kScrollTo, "SECTION", section), "EDGE", "start"));
            if (scrolled != "\"ok\"" && scrolled != "\"tall\"") {
              std::fprintf(stderr, "%s %s: %s\n", state, section.c_str(), scrolled.c_str());
              ++failures;
              continue;
            }
            const std::string name =
                fmt::format("lan-{}-{}-{}-{}{}", state, section, theme, language, look.compact ? "-compact" : "");
            shoot(name);
            // A section taller than the drawer is also shown from its end.
            if (scrolled == "\"tall\"") {
              calls.page(with_name(with_name(kScrollTo, "SECTION", section), "EDGE", "end"));
              shoot(name + "-end");
            }
          }
        }
      }
    }
  }
  tova::bench::remove_scratch(home);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == kScriptedAppFlag) return run_scripted_app(argc, argv);
  if (argc == 3 && std::string(argv[1]) == "--screenshots") return run_screenshots(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
