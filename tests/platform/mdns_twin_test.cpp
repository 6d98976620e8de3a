// The in-memory multicast DNS facility: what each member of a shared link hears, in which order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "mdns_test_events.h"
#include "platform/mdns_twin.h"

using namespace tova;
using namespace tova::mdns;
using std::chrono::milliseconds;

namespace {

const std::string kTwinType = "_t._tcp.local.";

ServiceDescription twin_service(const std::string& instance, const std::string& id_value = "1") {
  return build_service_description(kTwinType, instance, instance + "-host.local.", 4000, {{"id", id_value}}).value();
}

using tova::testing::drain;
using Lines = std::vector<std::string>;

class MdnsTwinTest : public ::testing::Test {
 protected:
  std::shared_ptr<MdnsTwinNetwork> net = std::make_shared<MdnsTwinNetwork>();
  MdnsTwin a{net, MdnsOptions{}, {{10, 0, 0, 1}}};
  MdnsTwin b{net, MdnsOptions{}, {{192, 168, 1, 2}, {10, 0, 0, 2}}};
};

}  // namespace

TEST_F(MdnsTwinTest, BrowsersHearRegistrationsReplacementsAndGoodbyes) {
  auto browse = b.browse(kTwinType);
  ASSERT_TRUE(browse.ok()) << browse.error();
  auto monitor = a.monitor().value();
  EXPECT_EQ(drain(*browse), Lines{"started _t._tcp.local."});

  ASSERT_TRUE(a.register_service(twin_service("one")).ok());
  EXPECT_EQ(drain(*browse), (Lines{"found one._t._tcp.local.", "resolved one._t._tcp.local. one-host.local.:4000 10.0.0.1 id=1"}));
  EXPECT_EQ(drain(monitor), Lines{"announced one._t._tcp.local."});

  // The same instance again: resolved anew, not found again.
  ASSERT_TRUE(a.register_service(twin_service("one", "2")).ok());
  EXPECT_EQ(drain(*browse), Lines{"resolved one._t._tcp.local. one-host.local.:4000 10.0.0.1 id=2"});

  // Another instance replaces it: the old one says goodbye first.
  ASSERT_TRUE(a.register_service(twin_service("two")).ok());
  EXPECT_EQ(drain(*browse), (Lines{"removed one._t._tcp.local.", "found two._t._tcp.local.",
                                   "resolved two._t._tcp.local. two-host.local.:4000 10.0.0.1 id=1"}));

  // A refused description changes nothing.
  ServiceDescription bad = twin_service("three");
  bad.host_name = "nowhere.";
  EXPECT_TRUE(a.register_service(bad).error().starts_with(kMdnsInvalidName));
  EXPECT_EQ(a.registration()->instance_name, "two");
  EXPECT_TRUE(drain(*browse).empty());

  ASSERT_TRUE(a.shutdown().ok());
  EXPECT_EQ(drain(*browse), Lines{"removed two._t._tcp.local."});
  EXPECT_EQ(drain(monitor), (Lines{"announced one._t._tcp.local.", "announced two._t._tcp.local."}));
  EXPECT_TRUE(monitor.finished());
  for (const auto& failed : {a.register_service(twin_service("one")), a.stop_browse(kTwinType),
                             a.verify("two._t._tcp.local.", milliseconds(1)), a.shutdown()}) {
    EXPECT_EQ(failed.error(), kMdnsShutDown);
  }
  EXPECT_EQ(a.browse(kTwinType).error(), kMdnsShutDown);
}

TEST_F(MdnsTwinTest, ABrowseIsAnsweredByWhatIsAlreadyRegistered) {
  ASSERT_TRUE(a.register_service(twin_service("one")).ok());
  ASSERT_TRUE(b.register_service(twin_service("bee")).ok());
  // Other types are not answered.
  MdnsTwin c{net, MdnsOptions{}, {{10, 0, 0, 3}}};
  ASSERT_TRUE(c.register_service(build_service_description("_u._tcp.local.", "u", "u.local.", 1, {}).value()).ok());

  // With its own loop on, b hears its own service too; on the link order.
  auto browse = b.browse("_T._TCP.local.").value();
  EXPECT_EQ(drain(browse), (Lines{"started _T._TCP.local.", "found one._t._tcp.local.",
                                  "resolved one._t._tcp.local. one-host.local.:4000 10.0.0.1 id=1",
                                  "found bee._t._tcp.local.",
                                  "resolved bee._t._tcp.local. bee-host.local.:4000 192.168.1.2 10.0.0.2 id=1"}));

  // Without the loop a facility does not hear itself.
  MdnsTwin quiet{net, MdnsOptions{.multicast_loop = false}, {{10, 0, 0, 9}}};
  ASSERT_TRUE(quiet.register_service(twin_service("quiet")).ok());
  auto own = quiet.browse(kTwinType).value();
  const Lines heard = drain(own);
  EXPECT_EQ(heard.size(), 5u);
  for (const auto& line : heard) EXPECT_EQ(line.find("quiet"), std::string::npos) << line;
  EXPECT_EQ(drain(browse), (Lines{"found quiet._t._tcp.local.",
                                  "resolved quiet._t._tcp.local. quiet-host.local.:4000 10.0.0.9 id=1"}));
}

