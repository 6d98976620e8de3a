// The DNS packet codec: known packets byte for byte, round trips, and every refusal of the reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mdns_packet.h"

using namespace tova;
using namespace tova::mdns;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Packets put together by hand.
struct PacketBytes {
  Bytes b;
  PacketBytes& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  PacketBytes& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
  PacketBytes& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v)); }
  PacketBytes& text(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  PacketBytes& label(std::string_view s) { return u8(static_cast<std::uint8_t>(s.size())).text(s); }
  PacketBytes& pointer(std::uint16_t to) { return u16(static_cast<std::uint16_t>(0xC000 | to)); }
  // id 0, flags, then the four counts.
  PacketBytes& header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
    return u16(0).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  std::size_t size() const { return b.size(); }
};

DnsName name_of(std::string_view text) { return dns_name_from_text(text).value(); }

ServiceDescription small_service() {
  return build_service_description("_t._tcp.local.", "ab", "h.local.", 0x1234, {{"k", "v"}}).value();
}

}  // namespace

// An announcement in the form of the DNS-SD and mDNS documents: every record an answer, PTR shared,
// SRV/TXT/A with the cache-flush bit, 120 s for host-bound records and 75 min for the others, and
// each name after the first compressed against what was written before.
TEST(MdnsPacket, AnnouncementAndQueryAreWrittenByteForByte) {
  const Ipv4Address addr{10, 0, 0, 7};
  auto message = announcement_message(small_service(), std::span(&addr, 1));
  ASSERT_TRUE(message.ok()) << message.error();
  PacketBytes want;
  want.header(0x8400, 0, 4);
  // 12: PTR _t._tcp.local. -> ab._t._tcp.local.
  want.label("_t").label("_tcp").label("local").u8(0).u16(12).u16(1).u32(4500).u16(5);
  want.label("ab").pointer(12);  // 37
  // 42: SRV at the instance name (37), port 0x1234, target h + "local." (20)
  want.pointer(37).u16(33).u16(0x8001).u32(120).u16(10);
  want.u16(0).u16(0).u16(0x1234).label("h").pointer(20);  // h at 60
  // 64: TXT "k=v"
  want.pointer(37).u16(16).u16(0x8001).u32(4500).u16(4).label("k=v");
  // 80: A of h.local. (60)
  want.pointer(60).u16(1).u16(0x8001).u32(120).u16(4).u8(10).u8(0).u8(0).u8(7);
  auto bytes = encode_dns_message(*message);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(*bytes, want.b);

  auto query = encode_dns_message(query_message({DnsQuestion{name_of("_t._tcp.local."), kDnsTypePtr, kDnsClassIn}}));
  ASSERT_TRUE(query.ok());
  PacketBytes q;
  q.header(0, 1, 0).label("_t").label("_tcp").label("local").u8(0).u16(12).u16(1);
  EXPECT_EQ(*query, q.b);
}

TEST(MdnsPacket, GoodbyeAndPtrAnswerCarryTheSameRecords) {
  const std::vector<Ipv4Address> addrs{{192, 168, 1, 20}, {10, 0, 0, 5}};
  auto hello = announcement_message(small_service(), addrs).value();
  auto goodbye = announcement_message(small_service(), addrs, true).value();
  ASSERT_EQ(goodbye.answers.size(), 5u);
  for (std::size_t i = 0; i < goodbye.answers.size(); ++i) {
    EXPECT_EQ(goodbye.answers[i].ttl, 0u) << i;
    DnsRecord same = hello.answers[i];
    same.ttl = 0;
    EXPECT_EQ(goodbye.answers[i], same) << i;
  }
  // The answer to a PTR question: the PTR alone as answer, the rest as additional records.
  auto answer = ptr_answer_message(small_service(), addrs).value();
  ASSERT_EQ(answer.answers.size(), 1u);
  EXPECT_EQ(answer.answers[0], hello.answers[0]);
  EXPECT_EQ(answer.additionals, std::vector<DnsRecord>(hello.answers.begin() + 1, hello.answers.end()));
  EXPECT_TRUE(answer.is_response());
  // A description the builder would refuse is refused here as well.
  ServiceDescription bad = small_service();
  bad.host_name = "h.example.";
  EXPECT_FALSE(announcement_message(bad, addrs).ok());
}

