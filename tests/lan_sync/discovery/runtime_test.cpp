/*
 * Starts and stops the LAN runtime in a test rig with scripted failures, real loopback listeners
 * and a simulated mDNS network. A start binds the pairing listener, makes or reads the identity,
 * loads the remembered group, binds the recovery listener, registers the service and then spawns
 * three threads. A failure at one of these steps undoes the acquired resources but keeps the
 * files. Shutdown raises the stop flag first and waits for the threads before it returns.
 * DiscoveryState sits above this: it holds the running runtime, the network setting and the last
 * error, and the tests reach it through ensure_lan_runtime_started and the stop functions.
 */
#include "lan_sync/discovery/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "lan_sync/discovery/network_settings.h"
#include "lan_sync/discovery/runtime_test_support.h"
#include "lan_sync/status/invitation_table.h"
#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/trust/identity.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using namespace runtime_testing;
using ::tova::testing::read_file;
using ::tova::testing::write_file;

constexpr char kRuntimeTestPeer[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
// The expected spawn order. The failure table relies on the same order: a failure at spawn 2 means
// that the discovery thread is already running.
const std::vector<std::string> kRuntimeThreadOrder = {std::string(kLanDiscoveryThreadName),
                                               std::string(kRecoveryListenerThreadName),
                                               std::string(kGroupRecoveryThreadName)};

// Accepts exactly 32 digits, the text form of 16 bytes. Upper-case digits are refused, because a
// newly made id must be written in lower case.
bool runtime_test_is_lower_hex_id(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool runtime_test_recovery_loaded(const LanSyncState& lan) {
  // The recovery state is shared with the runtime's threads, so even this short look at the path
  // takes its lock. The path has a value once the group file has been loaded, including when there
  // was no file to read.
  PoisonLock lock(lan.runtime->recovery->mutex);
  return lan.runtime->recovery->path.has_value();
}

// Inheriting the rig lets tests use its members directly. The aliases such as LanRuntimeStart name
// the same fixture, but TEST_F takes the suite name from the word it is given, so each alias is
// reported as a suite of its own.
class LanRuntimeTest : public ::testing::Test, public RuntimeRig {};
using LanRuntimeStart = LanRuntimeTest;

TEST_F(LanRuntimeStart, FirstStartMakesTheIdentityAdvertisesItAndRunsThreeThreads) {
  auto runtime = start();
  ASSERT_TRUE(runtime) << runtime.error();
  // Valid only until the runtime is handed to shutdown_lan_runtime below. The checks after that go
  // through lan_->runtime, a separate object that outlives it.
  LanRuntime& r = **runtime;

  auto document = read_device_identity_document(read_file(identity_file()));
  ASSERT_TRUE(document);
  EXPECT_TRUE(runtime_test_is_lower_hex_id(document->id)) << document->id;
  EXPECT_TRUE(document->peers.empty());
  EXPECT_EQ(hex_encode_bytes(r.device_id), document->id);
  EXPECT_TRUE(runtime_test_recovery_loaded(*lan_));

  EXPECT_EQ(spawned(), kRuntimeThreadOrder);
  EXPECT_TRUE(r.discovery_thread && r.recovery_listener_thread && r.group_recovery_thread);
  // The trust state published for others must be the very object the runtime's context uses, not
  // an equal copy, so this compares pointers.
  EXPECT_EQ(current_trust_state(*lan_->runtime), r.context->trust);
  EXPECT_EQ(lan_->runtime->recovery_port.load(), r.context->recovery_port);
  EXPECT_NE(r.context->recovery_port, 0);

  // The other device on the link sees this one under its id, with both ports.
  Heard heard;
  ASSERT_TRUE(discovery_testing::eventually([&] {
    // The local variable heard hides the rig's function of the same name, hence the explicit this.
    auto more = this->heard();
    heard.resolved.insert(heard.resolved.end(), more.resolved.begin(), more.resolved.end());
    return !heard.resolved.empty();
  }));
  const mdns::ServiceResolved& service = heard.resolved.front();
  EXPECT_EQ(service.full_name, document->id + "." + std::string(kDiscoveryServiceType));
  // ports_ follows the order of binding: index 0 is the pairing listener, index 1 the recovery
  // listener. The service port announces the first and the TXT entry the second.
  EXPECT_EQ(service.port, ports_.at(0));
  EXPECT_EQ(service.txt.get("recovery_port"), std::to_string(ports_.at(1)));
  EXPECT_EQ(ports_.at(1), r.context->recovery_port);

  // Both listeners take connections while the runtime runs.
  for (std::uint16_t port : ports_) {
    const int fd = discovery_testing::loopback_connect(port);
    EXPECT_GE(fd, 0) << port;
    if (fd >= 0) ::close(fd);
  }

  shutdown_lan_runtime(std::move(*runtime));
  EXPECT_EQ(threads_started(), 3u);
  EXPECT_TRUE(all_threads_ended());
  EXPECT_TRUE(all_listeners_closed());
  EXPECT_GE(this->heard().removed, 1u);  // it said goodbye
  // Both published values are reset, so nothing that outlives the runtime still points at its
  // trust state or its closed port.
  EXPECT_EQ(current_trust_state(*lan_->runtime), nullptr);
  EXPECT_EQ(lan_->runtime->recovery_port.load(), 0);
}

TEST_F(LanRuntimeStart, AnExistingIdentityIsKept) {
  // The id is stored in upper case on purpose. It must decode to the same bytes as kOwnId, and the
  // file must keep its spelling, so reading does not normalise and rewrite it.
  const std::string text = R"({"version":1,"id":"0A1B2C3D4E5F60718293A4B5C6D7E8F9","peers":[{"id":")" +
                           std::string(kRuntimeTestPeer) + R"(","name":"Other"}]})";
  fs::create_directories(config_dir());
  write_file(identity_file(), text);
  auto runtime = start();
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ((*runtime)->device_id, discovery_testing::kOwnId);
  EXPECT_EQ(read_file(identity_file()), text);
  shutdown_lan_runtime(std::move(*runtime));
}

