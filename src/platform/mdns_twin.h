// The in-memory twin of the multicast DNS facility: several facilities join one MdnsTwinNetwork,
// a single shared link, and see each other's services as the real one would over UDP, without
// sockets or threads. Every operation takes effect at once on the calling thread: a registration
// is announced to every browse of its type, a browse is answered by every registered service of
// its type, a verification is answered by the instance's owner. Only the limits of verifications
// wait, on the network's own clock, which `advance` moves.
//
// A facility without addresses is on no link (the real one has no interface to send on): it
// neither sends nor hears, and its registration is announced once an address comes. With
// `multicast_loop` a facility also hears its own service.
//
// The controls below the facility's operations stand in for the world around it: interfaces whose
// addresses change, a device that drops off the link without goodbye, operations that fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/mdns.h"

namespace tova::mdns {

// The operations a test can make fail.
enum class MdnsTwinOperation { Browse, StopBrowse, Register, Verify, Monitor };

class MdnsTwinNetwork {
 public:
  MdnsTwinNetwork() = default;
  MdnsTwinNetwork(const MdnsTwinNetwork&) = delete;
  MdnsTwinNetwork& operator=(const MdnsTwinNetwork&) = delete;

  // Moves the network's clock: the verifications whose limit has passed without answer are
  // reported removed, in the order of their limits.
  void advance(std::chrono::milliseconds by);
  // Time since the network was made.
  std::chrono::milliseconds elapsed() const;

 private:
  friend class MdnsTwin;
  struct Browse {
    std::string service_type;  // as the browse gave it
    EventSender<BrowseEvent> sender;
    std::vector<std::string> seen;  // full names found and not removed since
  };
  struct PendingVerify {
    std::string full_name;
    std::string service_type;
    std::chrono::milliseconds deadline{};
  };
  struct Member {
    MdnsOptions options;
    std::vector<Ipv4Address> addresses;
    std::optional<ServiceDescription> registration;
    std::map<std::string, Browse> browses;  // by service type in lower case
    std::vector<EventSender<FacilityEvent>> monitors;
    std::vector<PendingVerify> verifies;
    std::vector<MdnsTwinOperation> refused;
    bool shut_down = false;
    bool silent = false;  // off the link: sends and hears nothing
  };

  int join(MdnsOptions options, std::vector<Ipv4Address> addresses);
  // What `owner` advertises reaches `to`'s browse of its type (found if new, then resolved).
  void deliver_locked(Member& to, const Member& owner, const ServiceDescription& d);
  // The announcement of `owner`'s registration to every member that hears it.
  void announce_locked(int owner);
  void goodbye_locked(int owner, const ServiceDescription& d);
  bool hears_locked(int listener, int sender) const;
  void emit_locked(Member& m, FacilityEvent e);

  mutable std::mutex mutex_;
  std::map<int, Member> members_;
  int next_id_ = 1;
  std::chrono::milliseconds now_{0};
};

class MdnsTwin : public MdnsFacility {
 public:
  // Joins `network` with the host's interface addresses.
  MdnsTwin(std::shared_ptr<MdnsTwinNetwork> network, MdnsOptions options, std::vector<Ipv4Address> addresses);
  // Leaves the link as a device that was switched off: no goodbye.
  ~MdnsTwin() override;
  MdnsTwin(const MdnsTwin&) = delete;
  MdnsTwin& operator=(const MdnsTwin&) = delete;

  Result<EventReceiver<BrowseEvent>> browse(std::string_view service_type) override;
  Status<> stop_browse(std::string_view service_type) override;
  Status<> register_service(const ServiceDescription& description) override;
  Status<> verify(std::string_view full_name, std::chrono::milliseconds limit) override;
  Result<EventReceiver<FacilityEvent>> monitor() override;
  Status<> shutdown() override;

  // The interfaces now hold these addresses: the monitors hear LocalAddressRemoved and
  // LocalAddressAdded for the difference, and the registered service is announced again. After an
  // address was added the browses are answered anew by the other members' services.
  void set_addresses(std::vector<Ipv4Address> addresses);
  // The device drops off the link (true) or comes back (false; its service is announced again).
  void set_silent(bool silent);
  // While set, the operation fails with kMdnsIoFailedPrefix + "refused by the test".
  void refuse(MdnsTwinOperation operation, bool refused);
  // The monitors hear `event` as if the facility had reported it.
  void report(FacilityEvent event);
  // What is registered now.
  std::optional<ServiceDescription> registration() const;

 private:
  Status<> usable_locked(const MdnsTwinNetwork::Member& m, MdnsTwinOperation op) const;

  std::shared_ptr<MdnsTwinNetwork> network_;
  int id_;
};

}  // namespace tova::mdns
