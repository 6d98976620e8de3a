// The protocol engine of the real multicast DNS facility, driven with packets and a clock of its
// own: what it sends when, what it answers, what it reports, and what it drops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mdns_test_events.h"
#include "platform/mdns_engine.h"

using namespace tova;
using namespace tova::mdns;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tova::testing::drain;

namespace {

const std::string kEngineType = "_t._tcp.local.";
const MdnsTime kT0 = MdnsTime{} + std::chrono::hours(1);
const MdnsInterface kHostLan{2, {192, 168, 1, 10}, {255, 255, 255, 0}};
const MdnsInterface kHostVpn{5, {10, 1, 0, 10}, {255, 255, 0, 0}};
const MdnsInterface kPeerLan{3, {192, 168, 1, 20}, {255, 255, 255, 0}};

ServiceDescription engine_service(const std::string& instance = "one") {
  return build_service_description(kEngineType, instance, instance + "-host.local.", 4000, {{"id", "7"}, {"k", "v"}})
      .value();
}

DnsMessage engine_read(const MdnsOutgoing& out) {
  auto m = parse_dns_message(out.packet);
  EXPECT_TRUE(m.ok()) << m.error().to_string();
  return m.ok() ? *m : DnsMessage{};
}

using Lines = std::vector<std::string>;

// What one engine sent arrives at the other on `at`, from the sending interface's address.
void engine_carry(MdnsEngine& from, MdnsEngine& to, const MdnsInterface& at) {
  for (const auto& out : from.take_outgoing()) to.handle_packet(out.packet, at.index, out.interface.address);
}

std::vector<std::uint8_t> engine_packet(const DnsMessage& m) { return encode_dns_message(m).value(); }

DnsMessage engine_query(const std::string& name, std::uint16_t type) {
  return query_message({DnsQuestion{dns_name_from_text(name).value(), type, kDnsClassIn}});
}

// The record types of a section, in order.
std::vector<std::uint16_t> engine_types(const std::vector<DnsRecord>& records) {
  std::vector<std::uint16_t> out;
  for (const auto& r : records) out.push_back(r.type);
  return out;
}

class MdnsEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.set_interfaces({kHostLan}, kT0);
    peer.set_interfaces({kPeerLan}, kT0);
  }
  MdnsEngine host;
  MdnsEngine peer;
};

}  // namespace

TEST_F(MdnsEngineTest, RegistrationIsAnnouncedTwiceOneSecondApart) {
  auto monitor = host.monitor().value();
  ASSERT_TRUE(host.register_service(engine_service(), kT0).ok());
  auto first = host.take_outgoing();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].interface, kHostLan);
  DnsMessage m = engine_read(first[0]);
  EXPECT_EQ(m, announcement_message(engine_service(), std::span(&kHostLan.address, 1)).value());
  ASSERT_TRUE(monitor.try_receive().has_value());

  EXPECT_EQ(host.next_deadline(), kT0 + seconds(1));
  host.tick(kT0 + milliseconds(999));
  EXPECT_TRUE(host.take_outgoing().empty());
  host.tick(kT0 + seconds(1));
  auto second = host.take_outgoing();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].packet, first[0].packet);
  EXPECT_FALSE(host.next_deadline().has_value());

  // A browse hears the announcement as a found and resolved instance.
  auto browse = peer.browse(kEngineType, kT0).value();
  peer.take_outgoing();
  peer.handle_packet(first[0].packet, kPeerLan.index, kHostLan.address);
  EXPECT_EQ(drain(browse),
            (Lines{"started _t._tcp.local.", "found one._t._tcp.local.", "resolved one._t._tcp.local. one-host.local.:4000 192.168.1.10 id=7"}));
  EXPECT_TRUE(peer.take_outgoing().empty());  // nothing was missing
}

TEST_F(MdnsEngineTest, BrowseAsksAtOnceThenOneTwoFourSecondsAfterItStarted) {
  auto browse = peer.browse(kEngineType, kT0).value();
  const std::vector<seconds> times{seconds(0), seconds(1), seconds(2), seconds(4), seconds(8)};
  MdnsTime now = kT0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    now = kT0 + times[i];
    if (i > 0) {
      peer.tick(now - milliseconds(1));
      EXPECT_TRUE(peer.take_outgoing().empty()) << i;
      peer.tick(now);
    }
    auto sent = peer.take_outgoing();
    ASSERT_EQ(sent.size(), 1u) << i;
    EXPECT_EQ(engine_read(sent[0]), engine_query(kEngineType, kDnsTypePtr)) << i;
  }
  EXPECT_EQ(peer.next_deadline(), kT0 + seconds(16));
  // A tick long after asks once and keeps to the times: 2048 s, then an hour apart.
  peer.tick(kT0 + seconds(3000));
  EXPECT_EQ(peer.take_outgoing().size(), 1u);
  EXPECT_EQ(peer.next_deadline(), kT0 + seconds(2048 + 3600));
  ASSERT_TRUE(peer.stop_browse(kEngineType).ok());
  EXPECT_FALSE(peer.next_deadline().has_value());
}