// Each failure returns its code, releases what was acquired and leaves what outlives a runtime.
TEST(LanRuntimeStartFailure, EveryFailedStepIsUndone) {
  struct Case {
    const char* what;
    std::function<void(RuntimeRig&)> arrange;
    std::string_view error;
    // False in the first row only, because the pairing listener is bound before the identity is
    // made and the group loaded. From the second bind on, both are in place and survive the failed
    // start.
    bool identity_and_recovery_stay;
    int facility_shutdowns;
    // Threads that really ran before the failure: when the third spawn fails, two were started and
    // both must have ended.
    std::size_t threads;
  };
  // The fail_..._at_ numbers count from 1. The facility shutdown count turns from 0 to 1 once a
  // facility was created, so a refused registration already has one to shut down.
  const std::vector<Case> cases = {
      {"pairing listener not bound", [](RuntimeRig& rig) { rig.fail_bind_at_ = 1; }, kSyncDiscoveryListenFailed, false,
       0, 0},
      {"recovery listener not bound", [](RuntimeRig& rig) { rig.fail_bind_at_ = 2; }, kSyncDiscoveryListenFailed, true,
       0, 0},
      {"no facility", [](RuntimeRig& rig) { rig.fail_facility_ = true; }, kSyncDiscoveryFailed, true, 0, 0},
      {"registration refused", [](RuntimeRig& rig) { rig.refuse_register_ = true; }, kSyncDiscoveryFailed, true, 1,
       0},
      {"discovery thread not started", [](RuntimeRig& rig) { rig.fail_spawn_at_ = 1; }, kSyncWorkerFailed, true, 1,
       0},
      {"recovery listener thread not started", [](RuntimeRig& rig) { rig.fail_spawn_at_ = 2; }, kSyncWorkerFailed,
       true, 1, 1},
      {"group recovery thread not started", [](RuntimeRig& rig) { rig.fail_spawn_at_ = 3; }, kSyncWorkerFailed, true,
       1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A rig per row gives each failure its own configuration folder and counters. A shared one
    // would carry an identity from one row into the next and hide whether this start made it.
    RuntimeRig rig;
    c.arrange(rig);
    auto runtime = rig.start();
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error(), c.error);
    EXPECT_EQ(fs::exists(rig.identity_file()), c.identity_and_recovery_stay);
    EXPECT_EQ(runtime_test_recovery_loaded(*rig.lan_), c.identity_and_recovery_stay);
    EXPECT_TRUE(rig.all_listeners_closed());
    EXPECT_EQ(rig.shutdowns_->load(), c.facility_shutdowns);
    EXPECT_EQ(rig.threads_started(), c.threads);
    EXPECT_TRUE(rig.all_threads_ended());  // those started were awaited before the error came back
    EXPECT_EQ(current_trust_state(*rig.lan_->runtime), nullptr);
    EXPECT_EQ(rig.lan_->runtime->recovery_port.load(), 0);
  }
}

