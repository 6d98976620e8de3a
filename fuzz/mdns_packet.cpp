// The multicast DNS packet reader on arbitrary bytes: it refuses within the packet or reads a
// message within the limits, whose written form reads back the same and is stable.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/mdns_packet.h"

namespace {

using namespace tova::mdns;
using tova_fuzz::shown;

std::string mdns_fuzz_input(const std::uint8_t* data, std::size_t size) {
  return shown(std::string_view(reinterpret_cast<const char*>(data), size));
}

void mdns_fuzz_check_name(const DnsName& name, const std::string& input) {
  FUZZ_CHECK(dns_name_wire_length(name) <= kDnsMaxNameLength, "a name over 255 bytes was read: " + input);
  for (const auto& l : name.labels) {
    FUZZ_CHECK(!l.empty() && l.size() <= kDnsMaxLabelLength, "a label out of bounds was read: " + input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  auto parsed = parse_dns_message(packet);
  if (!parsed) {
    const auto& e = parsed.error();
    FUZZ_CHECK(e.offset <= size || e.reason == DnsRefusal::Oversize,
               "refusal past the packet: " + e.to_string() + "\n  input: " + mdns_fuzz_input(data, size));
    FUZZ_CHECK((e.reason == DnsRefusal::Oversize) == (size > kMdnsMaxPacket),
               "size rule misapplied: " + e.to_string() + "\n  input: " + mdns_fuzz_input(data, size));
    return 0;
  }
  FUZZ_CHECK(size <= kMdnsMaxPacket, "an oversize packet was read");
  const DnsMessage& m = parsed.value();
  const std::string input = mdns_fuzz_input(data, size);
  for (const auto& q : m.questions) mdns_fuzz_check_name(q.name, input);
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) {
      mdns_fuzz_check_name(r.name, input);
      if (const auto* ptr = std::get_if<DnsPtr>(&r.data)) mdns_fuzz_check_name(ptr->target, input);
      if (const auto* srv = std::get_if<DnsSrv>(&r.data)) mdns_fuzz_check_name(srv->target, input);
    }
  }

  // The writer compresses only against names it wrote itself, so a packet that pointed into other
  // places may grow past the limit; anything else it must write.
  auto written = encode_dns_message(m);
  if (!written) {
    FUZZ_CHECK(written.error() == "MDNS_PACKET_TOO_LARGE", "a read message cannot be written: " + written.error() +
                                                               "\n  input: " + input);
    return 0;
  }
  auto again = parse_dns_message(*written);
  FUZZ_CHECK(again.ok(), "the written form is refused: " + (again ? std::string() : again.error().to_string()) +
                             "\n  input: " + input);
  FUZZ_CHECK(again.value() == m, "the written form reads back different\n  input: " + input);
  auto rewritten = encode_dns_message(again.value());
  FUZZ_CHECK(rewritten.ok() && rewritten.value() == written.value(), "the written form is not stable\n  input: " + input);
  return 0;
}