TEST_F(MdnsEngineTest, ResponderAnswersOnTheInterfaceAskedWithItsAddress) {
  host.set_interfaces({kHostLan, kHostVpn}, kT0);
  ASSERT_TRUE(host.register_service(engine_service(), kT0).ok());
  host.take_outgoing();
  const struct {
    const char* what;
    std::string name;
    std::uint16_t type;
    std::vector<std::uint16_t> answers, additionals;
  } cases[] = {
      {"PTR of the type", "_T._tcp.local.", kDnsTypePtr, {kDnsTypePtr}, {kDnsTypeSrv, kDnsTypeTxt, kDnsTypeA}},
      {"SRV of the instance", "one._t._tcp.local.", kDnsTypeSrv, {kDnsTypeSrv}, {kDnsTypeA}},
      {"TXT of the instance", "ONE._t._tcp.local.", kDnsTypeTxt, {kDnsTypeTxt}, {}},
      {"A of the host", "one-host.local.", kDnsTypeA, {kDnsTypeA}, {}},
      {"ANY of the instance", "one._t._tcp.local.", kDnsTypeAny, {kDnsTypeSrv, kDnsTypeTxt}, {kDnsTypeA}},
      {"another instance", "two._t._tcp.local.", kDnsTypeSrv, {}, {}},
      {"A of the instance name", "one._t._tcp.local.", kDnsTypeA, {}, {}},
  };
  for (const auto& c : cases) {
    host.handle_packet(engine_packet(engine_query(c.name, c.type)), kHostVpn.index, {10, 1, 200, 3});
    auto sent = host.take_outgoing();
    if (c.answers.empty()) {
      EXPECT_TRUE(sent.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].interface, kHostVpn) << c.what;
    DnsMessage m = engine_read(sent[0]);
    EXPECT_TRUE(m.is_response()) << c.what;
    EXPECT_EQ(engine_types(m.answers), c.answers) << c.what;
    EXPECT_EQ(engine_types(m.additionals), c.additionals) << c.what;
    for (const auto* section : {&m.answers, &m.additionals}) {
      for (const auto& r : *section) {
        if (const auto* a = std::get_if<DnsA>(&r.data)) EXPECT_EQ(a->address, kHostVpn.address) << c.what;
      }
    }
  }
  // Two questions in one query get one answer without repeats.
  DnsMessage both = engine_query("_t._tcp.local.", kDnsTypePtr);
  both.questions.push_back(DnsQuestion{dns_name_from_text("one._t._tcp.local.").value(), kDnsTypeSrv, kDnsClassIn});
  host.handle_packet(engine_packet(both), kHostLan.index, {192, 168, 1, 99});
  auto sent = host.take_outgoing();
  ASSERT_EQ(sent.size(), 1u);
  DnsMessage m = engine_read(sent[0]);
  EXPECT_EQ(engine_types(m.answers), (std::vector<std::uint16_t>{kDnsTypePtr, kDnsTypeSrv}));
  EXPECT_EQ(engine_types(m.additionals), (std::vector<std::uint16_t>{kDnsTypeTxt, kDnsTypeA}));
}

TEST_F(MdnsEngineTest, PacketsThatDoNotBelongAreDropped) {
  ASSERT_TRUE(host.register_service(engine_service(), kT0).ok());
  auto announcement = host.take_outgoing().at(0).packet;
  auto browse = peer.browse(kEngineType, kT0).value();
  peer.take_outgoing();
  drain(browse);
  auto query = engine_packet(engine_query(kEngineType, kDnsTypePtr));
  DnsMessage odd_query = engine_query(kEngineType, kDnsTypePtr);
  odd_query.flags = 0x2800;  // opcode 5 (update)
  DnsMessage failed_answer = engine_read(MdnsOutgoing{kHostLan, announcement});
  failed_answer.flags |= 3;  // rcode "name error"
  std::vector<std::uint8_t> cut(announcement.begin(), announcement.end() - 1);

  const struct {
    const char* what;
    std::vector<std::uint8_t> packet;
    int index;
    Ipv4Address source;
  } cases[] = {
      {"query from outside the subnet", query, kHostLan.index, {192, 168, 2, 20}},
      {"query on an unknown interface", query, 9, {192, 168, 1, 20}},
      {"answer from outside the subnet", announcement, kPeerLan.index, {10, 1, 0, 10}},
      {"cut answer", cut, kPeerLan.index, kHostLan.address},
      {"query that is not standard", engine_packet(odd_query), kHostLan.index, {192, 168, 1, 20}},
      {"answer with an error code", engine_packet(failed_answer), kPeerLan.index, kHostLan.address},
  };
  for (const auto& c : cases) {
    host.handle_packet(c.packet, c.index, c.source);
    peer.handle_packet(c.packet, c.index, c.source);
    EXPECT_TRUE(host.take_outgoing().empty()) << c.what;
    EXPECT_TRUE(peer.take_outgoing().empty()) << c.what;
    EXPECT_TRUE(drain(browse).empty()) << c.what;
  }
  // The same packets from where they belong are taken.
  host.handle_packet(query, kHostLan.index, {192, 168, 1, 20});
  EXPECT_EQ(host.take_outgoing().size(), 1u);
  peer.handle_packet(announcement, kPeerLan.index, kHostLan.address);
  EXPECT_EQ(drain(browse).size(), 2u);
}