TEST_F(LanRuntimeStart, AnIdentityFileItCannotUseIsRefusedAndLeftAlone) {
  const std::string valid = R"({"version":1,"id":"0a1b2c3d4e5f60718293a4b5c6d7e8f9","peers":[]})";
  struct Case {
    const char* what;
    std::string text;
    bool starts;
  };
  std::string at_cap = valid;
  // Padding with spaces keeps the JSON valid, so the two sizes differ only in whether they fit the
  // inclusive cap.
  at_cap.resize(131'072, ' ');
  std::string over_cap = valid;
  over_cap.resize(131'073, ' ');
  const std::vector<Case> cases = {
      {"at the 131,072-byte cap", at_cap, true},
      {"131,073 bytes", over_cap, false},
      {"does not parse", "{\"version\":1", false},
      {"invalid id", R"({"version":1,"id":"xyz","peers":[]})", false},
  };
  fs::create_directories(config_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(identity_file(), c.text);
    auto runtime = start();
    EXPECT_EQ(static_cast<bool>(runtime), c.starts);
    // Too large, broken and invalid all give the same code. The start does not replace such a file
    // with a new identity, which would lose the old id and its trusted devices.
    if (!runtime) EXPECT_EQ(runtime.error(), kSyncTrustLoadFailed);
    if (runtime) shutdown_lan_runtime(std::move(*runtime));
    EXPECT_EQ(read_file(identity_file()), c.text);
    EXPECT_TRUE(all_listeners_closed());
  }
}

TEST_F(LanRuntimeStart, ARememberedGroupThatCannotBeLoadedStopsTheStartButKeepsTheNewIdentity) {
  fs::create_directories(config_dir());
  // The text is well-formed JSON, but an array where a document is expected.
  write_file(config_dir() / kRecoveryFileName, "[]");
  auto runtime = start();
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error(), kSyncRecoveryLoadFailed);
  // The identity was written before the group file was read. It stays, so the next start continues
  // with the same id.
  EXPECT_TRUE(fs::exists(identity_file()));
  EXPECT_EQ(read_file(config_dir() / kRecoveryFileName), "[]");
  EXPECT_TRUE(all_listeners_closed());
  // One bind means that the start ended between the two listeners: pairing was bound and closed
  // again, and the recovery listener was not attempted.
  EXPECT_EQ(binds_, 1);
}

TEST_F(LanRuntimeStart, RegistrationBrowsesSubscribesAndRegistersThisDevice) {
  // Calls register_discovery_service directly, with no runtime or threads around it. The two ports
  // differ so that a mix-up would show: 4242 belongs in the TXT entry and 5151 in the service
  // itself.
  auto context = discovery_testing::discovery_test_context("Desk", 4242);
  auto twin = std::make_shared<mdns::MdnsTwin>(network_, mdns::MdnsOptions{},
                                               std::vector<mdns::Ipv4Address>{{192, 168, 1, 10}});
  auto receivers = register_discovery_service(*twin, *context, discovery_testing::kOwnId, 5151);
  ASSERT_TRUE(receivers) << receivers.error();
  auto registration = twin->registration();
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->instance_name, discovery_testing::kOwnIdHex);
  EXPECT_EQ(registration->port, 5151);
  EXPECT_EQ(registration->txt.get("recovery_port"), "4242");
  auto first = receivers->browse.try_receive();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<mdns::SearchStarted>(*first));
  // An error reported by the facility must come out of the events receiver, which shows that the
  // monitor subscription is in place beside the browse.
  twin->report(mdns::FacilityError{"boom"});
  EXPECT_TRUE(receivers->events.try_receive().has_value());

  // Registration has three steps that can be refused. Each refusal must surface as the same code,
  // whichever steps succeeded before it.
  for (auto refused : {mdns::MdnsTwinOperation::Browse, mdns::MdnsTwinOperation::Monitor,
                       mdns::MdnsTwinOperation::Register}) {
    SCOPED_TRACE(static_cast<int>(refused));
    mdns::MdnsTwin failing(network_, mdns::MdnsOptions{}, {{192, 168, 1, 11}});
    failing.refuse(refused, true);
    auto result = register_discovery_service(failing, *context, discovery_testing::kOwnId, 5151);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kSyncDiscoveryFailed);
  }
}