TEST_F(MdnsTwinTest, StoppingAndReplacingABrowseClosesItsReceiver) {
  ASSERT_TRUE(a.register_service(twin_service("one")).ok());
  auto first = b.browse(kTwinType).value();
  auto second = b.browse(kTwinType).value();
  EXPECT_EQ(drain(first).back(), "stopped _t._tcp.local.");
  EXPECT_TRUE(first.finished());
  EXPECT_EQ(drain(second).size(), 3u);  // started, found, resolved: the new browse asks again

  ASSERT_TRUE(b.stop_browse(kTwinType).ok());
  EXPECT_EQ(drain(second), Lines{"stopped _t._tcp.local."});
  EXPECT_TRUE(second.finished());
  ASSERT_TRUE(a.register_service(twin_service("later")).ok());
  EXPECT_TRUE(drain(second).empty());
  // A type not browsed is stopped without complaint; a bad type is not browsed at all.
  EXPECT_TRUE(b.stop_browse(kTwinType).ok());
  EXPECT_TRUE(b.browse("_t._tcp.example.").error().starts_with(kMdnsInvalidName));
}

TEST_F(MdnsTwinTest, VerificationIsAnsweredOrTimesOut) {
  ASSERT_TRUE(a.register_service(twin_service("one")).ok());
  auto browse = b.browse(kTwinType).value();
  drain(browse);

  ASSERT_TRUE(b.verify("one._t._tcp.local.", milliseconds(5000)).ok());
  EXPECT_EQ(drain(browse), Lines{"resolved one._t._tcp.local. one-host.local.:4000 10.0.0.1 id=1"});
  net->advance(milliseconds(6000));
  EXPECT_TRUE(drain(browse).empty());

  // Off the link, without goodbye: nothing is heard until the limit passes.
  a.set_silent(true);
  ASSERT_TRUE(b.verify("one._t._tcp.local.", milliseconds(5000)).ok());
  ASSERT_TRUE(b.verify("gone._t._tcp.local.", milliseconds(2000)).ok());
  EXPECT_TRUE(drain(browse).empty());
  net->advance(milliseconds(1999));
  EXPECT_TRUE(drain(browse).empty());
  net->advance(milliseconds(1));
  EXPECT_EQ(drain(browse), Lines{"removed gone._t._tcp.local."});
  net->advance(milliseconds(2999));
  EXPECT_TRUE(drain(browse).empty());
  net->advance(milliseconds(1));
  EXPECT_EQ(drain(browse), Lines{"removed one._t._tcp.local."});

  // Back on the link it announces itself; it is found again, as removed before.
  a.set_silent(false);
  EXPECT_EQ(drain(browse), (Lines{"found one._t._tcp.local.", "resolved one._t._tcp.local. one-host.local.:4000 10.0.0.1 id=1"}));
  // An answer before the limit ends the wait.
  a.set_silent(true);
  ASSERT_TRUE(b.verify("one._t._tcp.local.", milliseconds(5000)).ok());
  a.set_silent(false);
  drain(browse);
  net->advance(milliseconds(5000));
  EXPECT_TRUE(drain(browse).empty());

  EXPECT_EQ(b.verify("one._u._tcp.local.", milliseconds(5000)).error(), kMdnsNotBrowsing);
  EXPECT_EQ(b.verify("_t._tcp.local.", milliseconds(5000)).error(), kMdnsNotBrowsing);
}

