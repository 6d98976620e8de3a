/*
 * Tests two layers: the rule that turns one resolved announcement into a listed device, and the
 * worker that applies it to events from a fake multicast DNS link. The rule is driven by a table
 * of altered announcements. The worker is fed by twins on the same fake network and moved on by
 * hand: a test clock is advanced, one pass is run, then the shared device table, the schedule or
 * the registration is read. Test clock and link time are separate, so age limits and verification
 * limits can be reached independently. The last test runs the real loop on its own thread and the
 * real clock.
 */
#include "lan_sync/discovery/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "admitted_twin.h"
#include "discovery_test_support.h"
#include "lan_sync/codes.h"
#include "lan_sync/status/invitation_table.h"
#include "platform/mdns_twin.h"

namespace tova::lan_sync {
namespace {

using namespace discovery_testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Thirty-two lower-case hex digits, the full length of an id; the table below cuts one digit off
// to get an id that is too short.
const std::string kWorkerPeerId = "5f5e5d5c5b5a59585756555453525150";

// A distinct device id for each number.
std::string worker_numbered_id(int n) {
  // Thirty-two digits and the terminating zero. The offset keeps small numbers readable: 0 ends in
  // 0100 and 64 ends in 0140, so ids grow with their number.
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n + 0x100);
  return buf;
}

// A complete set of properties that the rule accepts as an available device. Tests start from it
// and change one thing, so a different outcome can be put down to that change.
std::vector<mdns::TxtProperty> worker_peer_txt(const std::string& id) {
  return {{"recovery_protocol", "1"}, {"recovery_port", "5000"}, {"id", id},
          {"protocol", "1"},          {"content_protocol", "15"}, {"name", "Laptop"},
          {"platform", "windows"},    {"state", "stopped"},      {"room", ""},
          {"peer", ""},               {"pairing_protocol", "2"}};
}

// Sets `key` to `value`, or removes it when `value` is none.
void worker_set_txt(mdns::ServiceResolved& resolved, std::string key, std::optional<std::string> value) {
  // The list is rebuilt rather than edited in place, and the order of the other entries is kept.
  // The key is compared exactly here, capitals included.
  std::vector<mdns::TxtProperty> entries;
  bool placed = false;
  for (const auto& entry : resolved.txt.entries()) {
    if (entry.key != key) {
      entries.push_back(entry);
    } else if (value && !placed) {
      // Only the first match takes the new value; further entries with the same key are dropped,
      // so the result holds the key once at most.
      entries.push_back({key, *value});
      placed = true;
    }
  }
  // The key was not there before, so it goes to the end.
  if (value && !placed) entries.push_back({key, *value});
  resolved.txt = mdns::TxtProperties(std::move(entries));
}

mdns::ServiceResolved worker_resolved(const std::string& id = kWorkerPeerId) {
  mdns::ServiceResolved resolved;
  resolved.service_type = std::string(kDiscoveryServiceType);
  resolved.full_name = id + "." + std::string(kDiscoveryServiceType);
  resolved.host_name = "tovaline-" + id + ".local.";
  resolved.port = 7000;
  resolved.addresses = {{192, 168, 1, 20}};
  resolved.txt = mdns::TxtProperties(worker_peer_txt(id));
  return resolved;
}

std::vector<std::string> worker_address_texts(const DiscoveredDevice& device) {
  std::vector<std::string> out;
  for (const auto& a : device.addresses) out.push_back(format_sync_peer_address(a));
  return out;
}

// Each row applies one change to a fresh baseline and states either the entry that must come out
// or that the announcement is ignored.
TEST(DiscoveredDeviceRulesTest, AnnouncementsBecomeEntriesOrAreIgnored) {
  using Change = std::function<void(mdns::ServiceResolved&)>;
  const auto txt = [](std::string key, std::optional<std::string> value) -> Change {
    // Captures by copy, because the returned change is stored in the table and runs after the
    // helper's parameters are gone.
    return [=](mdns::ServiceResolved& r) { worker_set_txt(r, key, value); };
  };
  const auto addresses = [](std::vector<mdns::Ipv4Address> list) -> Change {
    return [=](mdns::ServiceResolved& r) { r.addresses = list; };
  };
  // The defaults describe the unchanged baseline, so a row needs to name only the fields its
  // change affects.
  struct Expect {
    std::string availability = "available";
    std::string platform = "windows";
    std::vector<std::string> addresses = {"192.168.1.20:7000"};
    std::uint16_t recovery_port = 5000;
  };
  struct Case {
    const char* label;
    Change change;
    // None means that the announcement gives no entry at all, which differs from an entry marked
    // incompatible.
    std::optional<Expect> listed;
  };
  const auto with = [](std::function<void(Expect&)> edit) {
    Expect e;
    edit(e);
    return std::optional<Expect>(e);
  };
  // Capitals pass the hex check but do not equal this device's own id, since the comparison is by
  // exact text. The row therefore expects a listed device.
  const std::string own_upper = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";
  const std::vector<Case> cases = {
      {"baseline", [](auto&) {}, Expect{}},
      {"own id", txt("id", kOwnIdHex), std::nullopt},
      {"own id in capitals", txt("id", own_upper), Expect{}},
      {"no id", txt("id", std::nullopt), std::nullopt},
      {"short id", txt("id", kWorkerPeerId.substr(1)), std::nullopt},
      {"id not hex", txt("id", "5f5e5d5c5b5a5958575655545352515g"), std::nullopt},
      {"no name", txt("name", std::nullopt), std::nullopt},
      {"blank name", txt("name", "   "), std::nullopt},
      {"control in name", txt("name", "Lap\x01top"), std::nullopt},
      {"name of 65 characters", txt("name", std::string(65, 'n')), std::nullopt},
      {"name not UTF-8", txt("name", "Lap\xfftop"), std::nullopt},
      {"name of 64 characters", txt("name", std::string(64, 'n')), Expect{}},
      {"hosting", txt("state", "hosting"), with([](Expect& e) { e.availability = "busy"; })},
      {"connected", txt("state", "connected"), with([](Expect& e) { e.availability = "busy"; })},
      {"state in capitals", txt("state", "Hosting"), Expect{}},
      {"no state", txt("state", std::nullopt), Expect{}},
      {"content 14", txt("content_protocol", "14"), with([](Expect& e) { e.availability = "incompatible"; })},
      {"content 15a", txt("content_protocol", "15a"), with([](Expect& e) { e.availability = "incompatible"; })},
      {"content +15", txt("content_protocol", "+15"), Expect{}},
      {"content 015", txt("content_protocol", "015"), Expect{}},
      {"content empty", txt("content_protocol", ""), with([](Expect& e) { e.availability = "incompatible"; })},
      {"no content", txt("content_protocol", std::nullopt), with([](Expect& e) { e.availability = "incompatible"; })},
      {"protocol 2", txt("protocol", "2"), with([](Expect& e) { e.availability = "incompatible"; })},
      {"pairing 1", txt("pairing_protocol", "1"), with([](Expect& e) { e.availability = "incompatible"; })},
      {"recovery protocol 2", txt("recovery_protocol", "2"), with([](Expect& e) {
         // A different recovery protocol has two effects: the device is incompatible, and its port
         // is given as 0 although the text still says 5000.
         e.availability = "incompatible";
         e.recovery_port = 0;
       })},
      {"incompatible and hosting",
       [](mdns::ServiceResolved& r) {
         // Hosting alone would give busy and content protocol 16 alone gives incompatible;
         // together, incompatible wins.
         worker_set_txt(r, "state", "hosting");
         worker_set_txt(r, "content_protocol", "16");
       },
       with([](Expect& e) { e.availability = "incompatible"; })},
      {"loopback and public only", addresses({{127, 0, 0, 1}, {8, 8, 8, 8}}), std::nullopt},
      {"two private, sorted", addresses({{192, 168, 1, 20}, {10, 0, 0, 5}}),
       with([](Expect& e) { e.addresses = {"10.0.0.5:7000", "192.168.1.20:7000"}; })},
      {"five private keep the four lowest",
       addresses({{192, 168, 9, 9}, {10, 0, 0, 9}, {172, 16, 0, 1}, {10, 0, 0, 2}, {169, 254, 3, 3}}),
       with([](Expect& e) { e.addresses = {"10.0.0.2:7000", "10.0.0.9:7000", "169.254.3.3:7000", "172.16.0.1:7000"}; })},
      {"duplicates dropped", addresses({{10, 0, 0, 5}, {10, 0, 0, 5}}),
       with([](Expect& e) { e.addresses = {"10.0.0.5:7000"}; })},
      {"multicast, broadcast, 172.32", addresses({{224, 0, 0, 251}, {255, 255, 255, 255}, {0, 0, 0, 0}, {172, 32, 0, 1}}),
       std::nullopt},
      {"no address", addresses({}), std::nullopt},
      {"port 0", [](mdns::ServiceResolved& r) { r.port = 0; }, std::nullopt},
      {"room of 64 bytes", txt("room", std::string(64, 'r')), Expect{}},
      {"room of 65 bytes", txt("room", std::string(65, 'r')), std::nullopt},
      {"peer of 32 bytes", txt("peer", std::string(32, 'p')), Expect{}},
      {"peer of 33 bytes", txt("peer", std::string(33, 'p')), std::nullopt},
      {"platform MacOS", txt("platform", "MacOS"), with([](Expect& e) { e.platform = "other"; })},
      {"platform macos", txt("platform", "macos"), with([](Expect& e) { e.platform = "macos"; })},
      {"platform android", txt("platform", "android"), with([](Expect& e) { e.platform = "android"; })},
      {"platform linux", txt("platform", "linux"), with([](Expect& e) { e.platform = "other"; })},
      {"no platform", txt("platform", std::nullopt), with([](Expect& e) { e.platform = "other"; })},
      {"recovery port +443", txt("recovery_port", "+443"), with([](Expect& e) { e.recovery_port = 443; })},
      {"recovery port 65535", txt("recovery_port", "65535"), with([](Expect& e) { e.recovery_port = 65535; })},
      {"recovery port 65536", txt("recovery_port", "65536"), with([](Expect& e) { e.recovery_port = 0; })},
      {"recovery port -1", txt("recovery_port", "-1"), with([](Expect& e) { e.recovery_port = 0; })},
      {"no recovery port", txt("recovery_port", std::nullopt), with([](Expect& e) { e.recovery_port = 0; })},
  };
  // Any fixed instant other than zero will do; it must come back unchanged as the time the device
  // was last seen.
  const MonoInstant now = seconds(500);
  for (const auto& c : cases) {
    mdns::ServiceResolved resolved = worker_resolved();
    c.change(resolved);
    const auto device = discovered_device_from(resolved, kOwnIdHex, now);
    // Stops at the first row whose outcome differs in kind, so below this point a device exists
    // exactly when the row has an expectation to read.
    ASSERT_EQ(device.has_value(), c.listed.has_value()) << c.label;
    if (!device) continue;
    EXPECT_EQ(device->availability, c.listed->availability) << c.label;
    EXPECT_EQ(device->platform, c.listed->platform) << c.label;
    EXPECT_EQ(worker_address_texts(*device), c.listed->addresses) << c.label;
    EXPECT_EQ(device->recovery_port, c.listed->recovery_port) << c.label;
    // Id, name and instance name are compared with what was received, not with literals: the rule
    // must pass them on without trimming or changing case.
    EXPECT_EQ(device->id, resolved.txt.get("id")) << c.label;
    EXPECT_EQ(device->name, resolved.txt.get("name")) << c.label;
    EXPECT_EQ(device->instance_name, resolved.full_name) << c.label;
    EXPECT_TRUE(device->online) << c.label;
    EXPECT_EQ(device->last_seen, now) << c.label;
    EXPECT_FALSE(device->offline_since.has_value()) << c.label;
  }
}

// Blanks around a name are allowed and kept, in contrast to a name of blanks only, which is
// refused. The property key "ID" must be found when "id" is looked up.
TEST(DiscoveredDeviceRulesTest, NameIsKeptAsReceivedAndKeysMatchInAnyCase) {
  mdns::ServiceResolved resolved = worker_resolved();
  worker_set_txt(resolved, "name", "  Laptop  ");
  worker_set_txt(resolved, "room", "abc");
  worker_set_txt(resolved, "peer", "def");
  std::vector<mdns::TxtProperty> entries;
  // Works on copies, since the key is changed before the list is built again.
  for (auto entry : resolved.txt.entries()) {
    if (entry.key == "id") entry.key = "ID";
    entries.push_back(entry);
  }
  resolved.txt = mdns::TxtProperties(entries);
  const auto device = discovered_device_from(resolved, kOwnIdHex, seconds(1));
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->id, kWorkerPeerId);
  EXPECT_EQ(device->name, "  Laptop  ");
  EXPECT_EQ(device->room, "abc");
  EXPECT_EQ(device->peer, "def");
}