TEST(LanThreadSpawn, DefaultSpawnerNamesTheThreadWithinFifteenBytes) {
  std::string name;
  auto thread = spawn_named_lan_thread(kRecoveryListenerThreadName, [&] {
    char buffer[32] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof(buffer));
    name = buffer;
    // An exception that leaves a std::thread body terminates the process. The test getting past
    // the join shows that the spawner catches it.
    throw std::runtime_error("a body that throws still ends its thread");
  });
  ASSERT_TRUE(thread);
  // Joining first also makes it correct to read name here, because the other thread wrote it
  // without a lock.
  thread->join();
  // Linux allows 16 bytes for a thread name including the end mark and rejects longer ones instead
  // of cutting them. The spawner therefore has to shorten the name itself, here to its first 15
  // characters.
  EXPECT_EQ(name, "tovaline-recove");
}

using LanRuntimeShutdown = LanRuntimeTest;

TEST_F(LanRuntimeShutdown, BreaksPairingConnectionsCancelsActiveInvitationsAndClosesTheRefreshChannel) {
  auto runtime = start();
  ASSERT_TRUE(runtime) << runtime.error();
  // These handles are taken before the shutdown consumes the runtime, so the shared tables can
  // still be inspected afterwards.
  auto invitations = (*runtime)->invitations;
  auto refresh = (*runtime)->refresh;
  auto registry = (*runtime)->pairing_sockets;
  ASSERT_TRUE(
      queue_pair_invitation(*invitations, "i1", kRuntimeTestPeer, "Other", kInvitationIncoming, kInvitationPending));
  ASSERT_TRUE(queue_pair_invitation(*invitations, "i2", "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf", "Third",
                                    kInvitationOutgoing, kInvitationSending));
  // i2 has reached a final phase before the shutdown, while i1 is still pending. Only i1 may
  // change to cancelled; overwriting i2 would lose the answer it already got.
  set_invitation_phase(*invitations, "i2", kInvitationDeclined, std::nullopt, std::nullopt);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  {
    PoisonLock lock(registry->mutex);
    // Stands in for a pairing connection in progress: the registry gets one end and the test
    // watches the other.
    registry->sockets["conn"] = pair[0];
  }
  auto [sender, receiver] = RefreshReply::make();
  {
    PoisonLock lock(refresh->mutex);
    // A refresh request is left waiting for the worker. The shutdown must not leave its requester
    // without an outcome.
    refresh->pending.emplace(std::move(sender));
  }

  shutdown_lan_runtime(std::move(*runtime));
  EXPECT_TRUE(all_threads_ended());
  // The zero wait means the connection must already be broken when shutdown_lan_runtime returns,
  // not some time later.
  EXPECT_TRUE(discovery_testing::peer_closed(pair[1], std::chrono::milliseconds(0)));
  ::close(pair[1]);
  EXPECT_TRUE(registry->sockets.empty());
  EXPECT_EQ(invitations->entries.at("i1").phase, kInvitationCancelled);
  EXPECT_EQ(invitations->entries.at("i2").phase, kInvitationDeclined);
  EXPECT_TRUE(refresh->closed);
  // The worker may have taken the request and answered it before the stop; either way its requester
  // is not left waiting.
  std::optional<Status<>> reply;
  // The deadline is now, so this does not wait. A reply or a closed channel both pass, and only a
  // request that is still open gives TimedOut.
  EXPECT_NE(receiver.wait_until(std::chrono::steady_clock::now(), reply), RefreshReply::Wait::TimedOut);
}