TEST_F(MdnsEngineTest, MissingPartsAreAskedForAndOnlyNewAnswersResolve) {
  const ServiceDescription d = engine_service();
  const ServiceRecords rs = service_records(d, std::span(&kHostLan.address, 1)).value();
  auto browse = peer.browse(kEngineType, kT0).value();
  peer.take_outgoing();
  drain(browse);
  auto answer = [](std::vector<DnsRecord> records) {
    DnsMessage m;
    m.flags = kDnsFlagResponse | kDnsFlagAuthoritative;
    m.answers = std::move(records);
    return engine_packet(m);
  };

  peer.handle_packet(answer({rs.ptr, rs.srv}), kPeerLan.index, kHostLan.address);
  EXPECT_EQ(drain(browse), Lines{"found one._t._tcp.local."});
  auto asked = peer.take_outgoing();
  ASSERT_EQ(asked.size(), 1u);
  DnsMessage q = engine_read(asked[0]);
  ASSERT_EQ(q.questions.size(), 2u);
  EXPECT_EQ(q.questions[0], (DnsQuestion{rs.txt.name, kDnsTypeTxt, kDnsClassIn}));
  EXPECT_EQ(q.questions[1], (DnsQuestion{rs.addresses[0].name, kDnsTypeA, kDnsClassIn}));

  peer.handle_packet(answer({rs.txt, rs.addresses[0]}), kPeerLan.index, kHostLan.address);
  EXPECT_EQ(drain(browse), Lines{"resolved one._t._tcp.local. one-host.local.:4000 192.168.1.10 id=7"});
  EXPECT_TRUE(peer.take_outgoing().empty());
  // An address alone, later, is no new answer for the instance: nothing from what was kept.
  peer.handle_packet(answer({rs.addresses[0]}), kPeerLan.index, kHostLan.address);
  EXPECT_TRUE(drain(browse).empty());
  // A PTR alone asks for everything again.
  peer.handle_packet(answer({rs.ptr}), kPeerLan.index, kHostLan.address);
  EXPECT_TRUE(drain(browse).empty());
  q = engine_read(peer.take_outgoing().at(0));
  EXPECT_EQ(q.questions.size(), 2u);  // SRV and TXT; the address once the host is known
  // Many instances in one packet are asked for in few queries, each below the size limit.
  std::vector<DnsRecord> many;
  for (int i = 0; i < 40; ++i) {
    many.push_back(service_records(engine_service("m" + std::to_string(i) + std::string(50, 'x')),
                                   std::span(&kHostLan.address, 1))
                       .value()
                       .ptr);
  }
  peer.handle_packet(answer(many), kPeerLan.index, kHostLan.address);
  EXPECT_EQ(drain(browse).size(), 40u);
  auto queries = peer.take_outgoing();
  ASSERT_EQ(queries.size(), 3u);  // 80 questions, 32 a query
  std::size_t asked_for = 0;
  for (const auto& out : queries) asked_for += engine_read(out).questions.size();
  EXPECT_EQ(asked_for, 80u);
  // Records of another type's instances do not reach this browse.
  auto other = service_records(build_service_description("_u._tcp.local.", "x", "x.local.", 1, {}).value(),
                               std::span(&kHostLan.address, 1))
                   .value();
  peer.handle_packet(answer({other.ptr, other.srv, other.txt, other.addresses[0]}), kPeerLan.index, kHostLan.address);
  EXPECT_TRUE(drain(browse).empty());
}