TEST(MdnsPacket, MessagesReadBackAsWritten) {
  DnsMessage full;
  full.id = 0x1234;
  full.flags = kDnsFlagResponse | kDnsFlagAuthoritative;
  full.questions = {DnsQuestion{name_of("_t._tcp.local."), kDnsTypePtr, kDnsClassIn | kMdnsClassTopBit},
                    DnsQuestion{name_of("ab._t._tcp.local."), kDnsTypeAny, kDnsClassIn}};
  full.answers = {
      DnsRecord{name_of("_t._tcp.local."), kDnsTypePtr, kDnsClassIn, 4500, DnsPtr{name_of("ab._t._tcp.local.")}},
      DnsRecord{name_of("ab._t._tcp.local."), kDnsTypeSrv, 0x8001, 120, DnsSrv{1, 2, 5353, name_of("h.local.")}},
      // Letter case is kept: "LOCAL" is not compressed against "local".
      DnsRecord{name_of("H.LOCAL."), kDnsTypeA, 0x8001, 120, DnsA{{169, 254, 0, 1}}},
  };
  full.authorities = {DnsRecord{name_of("ab._t._tcp.local."), kDnsTypeTxt, 0x8001, 4500,
                                DnsTxt{{"a=1", "", std::string(255, 'x'), std::string("b=\xff\x00", 4)}}}};
  // AAAA and an unknown type travel as raw data.
  full.additionals = {DnsRecord{name_of("h.local."), 28, 0x8001, 120, DnsOpaque{Bytes(16, 0xfe)}},
                      DnsRecord{name_of("h.local."), 999, kDnsClassIn, 0, DnsOpaque{}}};

  DnsMessage dotted;  // a label that holds dots and bytes beyond ASCII
  dotted.answers = {DnsRecord{DnsName{{"My Device.v2 \xc3\xa9", "_t", "_tcp", "local"}}, kDnsTypeTxt, kDnsClassIn, 1,
                              DnsTxt{{"k"}}}};

  DnsMessage deep;  // a name of 255 bytes, the most there may be
  deep.questions = {DnsQuestion{
      DnsName{{std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(61, 'd')}}, kDnsTypeA,
      kDnsClassIn}};
  deep.answers = {DnsRecord{DnsName{}, kDnsTypePtr, kDnsClassIn, 0, DnsPtr{deep.questions[0].name}}};

  const struct {
    const char* what;
    DnsMessage message;
  } cases[] = {{"every section and record type", full}, {"label bytes", dotted}, {"longest name", deep},
               {"empty message", DnsMessage{}}};
  for (const auto& c : cases) {
    auto bytes = encode_dns_message(c.message);
    ASSERT_TRUE(bytes.ok()) << c.what << ": " << bytes.error();
    auto back = parse_dns_message(*bytes);
    ASSERT_TRUE(back.ok()) << c.what << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.message) << c.what;
    auto again = encode_dns_message(*back);
    EXPECT_EQ(*again, *bytes) << c.what;
  }
  // The instance name, given four times in `full`, is spelled out once; the others are pointers.
  const std::string packet = [&] {
    auto bytes = encode_dns_message(full).value();
    return std::string(bytes.begin(), bytes.end());
  }();
  EXPECT_EQ(packet.find("\x02" "ab"), packet.rfind("\x02" "ab"));
  EXPECT_NE(packet.find("\x02" "ab"), std::string::npos);
}

TEST(MdnsPacket, EmptyTxtIsOneEmptyString) {
  DnsMessage m;
  m.answers = {DnsRecord{name_of("a.local."), kDnsTypeTxt, kDnsClassIn, 1, DnsTxt{}}};
  auto bytes = encode_dns_message(m).value();
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(Bytes(bytes.end() - 3, bytes.end()), (Bytes{0, 1, 0}));  // rdlength 1, one zero byte
  auto back = parse_dns_message(bytes).value();
  EXPECT_EQ(std::get<DnsTxt>(back.answers[0].data).strings, std::vector<std::string>{""});
  EXPECT_TRUE(txt_properties_from_strings(std::get<DnsTxt>(back.answers[0].data).strings).entries().empty());
  // Data of no bytes (not the rule, but sent by some) reads the same, and is written in the rule's form.
  PacketBytes none;
  none.header(0x8400, 0, 1).label("a").label("local").u8(0).u16(kDnsTypeTxt).u16(1).u32(1).u16(0);
  auto read = parse_dns_message(none.b);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(read->answers[0], back.answers[0]);
}