TEST_F(LanRuntimeShutdown, GroupRecoveryWorkerGetsTheRuntimesTablesAndEndsAtTheStop) {
  // The worker writes what it saw on its own thread: under the lock, which the wait below takes
  // too, so the reads after it see the whole copy.
  std::mutex seen_mutex;
  GroupRecoveryWorkerInputs seen;
  std::atomic<bool> saw_stop{false};
  // Set before start(), since the group recovery thread is spawned during the start and runs this
  // body. The lambda refers to locals of the test, so its thread has to end before they go.
  set_group_recovery_worker([&](GroupRecoveryWorkerInputs inputs) {
    {
      std::lock_guard lock(seen_mutex);
      seen = inputs;
    }
    // Blocks until the runtime's stop flag is raised. A worker that ignored the flag would keep
    // the shutdown waiting.
    wait_for_lan_stop_flag(inputs);
    saw_stop = true;
  });
  auto runtime = start();
  ASSERT_TRUE(runtime) << runtime.error();
  // A non-null stop pointer shows that the copy was made. All fields were written under the same
  // lock, so they can be read together after this.
  ASSERT_TRUE(discovery_testing::eventually([&] {
    std::lock_guard lock(seen_mutex);
    return seen.stop != nullptr;
  }));
  EXPECT_EQ(seen.stop, (*runtime)->stop);
  EXPECT_EQ(seen.context, (*runtime)->context);
  EXPECT_EQ(seen.devices, (*runtime)->devices);
  EXPECT_EQ(seen.invitations, (*runtime)->invitations);
  shutdown_lan_runtime(std::move(*runtime));
  // The flag is set after the wait has ended, so true here means that the shutdown waited for the
  // worker to finish its body.
  EXPECT_TRUE(saw_stop);
}

TEST_F(LanRuntimeShutdown, AHolderDroppedWithARunningRuntimeStopsItsThreadsFirst) {
  auto runtime = start();
  ASSERT_TRUE(runtime) << runtime.error();
  {
    auto discovery = std::make_unique<DiscoveryState>();
    discovery->runtime = std::move(*runtime);
  }  // the holder goes with its runtime: no thread may be left joinable (that would end the process)
  EXPECT_TRUE(all_threads_ended());
}

// Both stoppers must raise the stop flag before they queue for session_change, and take the
// runtime down only once they hold it. An operation under way is thus told to end but is not
// pulled apart.
TEST_F(LanRuntimeShutdown, TheSwitchOffAndTheExitWaitForTheOperationLock) {
  const std::vector<std::pair<const char*, std::function<void(DiscoveryState&)>>> stoppers = {
      {"switch off", [](DiscoveryState& discovery) { EXPECT_TRUE(stop_running_lan_runtime(discovery)); }},
      {"exit",
       [](DiscoveryState& discovery) {
         // The exit path sets stopped before it stops the runtime, so that no later call can start
         // a new one.
         discovery.stopped = true;
         stop_lan_runtime_at_exit(discovery);
       }},
  };
  for (const auto& [what, stopper] : stoppers) {
    SCOPED_TRACE(what);
    DiscoveryState discovery;
    auto runtime = start();
    ASSERT_TRUE(runtime) << runtime.error();
    auto stop = (*runtime)->stop;
    discovery.runtime = std::move(*runtime);

    // The test plays the running operation by holding the lock the stoppers need. Another thread
    // then runs the stopper, as it would block this one.
    lan_->runtime->session_change.lock();
    // A reference of its own: clang 14 cannot capture a structured binding in a lambda.
    const auto& stop_it = stopper;
    auto stopping = std::async(std::launch::async, [&] { stop_it(discovery); });
    ASSERT_TRUE(discovery_testing::eventually([&] { return stop->load(); }));  // flag first, then the wait
    // The timeout is the expected result: with the flag already up, the stopper must still be
    // waiting after 100 ms.
    EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    lan_->runtime->session_change.unlock();
    stopping.get();
    EXPECT_EQ(discovery.runtime, nullptr);
    EXPECT_TRUE(all_threads_ended());
  }
}

TEST_F(LanRuntimeShutdown, APoisonedOperationLockKeepsTheRuntimeUntilTheExitStopsIt) {
  DiscoveryState discovery;
  auto runtime = start();
  ASSERT_TRUE(runtime) << runtime.error();
  auto invitations = (*runtime)->invitations;
  ASSERT_TRUE(
      queue_pair_invitation(*invitations, "i1", kRuntimeTestPeer, "Other", kInvitationIncoming, kInvitationPending));
  discovery.runtime = std::move(*runtime);
  // Marks the lock as if a holder had failed while changing the session. The ordinary stop must
  // then report an error, while the exit has to go on regardless.
  lan_->runtime->session_change.mark_poisoned();

  {
    // stop_lan_runtime_in_slot works on the slot it is given, so the caller holds the mutex that
    // guards it.
    PoisonLock lock(discovery.runtime_mutex);
    auto stopped = stop_lan_runtime_in_slot(discovery.runtime);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), kSyncStateUnavailable);
  }
  ASSERT_NE(discovery.runtime, nullptr);
  // The refused stop is not without effect: the flag was raised and the invitation cancelled
  // before the poisoned lock was reached. The runtime stays in its slot so that the exit can still
  // finish it.
  EXPECT_TRUE(discovery.runtime->stop->load());
  EXPECT_EQ(invitations->entries.at("i1").phase, kInvitationCancelled);

  discovery.stopped = true;
  stop_lan_runtime_at_exit(discovery);
  EXPECT_EQ(discovery.runtime, nullptr);
  EXPECT_TRUE(all_threads_ended());
}