// Another device on the fake link.
struct WorkerPeer {
  // Each peer has a twin of its own, so it can fall silent or say goodbye without touching the
  // others.
  std::unique_ptr<mdns::MdnsTwin> twin;
  mdns::ServiceDescription description;

  // May be called again: every call registers the current description once more, and the worker
  // gets another resolution from it.
  Status<> announce() { return twin->register_service(description); }
};

// A worker on the fake link, its pairing listener on loopback, driven one pass at a time under a
// test clock.
class DiscoveryWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test clock has to be in force before the worker is built, so that its schedule is
    // counted from test time.
    set_clock(clock_);
    auto browse = facility_->browse(kDiscoveryServiceType);
    auto events = facility_->monitor();
    // A second receiver for the test alone. Announcements can then be counted without taking
    // events away from the worker.
    auto announcements = facility_->monitor();
    ASSERT_TRUE(browse.ok() && events.ok() && announcements.ok());
    announcements_.emplace(std::move(announcements).value());
    DiscoveryWorkerContext ctx;
    ctx.refresh = refresh_;
    ctx.facility = facility_;
    ctx.stop = stop_;
    // The receivers are moved in already open, so a peer announced before the first pass is
    // waiting there when that pass runs.
    ctx.browse_events.emplace(std::move(browse).value());
    ctx.facility_events.emplace(std::move(events).value());
    ctx.devices = devices_;
    ctx.context = context_;
    ctx.pairing_sockets = registry_;
    ctx.invitations = std::make_shared<InvitationTable>();
    ctx.device_id = kOwnId;
    ctx.admitted = admitted_;
    // The worker gets the bare descriptor number. Its stop sequence closes it, and one test relies
    // on the number to put another socket in its place.
    ctx.pairing_listener = listener_.fd;
    ctx.pairing_port = listener_.port;
    worker_ = std::make_unique<DiscoveryWorker>(std::move(ctx));
  }
  void TearDown() override {
    // The worker goes first, while the test clock is still in force and the fixture's other
    // members still exist.
    worker_.reset();
    set_clock(nullptr);
  }

  // Builds the peer but does not announce it, so a test can choose the moment. The instance name
  // defaults to the id; giving another one lets two peers carry the same id under different
  // service names.
  WorkerPeer& add_peer(const std::string& id, mdns::Ipv4Address address = {192, 168, 1, 20},
                       std::string instance = "") {
    auto twin = std::make_unique<mdns::MdnsTwin>(network_, mdns::MdnsOptions{}, std::vector<mdns::Ipv4Address>{address});
    std::vector<std::pair<std::string, std::string>> props;
    for (const auto& p : worker_peer_txt(id)) props.emplace_back(p.key, p.value);
    auto description = mdns::build_service_description(std::string(kDiscoveryServiceType),
                                                       instance.empty() ? id : instance, "peer.local.", 7000, props);
    // An expectation and not an assertion, because the fatal form can only be used in functions
    // that return nothing.
    EXPECT_TRUE(description.ok());
    // Peers are held by pointer so that the returned reference stays good when the vector grows;
    // several tests keep two of them at once.
    peers_.push_back(std::make_unique<WorkerPeer>(WorkerPeer{std::move(twin), std::move(description).value()}));
    return *peers_.back();
  }
  DiscoveryWorker::PassEnd pass() { return worker_->run_pass(); }
  // One pass follows however long the step is. Work that came due several times in between is not
  // made up for by extra passes, so tests that depend on the rhythm use small steps.
  void step(std::chrono::nanoseconds by) {
    clock_->advance(by);
    pass();
  }
  // Returns a copy made under the lock. It does not follow later passes, so a test has to ask
  // again after each one.
  std::optional<DiscoveredDevice> device(const std::string& id) {
    PoisonLock lock(devices_->mutex);
    auto it = devices_->devices.find(id);
    if (it == devices_->devices.end()) return std::nullopt;
    return it->second;
  }
  std::size_t device_count() {
    PoisonLock lock(devices_->mutex);
    return devices_->devices.size();
  }
  std::optional<std::string> table_error() {
    PoisonLock lock(devices_->mutex);
    return devices_->error;
  }
  // Drains the receiver, so the result counts the announcements since the previous call.
  int announced() {
    int count = 0;
    while (auto event = announcements_->try_receive()) {
      if (std::holds_alternative<mdns::ServiceAnnounced>(*event)) ++count;
    }
    return count;
  }
  // Puts a refresh request into the channel, runs one pass and returns the one answer.
  std::optional<Status<>> refresh() {
    auto [sender, receiver] = RefreshReply::make();
    {
      // The inner block gives the lock back before the pass, which has to reach the same channel
      // to take the request out.
      PoisonLock lock(refresh_->mutex);
      refresh_->pending.emplace(std::move(sender));
    }
    pass();
    {
      PoisonLock lock(refresh_->mutex);
      EXPECT_FALSE(refresh_->pending.has_value());
    }
    std::optional<Status<>> answer;
    // The limit is the present moment, so nothing is waited for: the answer must have been sent
    // during the pass above.
    const auto wait = receiver.wait_until(std::chrono::steady_clock::now(), answer);
    EXPECT_EQ(wait, RefreshReply::Wait::Received);
    return answer;
  }
  MonoInstant now() const { return clock_->monotonic(); }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<mdns::MdnsTwinNetwork> network_ = std::make_shared<mdns::MdnsTwinNetwork>();
  // Built from the network declared just above; the order of these two members matters, since
  // members are initialised in the order of declaration.
  std::shared_ptr<mdns::MdnsTwin> facility_ =
      std::make_shared<mdns::MdnsTwin>(network_, mdns::MdnsOptions{}, std::vector<mdns::Ipv4Address>{{192, 168, 1, 10}});
  std::optional<mdns::EventReceiver<mdns::FacilityEvent>> announcements_;
  std::shared_ptr<RefreshChannel> refresh_ = std::make_shared<RefreshChannel>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<DiscoveredDeviceTable> devices_ = std::make_shared<DiscoveredDeviceTable>();
  // The 6000 is the recovery port this device must announce; it is kept distinct from the peers'
  // 5000 and from the pairing port.
  std::shared_ptr<LanRuntimeContext> context_ = discovery_test_context("Desk", 6000);
  std::shared_ptr<PairingSocketRegistry> registry_ = std::make_shared<PairingSocketRegistry>();
  LoopbackListener listener_ = loopback_listener();
  std::vector<std::unique_ptr<WorkerPeer>> peers_;
  std::shared_ptr<AdmittedTwin> admitted_ = std::make_shared<AdmittedTwin>();
  std::unique_ptr<DiscoveryWorker> worker_;
};

