// The facility's service descriptions, TXT properties and event receivers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mdns.h"
#include "platform/mdns_packet.h"

using namespace tova;
using namespace tova::mdns;

namespace {

using Properties = std::vector<std::pair<std::string, std::string>>;

const std::string kMdnsTestId = "0123456789abcdef0123456789abcdef";

Result<ServiceDescription> mdns_test_description(const Properties& properties) {
  return build_service_description("_tovaline-sync._tcp.local.", kMdnsTestId, "tovaline-" + kMdnsTestId + ".local.",
                                   40123, properties);
}

}  // namespace

TEST(MdnsDescription, BuilderKeepsAFullAdvertisementInOrder) {
  Properties props{{"recovery_protocol", "1"}, {"recovery_port", "65535"}, {"id", kMdnsTestId},
                   {"protocol", "1"},          {"content_protocol", "15"}, {"name", std::string(220, 'n')},
                   {"platform", "macos"},      {"state", "hosting"},       {"room", std::string(64, 'f')},
                   {"peer", ""},               {"pairing_protocol", "2"}};
  auto d = mdns_test_description(props);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->full_name(), kMdnsTestId + "._tovaline-sync._tcp.local.");
  EXPECT_EQ(d->port, 40123);
  ASSERT_EQ(d->txt.entries().size(), props.size());
  for (std::size_t i = 0; i < props.size(); ++i) {
    EXPECT_EQ(d->txt.entries()[i], (TxtProperty{props[i].first, props[i].second, true})) << i;
  }
  // The strings of its TXT record, and back.
  auto strings = txt_strings(d->txt);
  EXPECT_EQ(strings[0], "recovery_protocol=1");
  EXPECT_EQ(strings[9], "peer=");
  EXPECT_EQ(txt_properties_from_strings(strings), d->txt);
}

TEST(MdnsDescription, BuilderRefusesBadNamesAndProperties) {
  const struct {
    const char* what;
    std::string type, instance, host;
    Properties props;
    std::string_view code;
  } cases[] = {
      {"type without the final dot", "_x._tcp.local", "a", "h.local.", {}, kMdnsInvalidName},
      {"type without underscore", "x._tcp.local.", "a", "h.local.", {}, kMdnsInvalidName},
      {"type of another protocol", "_x._sctp.local.", "a", "h.local.", {}, kMdnsInvalidName},
      {"type outside .local", "_x._tcp.example.", "a", "h.local.", {}, kMdnsInvalidName},
      {"type with an extra label", "_a._x._tcp.local.", "a", "h.local.", {}, kMdnsInvalidName},
      {"empty instance", "_x._tcp.local.", "", "h.local.", {}, kMdnsInvalidName},
      {"instance of 64 bytes", "_x._tcp.local.", std::string(64, 'a'), "h.local.", {}, kMdnsInvalidName},
      {"host outside .local", "_x._tcp.local.", "a", "h.example.", {}, kMdnsInvalidName},
      {"host without the final dot", "_x._tcp.local.", "a", "h.local", {}, kMdnsInvalidName},
      {"host that is only .local", "_x._tcp.local.", "a", "local.", {}, kMdnsInvalidName},
      {"host with an empty label", "_x._tcp.local.", "a", "h..local.", {}, kMdnsInvalidName},
      {"key beyond ASCII", "_x._tcp.local.", "a", "h.local.", {{"n\xc3\xa4me", "v"}}, kMdnsInvalidProperty},
      {"key with a control character", "_x._tcp.local.", "a", "h.local.", {{"a\tb", "v"}}, kMdnsInvalidProperty},
      {"key with =", "_x._tcp.local.", "a", "h.local.", {{"a=b", "v"}}, kMdnsInvalidProperty},
      {"empty key", "_x._tcp.local.", "a", "h.local.", {{"", "v"}}, kMdnsInvalidProperty},
      {"property of 256 bytes", "_x._tcp.local.", "a", "h.local.", {{"k", std::string(254, 'v')}}, kMdnsInvalidProperty},
      // A receiver reads only the first of two keys; the second would be lost.
      {"key given twice", "_x._tcp.local.", "a", "h.local.", {{"id", "1"}, {"ID", "2"}}, kMdnsInvalidProperty},
  };
  for (const auto& c : cases) {
    auto d = build_service_description(c.type, c.instance, c.host, 1, c.props);
    ASSERT_FALSE(d.ok()) << c.what;
    EXPECT_TRUE(d.error().starts_with(std::string(c.code) + ": ")) << c.what << ": " << d.error();
  }
  // The limits themselves pass: 255 bytes of property, a 63-byte instance, a value holding "=".
  EXPECT_TRUE(build_service_description("_x._udp.local.", std::string(63, 'a'), "h.local.", 0,
                                        {{"k", std::string(253, 'v')}, {"e", "a=b"}})
                  .ok());
  EXPECT_TRUE(validate_service_type("_tovaline-sync._tcp.local.").ok());
}

TEST(MdnsTxt, LookupIgnoresLetterCaseAndReadsBadValuesAsEmpty) {
  const TxtProperties txt = txt_properties_from_strings(
      {"id=ABC", "Name=Desk", "flag", "empty=", "bytes=\xff\xfe", "=orphan", "ID=second", "", "eq=a=b"});
  const struct {
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"id", "ABC"},    {"ID", "ABC"},     {"name", "Desk"}, {"NAME", "Desk"}, {"flag", ""},
      {"empty", ""},    {"bytes", ""},     {"eq", "a=b"},    {"missing", std::nullopt},
      {"", std::nullopt},  // the string "=orphan" has no key and is skipped
  };
  for (const auto& c : cases) EXPECT_EQ(txt.get(c.key), c.want) << c.key;
  // What was received stays as received.
  ASSERT_NE(txt.find("BYTES"), nullptr);
  EXPECT_EQ(txt.find("BYTES")->value, "\xff\xfe");
  EXPECT_FALSE(txt.find("flag")->has_value);
  EXPECT_EQ(txt.entries().size(), 6u);  // the repeat of id, the keyless and the empty strings skipped
  EXPECT_EQ(txt_strings(txt)[2], "flag");
}

TEST(MdnsReceiver, HandsOutInOrderUntilClosedAndDropsBeyondItsLimit) {
  auto [sender, receiver] = EventReceiver<int>::make();
  for (int i = 0; i < static_cast<int>(kMdnsReceiverLimit) + 3; ++i) sender.push(i);
  sender.close();
  sender.push(-1);  // after the close: dropped
  EXPECT_FALSE(receiver.finished());
  for (int i = 0; i < static_cast<int>(kMdnsReceiverLimit); ++i) {
    auto e = receiver.try_receive();
    ASSERT_TRUE(e.has_value()) << i;
    ASSERT_EQ(*e, i);
  }
  EXPECT_FALSE(receiver.try_receive().has_value());
  EXPECT_TRUE(receiver.finished());
  EXPECT_FALSE(receiver.receive_for(std::chrono::milliseconds(5000)).has_value());  // closed: no wait

  auto [s2, r2] = EventReceiver<int>::make();
  EXPECT_FALSE(r2.receive_for(std::chrono::milliseconds(1)).has_value());
  EXPECT_TRUE(s2.connected());
  { auto gone = std::move(r2); }
  EXPECT_FALSE(s2.connected());
  s2.push(1);  // nobody reads: nothing kept, nothing fails
}