using EnsureLanRuntime = LanRuntimeTest;

// Separates three outcomes: running, switched off without an error, and failed with an error. Only
// a failed settings load leaves loaded false. The two rows without a file go through the
// migration, where a trusted device makes the difference.
TEST_F(EnsureLanRuntime, StartsOnlyWhenTheSettingIsOn) {
  struct Case {
    const char* what;
    std::optional<std::string> settings;  // file text; nullopt: no file
    bool trusted_identity;
    bool runs;
    std::optional<std::string_view> last_error;
    bool loaded;
  };
  const std::string trusting = R"({"version":1,"id":"0a1b2c3d4e5f60718293a4b5c6d7e8f9","peers":[{"id":")" +
                               std::string(kRuntimeTestPeer) + R"(","name":"Other"}]})";
  const std::vector<Case> cases = {
      {"on", R"({"version":1,"enabled":true})", false, true, std::nullopt, true},
      {"off", R"({"version":1,"enabled":false})", true, false, std::nullopt, true},
      {"no file, nothing from before", std::nullopt, false, false, std::nullopt, true},
      {"no file, a trusted device", std::nullopt, true, true, std::nullopt, true},
      {"invalid file", R"({"version":2,"enabled":true})", true, false, kSyncNetworkLoadFailed, false},
      {"oversized file", std::string(1025, ' '), false, false, kSyncNetworkLoadFailed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier rows may have left a migrated settings file or a new identity, either of which would
    // change what the next row decides.
    fs::remove_all(config_dir());
    fs::create_directories(config_dir());
    if (c.settings) write_file(config_dir() / kNetworkSettingsFileName, *c.settings);
    if (c.trusted_identity) write_file(identity_file(), trusting);
    DiscoveryState discovery;
    // An old error is planted in each row. Success and a plain "off" must both clear it, and a
    // failure must replace it.
    discovery.last_error = "EARLIER";
    ensure_lan_runtime_started(discovery, lan_, nullptr);
    EXPECT_EQ(discovery.runtime != nullptr, c.runs);
    EXPECT_EQ(discovery.last_error, c.last_error ? std::optional<std::string>(*c.last_error) : std::nullopt);
    EXPECT_EQ(discovery.network.loaded, c.loaded);
    // The identity snapshot is filled only when a runtime came up, even though the rows with a
    // trusted device have an identity file on disk.
    EXPECT_EQ(discovery.identity.has_value(), c.runs);
    if (c.runs) {
      EXPECT_EQ(discovery.identity->device_id, hex_encode_bytes(discovery.runtime->device_id));
      EXPECT_EQ(discovery.identity->trusted.size(), c.trusted_identity ? 1u : 0u);
    }
    // In rows that started nothing the pointer is empty, and the call has to accept that.
    shutdown_lan_runtime(std::move(discovery.runtime));
    EXPECT_TRUE(all_threads_ended());
  }
}

TEST_F(EnsureLanRuntime, AFailedLoadIsRetriedAtTheNextAttempt) {
  fs::create_directories(config_dir());
  write_file(config_dir() / kNetworkSettingsFileName, "{");
  DiscoveryState discovery;
  // The text "{" fails to parse, so the setting stays unloaded. That is what makes the second
  // attempt read the corrected file instead of repeating the old error.
  ensure_lan_runtime_started(discovery, lan_, nullptr);
  EXPECT_EQ(discovery.last_error, std::string(kSyncNetworkLoadFailed));
  write_file(config_dir() / kNetworkSettingsFileName, R"({"version":1,"enabled":true})");
  ensure_lan_runtime_started(discovery, lan_, nullptr);
  ASSERT_NE(discovery.runtime, nullptr);
  EXPECT_EQ(discovery.last_error, std::nullopt);
  shutdown_lan_runtime(std::move(discovery.runtime));
}