TEST(MdnsPacket, WriterRefusesWhatCannotBeSent) {
  auto with_answer = [](DnsRecord r) {
    DnsMessage m;
    m.answers = {std::move(r)};
    return m;
  };
  DnsMessage big;
  for (int i = 0; i < 40; ++i) {
    big.answers.push_back(DnsRecord{name_of("a.local."), kDnsTypeTxt, kDnsClassIn, 1,
                                    DnsTxt{std::vector<std::string>(1, std::string(250, 'x'))}});
  }
  const struct {
    const char* what;
    DnsMessage message;
    std::string prefix;
  } cases[] = {
      {"label over 63 bytes", with_answer({DnsName{{std::string(64, 'a')}}, kDnsTypeA, 1, 1, DnsA{}}), "MDNS_INVALID_NAME"},
      {"empty label", with_answer({DnsName{{"a", "", "local"}}, kDnsTypeA, 1, 1, DnsA{}}), "MDNS_INVALID_NAME"},
      {"name over 255 bytes",
       with_answer({DnsName{{std::string(63, 'a'), std::string(63, 'a'), std::string(63, 'a'), std::string(62, 'a')}},
                    kDnsTypeA, 1, 1, DnsA{}}),
       "MDNS_INVALID_NAME"},
      {"PTR target too long",
       with_answer({name_of("a.local."), kDnsTypePtr, 1, 1, DnsPtr{DnsName{{std::string(70, 'a')}}}}),
       "MDNS_INVALID_NAME"},
      {"TXT string over 255", with_answer({name_of("a.local."), kDnsTypeTxt, 1, 1, DnsTxt{{std::string(256, 'x')}}}),
       "MDNS_INVALID_RECORD"},
      {"type and data disagree", with_answer({name_of("a.local."), kDnsTypeSrv, 1, 1, DnsA{}}), "MDNS_INVALID_RECORD"},
      {"known type as raw data", with_answer({name_of("a.local."), kDnsTypeA, 1, 1, DnsOpaque{Bytes(4, 1)}}),
       "MDNS_INVALID_RECORD"},
      {"over 9000 bytes", big, "MDNS_PACKET_TOO_LARGE"},
  };
  for (const auto& c : cases) {
    auto bytes = encode_dns_message(c.message);
    ASSERT_FALSE(bytes.ok()) << c.what;
    EXPECT_TRUE(bytes.error().starts_with(c.prefix)) << c.what << ": " << bytes.error();
  }
}

namespace {

// A packet whose first answer is an opaque record (type 99) holding `trap` as its data, which the
// reader takes as raw bytes, and whose second answer's name is the pointer `name_pointer`.
PacketBytes mdns_trap_packet(const Bytes& trap, std::uint16_t name_pointer) {
  PacketBytes p;
  p.header(0x8400, 0, 2);
  p.u8(0).u16(99).u16(1).u32(0).u16(static_cast<std::uint16_t>(trap.size()));  // data at 23
  p.b.insert(p.b.end(), trap.begin(), trap.end());
  p.pointer(name_pointer).u16(1).u16(1).u32(0).u16(4).u32(0x0a000001);
  return p;
}

// A chain in the trap data: a root name at 23, then `links` pointers each to the one before.
// A name pointing to the last link jumps links + 1 times.
PacketBytes mdns_pointer_chain(int links) {
  PacketBytes chain;
  chain.u8(0);
  for (int i = 0; i < links; ++i) chain.pointer(static_cast<std::uint16_t>(i == 0 ? 23 : 23 + 1 + 2 * (i - 1)));
  return mdns_trap_packet(chain.b, static_cast<std::uint16_t>(23 + 1 + 2 * (links - 1)));
}

}  // namespace

