// The multicast DNS engine on arbitrary packets from its link (questions or answers, as the bytes
// say): whatever comes in, it sends only packets that read and fit the limit, and its browse
// reports nothing before SearchStarted and no instance resolved without an address.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/mdns_engine.h"

namespace {

using namespace tova::mdns;
using tova_fuzz::shown;

const MdnsInterface kMdnsFuzzLan{2, {192, 168, 1, 10}, {255, 255, 255, 0}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = shown(std::string_view(reinterpret_cast<const char*>(data), size));
  const MdnsTime t0 = MdnsTime{} + std::chrono::hours(1);
  MdnsEngine engine;
  engine.set_interfaces({kMdnsFuzzLan}, t0);
  auto d = build_service_description("_t._tcp.local.", "ab", "h.local.", 80, {{"k", "v"}});
  FUZZ_CHECK(d.ok(), "the fixed description is refused");
  FUZZ_CHECK(engine.register_service(*d, t0).ok(), "registration refused");
  auto browse = engine.browse("_t._tcp.local.", t0);
  FUZZ_CHECK(browse.ok(), "browse refused");
  FUZZ_CHECK(engine.verify("ab._t._tcp.local.", std::chrono::milliseconds(10), t0).ok(), "verify refused");

  const std::span<const std::uint8_t> packet(data, size);
  engine.handle_packet(packet, kMdnsFuzzLan.index, {192, 168, 1, 77});
  engine.tick(t0 + std::chrono::seconds(2));
  for (const auto& out : engine.take_outgoing()) {
    FUZZ_CHECK(out.packet.size() <= kMdnsMaxPacket, "an oversize packet is sent\n  input: " + input);
    auto read = parse_dns_message(out.packet);
    FUZZ_CHECK(read.ok(), "a packet sent does not read: " + (read ? std::string() : read.error().to_string()) +
                              "\n  input: " + input);
  }

  bool started = false;
  while (auto e = browse->try_receive()) {
    if (std::holds_alternative<SearchStarted>(*e)) {
      FUZZ_CHECK(!started, "started twice\n  input: " + input);
      started = true;
      continue;
    }
    FUZZ_CHECK(started, "an event before SearchStarted\n  input: " + input);
    if (const auto* r = std::get_if<ServiceResolved>(&*e)) {
      FUZZ_CHECK(!r->addresses.empty(), "resolved without an address\n  input: " + input);
    }
  }
  FUZZ_CHECK(engine.shutdown().ok(), "shutdown refused");
  return 0;
}