// Covers both directions: what this device registers about itself and what it lists about others.
TEST_F(DiscoveryWorkerTest, DevicesOnTheLinkAreListedButNotThisDevice) {
  ASSERT_TRUE(add_peer(kWorkerPeerId).announce().ok());
  EXPECT_EQ(pass(), DiscoveryWorker::PassEnd::Idle);
  step(seconds(1));  // the first check registers this device, which hears itself
  ASSERT_TRUE(facility_->registration().has_value());
  EXPECT_EQ(facility_->registration()->txt.get("recovery_port"), "6000");
  // The service port is that of the pairing listener, while the recovery port travels as a text
  // property.
  EXPECT_EQ(facility_->registration()->port, listener_.port);
  ASSERT_EQ(device_count(), 1u);
  const auto listed = device(kWorkerPeerId);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->availability, "available");
  EXPECT_EQ(worker_address_texts(*listed), std::vector<std::string>{"192.168.1.20:7000"});

  // The own id in capitals is someone else as far as the worker can tell.
  ASSERT_TRUE(add_peer("0A1B2C3D4E5F60718293A4B5C6D7E8F9", {10, 0, 0, 3}).announce().ok());
  pass();
  EXPECT_TRUE(device("0A1B2C3D4E5F60718293A4B5C6D7E8F9").has_value());
  EXPECT_FALSE(device(kOwnIdHex).has_value());
}