TEST(MdnsPacket, ReaderRefusesMalformedPackets) {
  const std::string l63(63, 'a');
  PacketBytes query;
  query.header(0, 1, 0).label("_t").label("_tcp").label("local").u8(0).u16(12).u16(1);
  ASSERT_TRUE(parse_dns_message(query.b).ok());

  auto q = [] { return PacketBytes().header(0, 1, 0); };
  auto answer = [] { return PacketBytes().header(0x8400, 0, 1); };
  // A record at 12 of the given type and data length: name "a" + root, then the fields.
  auto rec = [&](std::uint16_t type, std::uint16_t rdlength) {
    return answer().label("a").u8(0).u16(type).u16(1).u32(120).u16(rdlength);  // length at 23, data at 25
  };
  PacketBytes trailing = query;
  trailing.u8(0);
  PacketBytes too_long_via_pointer = PacketBytes().header(0, 2, 0);
  too_long_via_pointer.label(l63).label(l63).label(l63).u8(0).u16(1).u16(1);  // 193 bytes at 12
  too_long_via_pointer.label(l63).pointer(12).u16(1).u16(1);  // 64 + 193 = 257

  const struct {
    const char* what;
    Bytes packet;
    DnsRefusal reason;
    std::size_t offset;
  } cases[] = {
      {"over 9000 bytes", Bytes(9001, 0), DnsRefusal::Oversize, 9000},
      {"header cut short", Bytes(11, 0), DnsRefusal::Truncated, 10},
      {"question counted, none there", q().b, DnsRefusal::Truncated, 12},
      {"65535 answers counted in an empty packet", PacketBytes().header(0, 0, 0xFFFF).b, DnsRefusal::Truncated, 12},
      {"label past the end", q().u8(5).text("ab").b, DnsRefusal::Truncated, 12},
      {"name without its end", q().label("ab").b, DnsRefusal::Truncated, 15},
      {"question without class", q().u8(0).u16(12).b, DnsRefusal::Truncated, 15},
      {"pointer cut in half", q().label("a").u8(0xC0).b, DnsRefusal::Truncated, 14},
      {"label type 01", q().u8(0x40).b, DnsRefusal::BadLabelType, 12},
      {"label type 10", q().label("a").u8(0x80).b, DnsRefusal::BadLabelType, 14},
      {"pointer to itself", q().pointer(12).u16(1).u16(1).b, DnsRefusal::ForwardPointer, 12},
      {"pointer forward", q().label("a").pointer(20).u16(1).u16(1).u32(0).b, DnsRefusal::ForwardPointer, 14},
      {"pointer into its own name", q().label("a").pointer(12).u16(1).u16(1).b, DnsRefusal::PointerLoop, 14},
      // The second answer's name jumps to 23, reads "a", and is sent back to 23.
      {"pointer back into the part read after a jump",
       mdns_trap_packet(PacketBytes().label("a").pointer(23).b, 23).b, DnsRefusal::PointerLoop, 25},
      {"129 jumps", mdns_pointer_chain(128).b, DnsRefusal::TooManyJumps, 23 + 1 + 2 * 0},
      {"name over 255 bytes", q().label(l63).label(l63).label(l63).label(l63).u8(0).u16(1).u16(1).b,
       DnsRefusal::NameTooLong, 12 + 3 * 64},
      {"name over 255 bytes through a pointer", too_long_via_pointer.b, DnsRefusal::NameTooLong, 12 + 2 * 64},
      {"record without its fields", answer().u8(0).u16(1).u16(1).b, DnsRefusal::Truncated, 17},
      {"record data past the end", rec(kDnsTypeA, 10).u32(0).b, DnsRefusal::Truncated, 23},
      {"A of 3 bytes", rec(kDnsTypeA, 3).u8(1).u8(2).u8(3).b, DnsRefusal::BadRecordLength, 25},
      {"A of 5 bytes", rec(kDnsTypeA, 5).u32(1).u8(5).b, DnsRefusal::BadRecordLength, 25},
      {"PTR name shorter than its data", rec(kDnsTypePtr, 3).u8(0).u16(0).b, DnsRefusal::BadRecordLength, 25},
      {"PTR name running past its data", rec(kDnsTypePtr, 1).label("a").u8(0).b, DnsRefusal::BadRecordLength, 25},
      {"SRV of 6 bytes", rec(kDnsTypeSrv, 6).u16(0).u16(0).u16(1).b, DnsRefusal::BadRecordLength, 25},
      {"SRV target past its data", rec(kDnsTypeSrv, 8).u16(0).u16(0).u16(1).label("h").u8(0).b,
       DnsRefusal::BadRecordLength, 25},
      {"TXT string past its data", rec(kDnsTypeTxt, 3).u8(5).text("ab").b, DnsRefusal::BadRecordLength, 25},
      {"byte after the last record", trailing.b, DnsRefusal::TrailingBytes, query.size()},
  };
  for (const auto& c : cases) {
    auto r = parse_dns_message(c.packet);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(dns_refusal_text(r.error().reason), dns_refusal_text(c.reason)) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(r.error().offset, c.offset) << c.what << ": " << r.error().to_string();
  }
}

