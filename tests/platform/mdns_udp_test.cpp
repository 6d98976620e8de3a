// The real multicast DNS facility over the host's own interfaces: two facilities of one process
// find each other through the multicast loop. Skipped where no multicast-capable interface is up
// or port 5353 cannot be bound.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "platform/mdns_udp.h"

using namespace tova;
using namespace tova::mdns;
using std::chrono::milliseconds;

namespace {

const std::string kUdpTestType = "_tovaline-test._tcp.local.";

// The first browse event of kind T for `full_name` within `limit`.
template <typename T>
std::optional<T> udp_wait_for(EventReceiver<BrowseEvent>& r, const std::string& full_name, milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto e = r.receive_for(std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()));
    if (!e) continue;
    if (const auto* v = std::get_if<T>(&*e); v && v->full_name == full_name) return *v;
  }
  return std::nullopt;
}

}  // namespace

TEST(MdnsUdp, TwoFacilitiesFindEachOtherAndHearTheGoodbye) {
  auto a = create_mdns_facility(MdnsOptions{});
  if (!a) GTEST_SKIP() << a.error();
  auto b = create_mdns_facility(MdnsOptions{});
  ASSERT_TRUE(b.ok()) << b.error();
  auto monitor = (*a)->monitor().value();
  std::optional<FacilityEvent> first = monitor.receive_for(milliseconds(2000));
  if (!first || !std::holds_alternative<LocalAddressAdded>(*first)) GTEST_SKIP() << "no multicast interface is up";

  // A name of its own, so runs at the same time on the link do not mix.
  std::mt19937_64 random(std::random_device{}());
  const std::string instance = "t" + std::to_string(random());
  auto d = build_service_description(kUdpTestType, instance, instance + ".local.", 41234, {{"id", "x"}, {"Name", "desk"}});
  ASSERT_TRUE(d.ok()) << d.error();
  auto browse = (*b)->browse(kUdpTestType);
  ASSERT_TRUE(browse.ok()) << browse.error();
  ASSERT_TRUE((*a)->register_service(*d).ok());

  auto resolved = udp_wait_for<ServiceResolved>(*browse, d->full_name(), milliseconds(5000));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->port, 41234);
  EXPECT_EQ(resolved->host_name, instance + ".local.");
  EXPECT_FALSE(resolved->addresses.empty());
  EXPECT_EQ(resolved->txt.get("name"), "desk");

  // An instance nobody holds is reported removed once the limit has passed.
  const std::string nobody = "n" + instance + "." + kUdpTestType;
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE((*b)->verify(nobody, milliseconds(300)).ok());
  EXPECT_TRUE(udp_wait_for<ServiceRemoved>(*browse, nobody, milliseconds(3000)).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - asked, milliseconds(300));

  ASSERT_TRUE((*a)->shutdown().ok());
  EXPECT_TRUE(udp_wait_for<ServiceRemoved>(*browse, d->full_name(), milliseconds(3000)).has_value());
  EXPECT_EQ((*a)->register_service(*d).error(), kMdnsShutDown);
}