// Entries are kept by device id, not by service name. The two peers differ in instance and
// address, yet the table must hold one entry, with all its details from the later one.
TEST_F(DiscoveryWorkerTest, LaterResolutionOfTheSameIdReplacesTheEntry) {
  ASSERT_TRUE(add_peer(kWorkerPeerId, {192, 168, 1, 20}, "first").announce().ok());
  pass();
  auto& second = add_peer(kWorkerPeerId, {10, 0, 0, 7}, "second");
  step(seconds(3));
  ASSERT_TRUE(second.announce().ok());
  pass();
  ASSERT_EQ(device_count(), 1u);
  const auto listed = device(kWorkerPeerId);
  EXPECT_EQ(listed->instance_name, "second." + std::string(kDiscoveryServiceType));
  EXPECT_EQ(worker_address_texts(*listed), std::vector<std::string>{"10.0.0.7:7000"});
  EXPECT_EQ(listed->last_seen, now());
}

// The second announcement carries a room of 65 bytes, one over the limit. It must neither remove
// the entry nor count as a sign of life.
TEST_F(DiscoveryWorkerTest, IgnoredAnnouncementKeepsTheOldEntry) {
  auto& peer = add_peer(kWorkerPeerId);
  ASSERT_TRUE(peer.announce().ok());
  pass();
  const MonoInstant first_seen = now();
  // Five seconds are enough to tell the two times apart, and too few for the sweep at 10 s, which
  // could refresh the entry by itself.
  step(seconds(5));
  std::vector<std::pair<std::string, std::string>> props;
  for (const auto& p : worker_peer_txt(kWorkerPeerId)) props.emplace_back(p.key, p.key == "room" ? std::string(65, 'r') : p.value);
  peer.description = mdns::build_service_description(std::string(kDiscoveryServiceType), kWorkerPeerId, "peer.local.", 7000,
                                                     props)
                         .value();
  ASSERT_TRUE(peer.announce().ok());
  pass();
  const auto listed = device(kWorkerPeerId);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->room, "");
  EXPECT_EQ(listed->last_seen, first_seen);
}