TEST_F(MdnsEngineTest, GoodbyesAndUnansweredVerificationsRemove) {
  ASSERT_TRUE(host.register_service(engine_service(), kT0).ok());
  auto browse = peer.browse(kEngineType, kT0).value();
  engine_carry(peer, host, kHostLan);  // the query; the host answers
  engine_carry(host, peer, kPeerLan);  // the announcement and the answer
  EXPECT_EQ(drain(browse).size(), 4u);  // started, found, resolved twice

  // Answered: resolved again, and no removal after the limit.
  ASSERT_TRUE(peer.verify("one._t._tcp.local.", seconds(5), kT0).ok());
  DnsMessage q = engine_read(peer.take_outgoing().at(0));
  ASSERT_EQ(q.questions.size(), 2u);
  EXPECT_EQ(q.questions[0].type, kDnsTypeSrv);
  EXPECT_EQ(q.questions[1].type, kDnsTypeTxt);
  host.handle_packet(engine_packet(q), kHostLan.index, kPeerLan.address);
  engine_carry(host, peer, kPeerLan);
  EXPECT_EQ(drain(browse), Lines{"resolved one._t._tcp.local. one-host.local.:4000 192.168.1.10 id=7"});
  peer.tick(kT0 + seconds(6));
  peer.take_outgoing();
  EXPECT_TRUE(drain(browse).empty());

  // Unanswered: removed once the limit has passed, not before.
  const MdnsTime t1 = kT0 + seconds(10);
  ASSERT_TRUE(peer.verify("one._t._tcp.local.", seconds(5), t1).ok());
  peer.tick(t1 + milliseconds(4999));
  EXPECT_TRUE(drain(browse).empty());
  peer.tick(t1 + seconds(5));
  EXPECT_EQ(drain(browse), Lines{"removed one._t._tcp.local."});
  EXPECT_EQ(peer.verify("one._u._tcp.local.", seconds(5), t1).error(), kMdnsNotBrowsing);

  // Shutdown says goodbye; the browse hears it; the host takes no more operations.
  peer.take_outgoing();
  engine_carry(peer, host, kHostLan);
  host.take_outgoing();
  ASSERT_TRUE(host.shutdown().ok());
  auto goodbye = host.take_outgoing();
  ASSERT_EQ(goodbye.size(), 1u);
  for (const auto& r : engine_read(goodbye[0]).answers) EXPECT_EQ(r.ttl, 0u);
  peer.handle_packet(goodbye[0].packet, kPeerLan.index, kHostLan.address);
  EXPECT_EQ(drain(browse), Lines{"removed one._t._tcp.local."});
  EXPECT_EQ(host.register_service(engine_service(), t1).error(), kMdnsShutDown);
  EXPECT_EQ(host.shutdown().error(), kMdnsShutDown);
  // And the host answers no more questions.
  host.handle_packet(engine_packet(engine_query(kEngineType, kDnsTypePtr)), kHostLan.index, kPeerLan.address);
  EXPECT_TRUE(host.take_outgoing().empty());
}

TEST_F(MdnsEngineTest, ReplacingTheServiceAndChangingInterfaces) {
  auto monitor = host.monitor().value();
  auto browse = peer.browse(kEngineType, kT0).value();
  peer.take_outgoing();
  drain(browse);
  ASSERT_TRUE(host.register_service(engine_service("one"), kT0).ok());
  ASSERT_TRUE(host.register_service(engine_service("two"), kT0).ok());
  engine_carry(host, peer, kPeerLan);
  EXPECT_EQ(drain(browse),
            (Lines{"found one._t._tcp.local.", "resolved one._t._tcp.local. one-host.local.:4000 192.168.1.10 id=7",
                   "removed one._t._tcp.local.", "found two._t._tcp.local.",
                   "resolved two._t._tcp.local. two-host.local.:4000 192.168.1.10 id=7"}));

  // A new address: reported and announced on every interface; a lost one: reported only.
  host.set_interfaces({kHostLan, kHostVpn}, kT0 + seconds(5));
  auto sent = host.take_outgoing();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].interface, kHostVpn);
  host.set_interfaces({kHostVpn}, kT0 + seconds(6));
  host.tick(kT0 + seconds(6));  // the second announcement after the new address
  EXPECT_EQ(host.take_outgoing().size(), 1u);
  std::vector<FacilityEvent> events;
  while (auto e = monitor.try_receive()) events.push_back(*e);
  EXPECT_EQ(events, (std::vector<FacilityEvent>{ServiceAnnounced{"one._t._tcp.local."}, ServiceAnnounced{"two._t._tcp.local."},
                                                LocalAddressAdded{kHostVpn.address}, ServiceAnnounced{"two._t._tcp.local."},
                                                LocalAddressRemoved{kHostLan.address}, ServiceAnnounced{"two._t._tcp.local."}}));
}
