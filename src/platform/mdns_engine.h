// The protocol side of the real multicast DNS facility, without sockets or threads: it takes the
// operations, the packets that arrived (with the interface they came in on and their source) and
// the time, and gives the packets to send and the events. The facility's thread owns one engine and
// drives it; the tests drive it directly with their own clock.
//
// Responder: answers PTR, SRV, TXT, A (and ANY) questions for the registered service by multicast
// on the interface the question came in on, the A records holding that interface's address; the
// answer to a PTR question carries SRV, TXT and A as additional records. A registration is
// announced twice, one second apart, on every interface (the monitors hear ServiceAnnounced each
// time); shutdown says goodbye (TTL 0). No probing.
// Querier: a browse asks for PTR records at once, then 1, 2, 4 ... seconds after it started (from
// 2048 s on, an hour apart). An instance is reported resolved each time SRV, TXT and A answers for it have arrived;
// parts still missing after a packet are asked for, and the parts received wait only for those
// answers (nothing is reported from a cache). A goodbye is reported as removed. A verification
// asks for SRV and TXT and reports removed when neither comes within its limit.
// Packets that do not read, that are not standard queries or answers, or whose source lies outside
// the subnet of the interface they came in on are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/mdns.h"
#include "platform/mdns_packet.h"

namespace tova::mdns {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr Ipv4Address kMdnsGroup{224, 0, 0, 251};

using MdnsTime = std::chrono::steady_clock::time_point;

// An up, multicast-capable IPv4 interface address of this host.
struct MdnsInterface {
  int index = 0;  // the system's interface index
  Ipv4Address address{};
  Ipv4Address netmask{};
  bool operator==(const MdnsInterface&) const = default;
};

// A packet to send to the group on one interface.
struct MdnsOutgoing {
  MdnsInterface interface;
  std::vector<std::uint8_t> packet;
};

class MdnsEngine {
 public:
  // The operations of MdnsFacility, at time `now`.
  Result<EventReceiver<BrowseEvent>> browse(std::string_view service_type, MdnsTime now);
  Status<> stop_browse(std::string_view service_type);
  Status<> register_service(const ServiceDescription& description, MdnsTime now);
  Status<> verify(std::string_view full_name, std::chrono::milliseconds limit, MdnsTime now);
  Result<EventReceiver<FacilityEvent>> monitor();
  // Goodbyes go out; every receiver closes; later operations fail with kMdnsShutDown.
  Status<> shutdown();
  bool is_shut_down() const { return shut_down_; }

  // The interfaces found now: the monitors hear the addresses removed and added; a registered
  // service is announced anew when an address was added.
  void set_interfaces(std::vector<MdnsInterface> interfaces, MdnsTime now);
  const std::vector<MdnsInterface>& interfaces() const { return interfaces_; }
  // The facility reports a failure of its own (a socket error).
  void report_error(std::string message);
  // A packet that came in on interface `interface_index` from `source`.
  void handle_packet(std::span<const std::uint8_t> packet, int interface_index, Ipv4Address source);
  // Sends what is due: browse queries, announcements, and ends verifications past their limit.
  void tick(MdnsTime now);
  // When `tick` next has work; none while nothing waits.
  std::optional<MdnsTime> next_deadline() const;
  // The packets to send, oldest first; the list is emptied.
  std::vector<MdnsOutgoing> take_outgoing();

 private:
  struct Partial {
    DnsName name;
    std::string full_name;
    std::optional<DnsSrv> srv;
    std::optional<TxtProperties> txt;
    std::vector<Ipv4Address> addresses;
  };
  struct Browse {
    std::string service_type;  // as given
    DnsName type_name;
    EventSender<BrowseEvent> sender;
    std::map<std::string, std::string> seen;  // lower-case full name -> full name
    std::map<std::string, Partial> partial;   // by lower-case full name
    MdnsTime started{};
    MdnsTime next_query{};
    int queries = 0;  // sent so far
  };
  struct Verification {
    std::string full_name;
    std::string browse_key;
    MdnsTime deadline{};
  };

  Status<> usable() const;
  Browse* browse_of(const DnsName& full_name);
  void send_all(const DnsMessage& message);
  void send_on(const MdnsInterface& interface, const DnsMessage& message);
  void answer_query(const DnsMessage& query, const MdnsInterface& interface);
  void take_answers(const DnsMessage& response, const MdnsInterface& interface);
  void remove_instance(Browse& b, const std::string& lower_full, const std::string& full_name);
  void emit(const FacilityEvent& event);

  std::vector<MdnsInterface> interfaces_;
  std::optional<ServiceDescription> registration_;
  std::vector<MdnsTime> announcements_;  // when the registration is announced next
  std::map<std::string, Browse> browses_;  // by lower-case type
  std::vector<Verification> verifications_;
  std::vector<EventSender<FacilityEvent>> monitors_;
  std::vector<MdnsOutgoing> outgoing_;
  bool shut_down_ = false;
};

}  // namespace tova::mdns