TEST_F(DiscoveryWorkerTest, TableHoldsAtMost64Devices) {
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(add_peer(worker_numbered_id(i)).announce().ok());
  // Two passes are needed: the start of the browse and a find and a resolution for each of 64
  // peers make 129 events, and one pass takes 128.
  pass();
  pass();
  EXPECT_EQ(device_count(), 64u);
  auto& late = add_peer(worker_numbered_id(64));
  ASSERT_TRUE(late.announce().ok());
  pass();
  EXPECT_EQ(device_count(), 64u);
  EXPECT_FALSE(device(worker_numbered_id(64)).has_value());

  // A listed device that said goodbye is removed a minute later; then the new one fits.
  ASSERT_TRUE(peers_[0]->twin->shutdown().ok());
  pass();
  EXPECT_FALSE(device(worker_numbered_id(0))->online);
  ASSERT_TRUE(late.announce().ok());
  pass();
  // An offline entry still holds its place, so the table is full and the newcomer is turned away.
  EXPECT_FALSE(device(worker_numbered_id(64)).has_value());
  // Six steps bring the offline time to exactly 60 s, which is already enough for removal. The
  // other 63 devices answer the sweeps and stay.
  for (int i = 0; i < 6; ++i) step(seconds(10));
  EXPECT_FALSE(device(worker_numbered_id(0)).has_value());
  // The earlier announcements were dropped, not queued, so the newcomer has to be heard again now
  // that 63 entries leave room.
  ASSERT_TRUE(late.announce().ok());
  pass();
  EXPECT_TRUE(device(worker_numbered_id(64)).has_value());
  EXPECT_EQ(device_count(), 64u);
}

TEST_F(DiscoveryWorkerTest, QuietDeviceGoesOfflineAfter90SecondsAndIsRemoved60SecondsLater) {
  auto& peer = add_peer(kWorkerPeerId);
  ASSERT_TRUE(peer.announce().ok());
  pass();
  const MonoInstant seen = now();
  // The link's own time is not moved in this test, so no verification runs out; only the age of
  // the last sighting can take the device offline.
  peer.twin->set_silent(true);  // no goodbye, no answers
  // Sweeps come every 14 s here, so the first one past 90 s is at 98 s.
  for (int t = 7; t <= 91; t += 7) step(seconds(7));
  // At 91 s the limit has passed, but the last sweep was at 84 s and the change is made by a
  // sweep.
  ASSERT_TRUE(device(kWorkerPeerId)->online);
  step(seconds(7));
  auto listed = device(kWorkerPeerId);
  ASSERT_TRUE(listed.has_value());
  EXPECT_FALSE(listed->online);
  // Offline is counted from the moment the limit was reached, not from the sweep at 98 s that
  // noticed it.
  EXPECT_EQ(listed->offline_since, seen + seconds(90));
  EXPECT_EQ(listed->last_seen, seen);
  while (now() < seen + seconds(147)) step(seconds(7));
  EXPECT_TRUE(device(kWorkerPeerId).has_value());  // the sweep at 140 s is under a minute offline
  // At 154 s the device has been offline for 154 - 90 = 64 s and goes. Counted from 98 s it would
  // be 56 s and the entry would stay.
  step(seconds(7));
  EXPECT_FALSE(device(kWorkerPeerId).has_value());
}