TEST_F(MdnsTwinTest, AddressesAreFilledInAndTheirChangesReported) {
  MdnsTwin bare{net, MdnsOptions{}, {}};
  ASSERT_TRUE(b.register_service(twin_service("bee")).ok());
  auto monitor = bare.monitor().value();
  auto browse = b.browse(kTwinType).value();
  drain(browse);
  // Without an address the facility is on no link: its service is announced once an address comes.
  ASSERT_TRUE(bare.register_service(twin_service("bare")).ok());
  auto deaf = bare.browse(kTwinType).value();
  EXPECT_TRUE(drain(browse).empty());
  EXPECT_EQ(drain(deaf), Lines{"started _t._tcp.local."});

  bare.set_addresses({{10, 0, 0, 7}, {169, 254, 3, 4}});
  bare.set_addresses({{169, 254, 3, 4}, {172, 16, 0, 1}});
  EXPECT_EQ(drain(monitor), (Lines{"added 10.0.0.7", "added 169.254.3.4", "announced bare._t._tcp.local.",
                                   "removed 10.0.0.7", "added 172.16.0.1", "announced bare._t._tcp.local."}));
  // Its own browse hears itself, then asks the link: b's service answers.
  EXPECT_EQ(drain(deaf), (Lines{"found bare._t._tcp.local.",
                                "resolved bare._t._tcp.local. bare-host.local.:4000 10.0.0.7 169.254.3.4 id=1",
                                "found bee._t._tcp.local.",
                                "resolved bee._t._tcp.local. bee-host.local.:4000 192.168.1.2 10.0.0.2 id=1",
                                "resolved bare._t._tcp.local. bare-host.local.:4000 169.254.3.4 172.16.0.1 id=1",
                                "resolved bee._t._tcp.local. bee-host.local.:4000 192.168.1.2 10.0.0.2 id=1"}));
  EXPECT_EQ(drain(browse), (Lines{"found bare._t._tcp.local.",
                                  "resolved bare._t._tcp.local. bare-host.local.:4000 10.0.0.7 169.254.3.4 id=1",
                                  "resolved bare._t._tcp.local. bare-host.local.:4000 169.254.3.4 172.16.0.1 id=1"}));

  // Reported events reach every monitor, in order.
  auto second = bare.monitor().value();
  bare.report(FacilityError{"socket closed"});
  bare.report(NameChanged{"x.local.", "x-2.local."});
  EXPECT_EQ(drain(monitor), (Lines{"error socket closed", "renamed x.local. x-2.local."}));
  EXPECT_EQ(drain(second), (Lines{"error socket closed", "renamed x.local. x-2.local."}));
}

TEST_F(MdnsTwinTest, RefusedOperationsFailAloneAndADeviceSwitchedOffSaysNoGoodbye) {
  b.refuse(MdnsTwinOperation::Browse, true);
  auto refused = b.browse(kTwinType);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with(kMdnsIoFailedPrefix)) << refused.error();
  EXPECT_TRUE(b.stop_browse(kTwinType).ok());
  b.refuse(MdnsTwinOperation::Browse, false);
  auto browse = b.browse(kTwinType).value();
  drain(browse);

  for (auto op : {MdnsTwinOperation::StopBrowse, MdnsTwinOperation::Register, MdnsTwinOperation::Verify,
                  MdnsTwinOperation::Monitor}) {
    a.refuse(op, true);
  }
  EXPECT_FALSE(a.stop_browse(kTwinType).ok());
  EXPECT_FALSE(a.register_service(twin_service("one")).ok());
  EXPECT_FALSE(a.monitor().ok());
  EXPECT_FALSE(a.registration().has_value());
  EXPECT_TRUE(drain(browse).empty());
  a.refuse(MdnsTwinOperation::Register, false);
  ASSERT_TRUE(a.register_service(twin_service("one")).ok());
  EXPECT_EQ(drain(browse).size(), 2u);

  {
    MdnsTwin gone{net, MdnsOptions{}, {{10, 0, 0, 5}}};
    ASSERT_TRUE(gone.register_service(twin_service("gone")).ok());
    EXPECT_EQ(drain(browse).size(), 2u);
  }
  // No goodbye: only a verification finds out.
  EXPECT_TRUE(drain(browse).empty());
  ASSERT_TRUE(b.verify("gone._t._tcp.local.", milliseconds(100)).ok());
  net->advance(milliseconds(100));
  EXPECT_EQ(drain(browse), Lines{"removed gone._t._tcp.local."});
}

TEST(MdnsTwinLifetime, ReceiversOutliveTheirFacility) {
  auto net = std::make_shared<MdnsTwinNetwork>();
  std::optional<EventReceiver<BrowseEvent>> browse;
  std::optional<EventReceiver<FacilityEvent>> monitor;
  {
    MdnsTwin twin{net, MdnsOptions{}, {{10, 0, 0, 1}}};
    browse.emplace(twin.browse(kTwinType).value());
    monitor.emplace(twin.monitor().value());
  }
  EXPECT_EQ(drain(*browse), Lines{"started _t._tcp.local."});
  EXPECT_TRUE(browse->finished());
  EXPECT_TRUE(monitor->finished());
}
