// The real multicast DNS facility on real interfaces, run only inside the LAN test rig
// (tests/lan_sync/rig/mdns_test.sh) and never on the host's own network: one namespace announces a
// service, another resolves it over the rig's bridge, checks a verification without answer, then
// tells the announcer to shut down and hears its goodbye. Elsewhere both cases are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mdns_test_events.h"
#include "platform/linux/mdns_udp.h"

using namespace tova;
using namespace tova::mdns;
using std::chrono::milliseconds;

namespace {

const std::string kUdpTestType = "_tovaline-test._tcp.local.";
constexpr std::uint16_t kUdpTestPort = 41234;

// What the rig script hands both sides: the rig's folder (set by the rig itself), the instance
// name of this run and the announcer's rig address.
struct MdnsRigRun {
  std::filesystem::path root;
  std::string instance;
  std::string announcer_ipv4;
  // The browser creates it once it has resolved the service; the announcer then shuts down.
  std::filesystem::path stop_file() const { return root / (instance + ".stop"); }
};

std::optional<MdnsRigRun> mdns_rig_run() {
  const char* root = std::getenv("LAN_RIG_ROOT");
  const char* instance = std::getenv("MDNS_RIG_INSTANCE");
  const char* announcer = std::getenv("MDNS_RIG_ANNOUNCER_IPV4");
  if (root == nullptr || instance == nullptr || announcer == nullptr) return std::nullopt;
  return MdnsRigRun{root, instance, announcer};
}

constexpr const char* kMdnsRigOnly = "runs only inside the LAN rig (tests/lan_sync/rig/mdns_test.sh)";

Result<ServiceDescription> mdns_rig_description(const MdnsRigRun& run) {
  return build_service_description(kUdpTestType, run.instance, run.instance + ".local.", kUdpTestPort,
                                   {{"id", "x"}, {"Name", "desk"}});
}

std::unique_ptr<MdnsFacility> mdns_rig_facility() {
  auto facility = create_mdns_facility(MdnsOptions{});
  EXPECT_TRUE(facility.ok()) << facility.error();
  return facility ? std::move(*facility) : nullptr;
}

}  // namespace

TEST(MdnsUdpRig, AnnouncesUntilTheBrowserHasResolvedIt) {
  const auto run = mdns_rig_run();
  if (!run) GTEST_SKIP() << kMdnsRigOnly;
  auto facility = mdns_rig_facility();
  ASSERT_TRUE(facility);
  auto d = mdns_rig_description(*run);
  ASSERT_TRUE(d.ok()) << d.error();
  // The monitor hears only what happens after it is made, so it comes before the registration.
  auto monitor = facility->monitor().value();
  ASSERT_TRUE(facility->register_service(*d).ok());
  // The rig's address may be reported first, when the facility finds it after the monitor is made.
  bool announced = false;
  while (!announced) {
    auto e = monitor.receive_for(milliseconds(3000));
    if (!e) break;
    ASSERT_FALSE(std::holds_alternative<FacilityError>(*e)) << std::get<FacilityError>(*e).message;
    announced = *e == FacilityEvent(ServiceAnnounced{d->full_name()});
  }
  ASSERT_TRUE(announced) << "nothing announced on the rig's link";

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(run->stop_file()) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(run->stop_file())) << "the browser never resolved the service";
  ASSERT_TRUE(facility->shutdown().ok());
  EXPECT_EQ(facility->register_service(*d).error(), kMdnsShutDown);
}

TEST(MdnsUdpRig, ResolvesTheOtherNamespaceAndHearsItsGoodbye) {
  const auto run = mdns_rig_run();
  if (!run) GTEST_SKIP() << kMdnsRigOnly;
  auto facility = mdns_rig_facility();
  ASSERT_TRUE(facility);
  auto d = mdns_rig_description(*run);
  ASSERT_TRUE(d.ok()) << d.error();
  auto browse = facility->browse(kUdpTestType);
  ASSERT_TRUE(browse.ok()) << browse.error();

  auto resolved = tova::testing::wait_for_browse_event<ServiceResolved>(*browse, d->full_name(), milliseconds(5000));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->port, kUdpTestPort);
  EXPECT_EQ(resolved->host_name, run->instance + ".local.");
  std::vector<std::string> addresses;
  for (const auto& a : resolved->addresses) addresses.push_back(format_ipv4(a));
  EXPECT_EQ(addresses, std::vector<std::string>{run->announcer_ipv4});
  EXPECT_EQ(resolved->txt.get("name"), "desk");

  // An instance nobody holds is reported removed once the limit has passed.
  const std::string nobody = "n" + run->instance + "." + kUdpTestType;
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(facility->verify(nobody, milliseconds(300)).ok());
  EXPECT_TRUE(tova::testing::wait_for_browse_event<ServiceRemoved>(*browse, nobody, milliseconds(3000)).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - asked, milliseconds(300));

  std::ofstream(run->stop_file()).put('\n');
  EXPECT_TRUE(tova::testing::wait_for_browse_event<ServiceRemoved>(*browse, d->full_name(), milliseconds(3000)).has_value());
}