TEST_F(DiscoveryWorkerTest, SweepVerifiesOnlineDevicesAndSilenceMeansOffline) {
  auto& quiet = add_peer(kWorkerPeerId);
  auto& answering = add_peer(worker_numbered_id(1), {10, 0, 0, 9});
  ASSERT_TRUE(quiet.announce().ok() && answering.announce().ok());
  pass();
  quiet.twin->set_silent(true);
  step(seconds(10));  // the sweep asks both again; one answers at once
  // The answer to the sweep's question arrives as a browse event, and this pass reads it if the
  // last one did not.
  pass();
  EXPECT_EQ(device(worker_numbered_id(1))->last_seen, now());
  EXPECT_TRUE(device(kWorkerPeerId)->online);
  // Moves only the link's time. The worker learns of the outcome at its next pass.
  network_->advance(milliseconds(5000));  // the verification's limit passes unanswered
  step(seconds(1));
  const auto listed = device(kWorkerPeerId);
  EXPECT_FALSE(listed->online);
  // Here the offline time is the moment the worker heard of the failed verification, in contrast
  // to the age limit, which sets it to 90 s after the last sighting.
  EXPECT_EQ(listed->offline_since, now());
  EXPECT_TRUE(device(worker_numbered_id(1))->online);
}

TEST_F(DiscoveryWorkerTest, GoodbyeIsOfflineAtOnceAndReturnAnnouncesSoon) {
  auto& peer = add_peer(kWorkerPeerId);
  ASSERT_TRUE(peer.announce().ok());
  pass();
  // A device that was not listed before makes the worker plan an early announcement, so that the
  // newcomer need not wait for the periodic one.
  EXPECT_EQ(worker_->schedule().announce_soon, now() + seconds(2));
  step(seconds(2));  // announced again for the newcomer
  EXPECT_FALSE(worker_->schedule().announce_soon.has_value());
  step(seconds(5));
  ASSERT_TRUE(peer.twin->shutdown().ok());
  pass();
  auto listed = device(kWorkerPeerId);
  EXPECT_FALSE(listed->online);
  EXPECT_EQ(listed->offline_since, now());

  step(seconds(3));
  // The old twin has been shut down, so the return is played by a new one with the same id. The
  // offline entry is still in the table at this point, which makes this a return and not a first
  // sighting.
  auto& back = add_peer(kWorkerPeerId);
  ASSERT_TRUE(back.announce().ok());
  pass();
  listed = device(kWorkerPeerId);
  EXPECT_TRUE(listed->online);
  EXPECT_FALSE(listed->offline_since.has_value());
  EXPECT_EQ(worker_->schedule().announce_soon, now() + seconds(2));
  // Seen again while online: no early announcement.
  step(seconds(2));
  ASSERT_TRUE(back.announce().ok());
  pass();
  EXPECT_FALSE(worker_->schedule().announce_soon.has_value());
}

TEST_F(DiscoveryWorkerTest, StatusChangeIsRegisteredWithinASecond) {
  // The pass at time zero comes before the first check and the step after it triggers that check;
  // the count of one covers both.
  pass();
  step(seconds(1));
  EXPECT_EQ(announced(), 1);
  EXPECT_EQ(facility_->registration()->txt.get("state"), "stopped");
  // A check that finds the same properties as before must not register again.
  step(seconds(1));
  EXPECT_EQ(announced(), 0);
  edit_status(*context_, [](LanSyncStatus& s) {
    s.state = std::string(kLanStateHosting);
    s.local_peer_id = "00112233445566778899aabbccddeeff";
  });
  step(milliseconds(500));
  EXPECT_EQ(announced(), 0);  // under a second since the last check
  step(milliseconds(500));
  EXPECT_EQ(announced(), 1);
  EXPECT_EQ(facility_->registration()->txt.get("state"), "hosting");
  EXPECT_EQ(facility_->registration()->txt.get("peer"), "00112233445566778899aabbccddeeff");
  // With no change at all the 30 s browse restart registers again.
  for (int i = 0; i < 27; ++i) step(seconds(1));
  // The steps add up to 1 + 1 + 0.5 + 0.5 + 27 = 30 s, so the last pass is the one in which the
  // restart falls due.
  EXPECT_EQ(announced(), 1);
  EXPECT_EQ(worker_->schedule().refresh_at, now() + seconds(30));
}

// Sets the periodic restart against a requested refresh: the first keeps a silent device, the
// second forgets it until it is heard again.
TEST_F(DiscoveryWorkerTest, RefreshEmptiesTheTableAndIsAnsweredOnce) {
  auto& live = add_peer(kWorkerPeerId);
  auto& gone = add_peer(worker_numbered_id(2), {10, 0, 0, 2});
  ASSERT_TRUE(live.announce().ok() && gone.announce().ok());
  pass();
  EXPECT_EQ(device_count(), 2u);
  gone.twin->set_silent(true);
  // The periodic restart keeps what it knows.
  for (int i = 0; i < 30; ++i) step(seconds(1));
  // The silent device was last heard 30 s ago at most, well under the 90 s limit, so only the
  // restart could have removed it.
  EXPECT_EQ(device_count(), 2u);

  const auto answer = refresh();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok());
  // The new browse is answered at once by the device still there.
  EXPECT_TRUE(device(kWorkerPeerId).has_value());
  EXPECT_FALSE(device(worker_numbered_id(2)).has_value());
  EXPECT_EQ(table_error(), std::nullopt);
}