TEST_F(EnsureLanRuntime, FailuresLandInTheLastError) {
  fs::create_directories(config_dir());
  write_file(config_dir() / kNetworkSettingsFileName, R"({"version":1,"enabled":true})");
  // The settings load as "on" and the failure comes later, in the start itself, so its own code is
  // what must reach last_error.
  fail_facility_ = true;
  DiscoveryState discovery;
  ensure_lan_runtime_started(discovery, lan_, nullptr);
  EXPECT_EQ(discovery.runtime, nullptr);
  EXPECT_EQ(discovery.last_error, std::string(kSyncDiscoveryFailed));
  EXPECT_FALSE(discovery.identity.has_value());

  // A configuration folder that cannot be made.
  write_file(scratch_.path() / "plain", "x");
  set_config_dir_override(scratch_.path() / "plain" / "config");
  // The first object has its settings loaded already and would not need the folder. A new one has
  // to read them and so meets the unusable path.
  DiscoveryState blocked;
  ensure_lan_runtime_started(blocked, lan_, nullptr);
  EXPECT_EQ(blocked.last_error, std::string(kSyncNetworkLoadFailed));
  EXPECT_FALSE(blocked.network.loaded);
}

TEST_F(EnsureLanRuntime, PoisonedSlotsDoNotStopTheStartButDoStopTheSwitchOff) {
  fs::create_directories(config_dir());
  write_file(config_dir() / kNetworkSettingsFileName, R"({"version":1,"enabled":true})");
  DiscoveryState discovery;
  // Both mutexes guarding the slots are poisoned. The start is expected to carry on with the
  // values it finds, while the switch-off gives up at once.
  discovery.network_mutex.mark_poisoned();
  discovery.runtime_mutex.mark_poisoned();
  ensure_lan_runtime_started(discovery, lan_, nullptr);
  ASSERT_NE(discovery.runtime, nullptr);

  auto refused = stop_running_lan_runtime(discovery);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSyncStateUnavailable);
  ASSERT_NE(discovery.runtime, nullptr);
  // The refusal came before anything was touched, so the flag is still down and the runtime works
  // on. This differs from a poisoned session_change, where the flag is raised before the lock
  // fails.
  EXPECT_FALSE(discovery.runtime->stop->load());

  discovery.stopped = true;
  stop_lan_runtime_at_exit(discovery);
  EXPECT_EQ(discovery.runtime, nullptr);
  EXPECT_TRUE(all_threads_ended());
}

TEST_F(EnsureLanRuntime, ChangesNothingWhileARuntimeRunsOrAfterTheExitBegan) {
  fs::create_directories(config_dir());
  write_file(config_dir() / kNetworkSettingsFileName, R"({"version":1,"enabled":true})");
  DiscoveryState discovery;
  ensure_lan_runtime_started(discovery, lan_, nullptr);
  ASSERT_NE(discovery.runtime, nullptr);
  // Kept as a plain pointer for comparison: the second call must leave the same runtime in place,
  // not replace it with a similar one.
  LanRuntime* running = discovery.runtime.get();
  // Planted after the successful start. A call that has nothing to do must not clear it, unlike
  // one that really evaluates the setting.
  discovery.last_error = "KEPT";
  ensure_lan_runtime_started(discovery, lan_, nullptr);
  EXPECT_EQ(discovery.runtime.get(), running);
  EXPECT_EQ(discovery.last_error, std::string("KEPT"));
  // Three threads from the first start and none from the second; a restart would have made it six.
  EXPECT_EQ(spawned().size(), 3u);

  discovery.stopped = true;
  stop_lan_runtime_at_exit(discovery);
  EXPECT_EQ(discovery.runtime, nullptr);
  EXPECT_TRUE(all_threads_ended());
  // stopped is set, so the setting "on" no longer counts. The call returns without a runtime, a
  // new thread or a change to last_error.
  ensure_lan_runtime_started(discovery, lan_, nullptr);
  EXPECT_EQ(discovery.runtime, nullptr);
  EXPECT_EQ(discovery.last_error, std::string("KEPT"));
  EXPECT_EQ(spawned().size(), 3u);
}

}  // namespace
}  // namespace tova::lan_sync