TEST(MdnsPacket, ReaderAcceptsTheLimits) {
  // 128 jumps, a 9000-byte packet, a name of 255 bytes, and pointers in record data.
  auto chain = parse_dns_message(mdns_pointer_chain(127).b);
  ASSERT_TRUE(chain.ok()) << chain.error().to_string();
  EXPECT_TRUE(chain->answers[1].name.labels.empty());

  DnsMessage m;
  m.answers.push_back(DnsRecord{name_of("a.local."), 99, kDnsClassIn, 1, DnsOpaque{}});
  const std::size_t base = encode_dns_message(m).value().size();
  std::get<DnsOpaque>(m.answers[0].data).bytes.assign(kMdnsMaxPacket - base, 7);
  auto exact = encode_dns_message(m);
  ASSERT_TRUE(exact.ok()) << exact.error();
  ASSERT_EQ(exact->size(), kMdnsMaxPacket);
  EXPECT_TRUE(parse_dns_message(*exact).ok());
  std::get<DnsOpaque>(m.answers[0].data).bytes.push_back(7);
  EXPECT_EQ(encode_dns_message(m).error(), "MDNS_PACKET_TOO_LARGE");

  const std::string l63(63, 'a');
  auto longest = parse_dns_message(
      PacketBytes().header(0, 1, 0).label(l63).label(l63).label(l63).label(std::string(61, 'd')).u8(0).u16(1).u16(1).b);
  ASSERT_TRUE(longest.ok()) << longest.error().to_string();
  EXPECT_EQ(dns_name_wire_length(longest->questions[0].name), kDnsMaxNameLength);

  // A PTR target and an SRV target that point back into the question.
  PacketBytes p;
  p.header(0x8400, 1, 2).label("_t").label("_tcp").label("local").u8(0).u16(12).u16(1);
  p.pointer(12).u16(kDnsTypePtr).u16(1).u32(10).u16(5).label("ab").pointer(12);  // ab at 43
  p.pointer(43).u16(kDnsTypeSrv).u16(0x8001).u32(10).u16(10).u16(0).u16(0).u16(80).label("h").pointer(20);
  auto r = parse_dns_message(p.b);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(dns_name_text(std::get<DnsPtr>(r->answers[0].data).target), "ab._t._tcp.local.");
  EXPECT_EQ(std::get<DnsSrv>(r->answers[1].data), (DnsSrv{0, 0, 80, name_of("h.local.")}));
  EXPECT_EQ(dns_name_text(r->answers[1].name), "ab._t._tcp.local.");
}

TEST(MdnsPacket, NameTextsAndComparison) {
  EXPECT_EQ(dns_name_from_text("a.B.local.")->labels, (std::vector<std::string>{"a", "B", "local"}));
  EXPECT_EQ(dns_name_from_text("a.local")->labels, (std::vector<std::string>{"a", "local"}));
  EXPECT_TRUE(dns_name_from_text(".")->labels.empty());
  EXPECT_EQ(dns_name_text(name_of("a.b.")), "a.b.");
  for (const std::string& bad : std::vector<std::string>{"", "a..b.", ".a.", std::string(64, 'x')}) {
    EXPECT_FALSE(dns_name_from_text(bad).ok()) << bad;
  }
  EXPECT_TRUE(same_dns_name(name_of("Ab.LOCAL."), name_of("aB.local.")));
  EXPECT_FALSE(same_dns_name(name_of("ab.local."), name_of("ab.local.x.")));
  EXPECT_FALSE(same_dns_name(name_of("ab.local."), name_of("ac.local.")));
}