TEST_F(DiscoveryWorkerTest, FailedRefreshAnswersDiscoveryFailed) {
  struct Case {
    mdns::MdnsTwinOperation refused;
    // Whether the refusal strikes before the table is emptied.
    bool devices_kept;
  };
  // A refused stop or browse leaves the table; a refused registration comes after it was emptied.
  const std::vector<Case> cases = {{mdns::MdnsTwinOperation::StopBrowse, true},
                                   {mdns::MdnsTwinOperation::Browse, true},
                                   {mdns::MdnsTwinOperation::Register, false}};
  auto& peer = add_peer(kWorkerPeerId);
  ASSERT_TRUE(peer.announce().ok());
  for (const auto& c : cases) {
    pass();
    // Lists the peer again for each row, since the refreshes of the row before have emptied the
    // table.
    ASSERT_TRUE(peer.announce().ok());
    pass();
    ASSERT_TRUE(device(kWorkerPeerId).has_value());
    facility_->refuse(c.refused, true);
    const auto answer = refresh();
    // The refusal is lifted at once, so that the second refresh of the row can succeed.
    facility_->refuse(c.refused, false);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error(), kSyncDiscoveryFailed);
    EXPECT_EQ(table_error(), std::string(kSyncDiscoveryFailed));
    // Nothing is claimed for the registration row: its table was emptied, but the new browse may
    // already have brought the peer back.
    if (c.devices_kept) EXPECT_TRUE(device(kWorkerPeerId).has_value());
    // The next good refresh clears the error.
    const auto again = refresh();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->ok());
    EXPECT_EQ(table_error(), std::nullopt);
  }
}

TEST_F(DiscoveryWorkerTest, RequesterThatLeftIsIgnored) {
  {
    // The receiver dies at the end of this block while the sender stays in the channel. The worker
    // must still take the request out and carry on with nobody to answer.
    auto [sender, receiver] = RefreshReply::make();
    PoisonLock lock(refresh_->mutex);
    refresh_->pending.emplace(std::move(sender));
  }
  EXPECT_EQ(pass(), DiscoveryWorker::PassEnd::Idle);
  PoisonLock lock(refresh_->mutex);
  EXPECT_FALSE(refresh_->pending.has_value());
}

TEST_F(DiscoveryWorkerTest, FacilityEventsSetAndClearTheError) {
  struct Case {
    mdns::FacilityEvent event;
    std::optional<std::string> error_after;
  };
  const std::optional<std::string> failed = std::string(kSyncDiscoveryFailed);
  // The rows run in order on one table and the error carries over. A removed address or a changed
  // name leaves the error as it stood: still failed near the top, still none in the last row.
  const std::vector<Case> cases = {
      {mdns::FacilityError{"socket gone"}, failed},
      {mdns::LocalAddressRemoved{{192, 168, 1, 10}}, failed},
      {mdns::NameChanged{"a", "b"}, failed},
      {mdns::ServiceAnnounced{"x"}, std::nullopt},
      {mdns::FacilityError{"again"}, failed},
      {mdns::LocalAddressAdded{{192, 168, 1, 11}}, std::nullopt},
      {mdns::LocalAddressRemoved{{192, 168, 1, 11}}, std::nullopt},
  };
  // The clock stands still, so the worker's own registration does not fall due and add an
  // announcement that would clear the error.
  for (const auto& c : cases) {
    facility_->report(c.event);
    pass();
    EXPECT_EQ(table_error(), c.error_after) << c.event.index();
  }
}

TEST_F(DiscoveryWorkerTest, PassTakesAtMost128BrowseAnd32FacilityEvents) {
  auto& chatty = add_peer(kWorkerPeerId);
  // The browse's start, the chatty one found once and resolved 125 times: the other's resolution is
  // the 129th event.
  for (int i = 0; i < 125; ++i) ASSERT_TRUE(chatty.announce().ok());
  ASSERT_TRUE(add_peer(worker_numbered_id(5), {10, 0, 0, 5}).announce().ok());
  // Changed names do not touch the error, so they serve as filler: they use up the 32 places and
  // the error behind them is the 33rd event.
  for (int i = 0; i < 32; ++i) facility_->report(mdns::NameChanged{"a", "b"});
  facility_->report(mdns::FacilityError{"late"});
  pass();
  EXPECT_TRUE(device(kWorkerPeerId).has_value());
  EXPECT_FALSE(device(worker_numbered_id(5)).has_value());
  EXPECT_EQ(table_error(), std::nullopt);
  pass();
  EXPECT_TRUE(device(worker_numbered_id(5)).has_value());
  EXPECT_EQ(table_error(), std::string(kSyncDiscoveryFailed));
}

TEST_F(DiscoveryWorkerTest, ListenerFailureRecordsItAndStopsKeepingTheDevices) {
  ASSERT_TRUE(add_peer(kWorkerPeerId).announce().ok());
  pass();
  // Swap the listener for a socket that does not listen.
  const int dead = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The descriptor number stays the same, so the worker goes on using it and meets a socket on
  // which accepting fails.
  ASSERT_EQ(::dup2(dead, listener_.fd), listener_.fd);
  ::close(dead);
  EXPECT_EQ(pass(), DiscoveryWorker::PassEnd::Stop);
  EXPECT_EQ(table_error(), std::string(kSyncDiscoveryListenFailed));
  // A pass only reports that the loop has to end; here the test carries out the shutdown itself.
  // It must leave the listed devices in place.
  worker_->stop_sequence();
  EXPECT_TRUE(device(kWorkerPeerId).has_value());
}

TEST_F(DiscoveryWorkerTest, PoisonedTableLockIsTakenOver) {
  // From here on both the worker and the test helpers must get past the mark. An entry and an
  // error are written in turn, so both kinds of change to the table are covered.
  devices_->mutex.mark_poisoned();
  ASSERT_TRUE(add_peer(kWorkerPeerId).announce().ok());
  pass();
  EXPECT_TRUE(device(kWorkerPeerId).has_value());
  facility_->report(mdns::FacilityError{"x"});
  pass();
  EXPECT_EQ(table_error(), std::string(kSyncDiscoveryFailed));
}

TEST_F(DiscoveryWorkerTest, StopFlagEndsThePass) {
  EXPECT_EQ(pass(), DiscoveryWorker::PassEnd::Idle);
  stop_->store(true);
  EXPECT_EQ(pass(), DiscoveryWorker::PassEnd::Stop);
}

TEST_F(DiscoveryWorkerTest, StopShutsTheFacilityDownBreaksPairingAndWaits) {
  auto reading = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Runs on the pairing thread. The flags are captured by value as shared pointers, so they live
  // as long as the handler does, whatever happens to the test body.
  admitted_->on_pairing = [reading, ended](IncomingPairing pairing) {
    *reading = true;
    char byte;
    // The client sends nothing, so this read blocks until the worker breaks the connection; a
    // return of 0 or an error ends the loop.
    while (::recv(pairing.socket, &byte, 1, 0) > 0) {
    }
    std::this_thread::sleep_for(milliseconds(50));  // the worker must still wait
    // Takes out the registry's own descriptor for this connection if it is still there, so that
    // neither of the two stays open.
    if (auto second = take_pairing_socket(*pairing.pairing_sockets, pairing.invitation_id)) ::close(*second);
    ::close(pairing.socket);
    *ended = true;
  };

  auto& peer = add_peer(kWorkerPeerId);
  // The peer browses too, so that it can later tell whether this device said goodbye.
  auto peer_browse = peer.twin->browse(kDiscoveryServiceType);
  ASSERT_TRUE(peer_browse.ok());
  pass();
  step(seconds(1));  // registered
  const int client = loopback_connect(listener_.port);
  pass();
  // The handler starts on another thread, so its flag is polled in real time; the test clock has
  // no influence on it.
  ASSERT_TRUE(eventually([&] { return reading->load(); }));
  EXPECT_EQ(worker_->pairing_threads(), 1u);

  stop_->store(true);
  EXPECT_EQ(pass(), DiscoveryWorker::PassEnd::Stop);
  worker_->stop_sequence();
  // The flag is the last thing the handler sets, after its delay, so finding it set right after
  // the call proves that the stop sequence waited.
  EXPECT_TRUE(ended->load());
  EXPECT_TRUE(peer_closed(client));
  // Asking for the flags of a closed descriptor fails with -1, which shows that the listener was
  // closed too.
  EXPECT_EQ(::fcntl(listener_.fd, F_GETFD), -1);
  EXPECT_FALSE(facility_->browse(kDiscoveryServiceType).ok());  // shut down
  // The others heard this device leave.
  bool removed = false;
  while (auto event = peer_browse->try_receive()) removed = removed || std::holds_alternative<mdns::ServiceRemoved>(*event);
  EXPECT_TRUE(removed);
  PoisonLock lock(refresh_->mutex);
  // The channel is marked closed, so a later requester can see that no pass will answer.
  EXPECT_TRUE(refresh_->closed);
  ::close(client);
}

// No event receivers, invitations or pairing handler are supplied; the loop must still answer a
// refresh and stop in order.
TEST(DiscoveryWorkerThreadTest, RunsUntilTheStopFlag) {
  auto network = std::make_shared<mdns::MdnsTwinNetwork>();
  auto facility = std::make_shared<mdns::MdnsTwin>(network, mdns::MdnsOptions{}, std::vector<mdns::Ipv4Address>{{10, 0, 0, 1}});
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto refresh = std::make_shared<RefreshChannel>();
  LoopbackListener listener = loopback_listener();
  DiscoveryWorkerContext ctx;
  ctx.refresh = refresh;
  ctx.facility = facility;
  ctx.stop = stop;
  ctx.devices = std::make_shared<DiscoveredDeviceTable>();
  ctx.context = discovery_test_context();
  ctx.pairing_sockets = std::make_shared<PairingSocketRegistry>();
  ctx.device_id = kOwnId;
  ctx.pairing_listener = listener.fd;
  ctx.pairing_port = listener.port;
  // The context is moved into the thread, and the lambda is mutable so that it can be moved on
  // from there. The shared pointers kept outside are how the test still reaches the worker.
  std::thread worker([ctx = std::move(ctx)]() mutable { run_discovery_worker(std::move(ctx)); });
  // A refresh on the real clock: answered by a pass of the running loop.
  auto [sender, receiver] = RefreshReply::make();
  {
    PoisonLock lock(refresh->mutex);
    // It does not matter whether the loop is already running: the request stays in the channel
    // until a pass finds it.
    refresh->pending.emplace(std::move(sender));
  }
  std::optional<Status<>> answer;
  EXPECT_EQ(receiver.wait_until(std::chrono::steady_clock::now() + seconds(3), answer), RefreshReply::Wait::Received);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok());
  stop->store(true);
  // Returns only when the loop has seen the flag and finished its stop sequence, so the checks
  // below need no waiting.
  worker.join();
  EXPECT_EQ(::fcntl(listener.fd, F_GETFD), -1);
  EXPECT_FALSE(facility->monitor().ok());
}

}  // namespace
}  // namespace tova::lan_sync
