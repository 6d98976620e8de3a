// Multicast DNS service discovery (DNS-SD over mDNS, IPv4 only): browsing a service type, advertising
// one service of this host, and verifying that an instance still answers. The real facility runs
// one thread with one UDP socket; the in-memory twin (MdnsTwin, mdns_twin.h) joins a shared fake
// network for the tests of the code above it.
//
// Events travel through receivers that the caller drains at its own pace (`try_receive` never
// waits). A browse gives one receiver of browse events; `monitor` gives one receiver of the
// facility's own events. A receiver whose browse was stopped, or whose facility was shut down, is
// closed: it hands out what it still holds, then nothing.
//
// Every operation may be called from any thread. Operations hand their work to the facility and
// return at once; what the network answers arrives later as events.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"

namespace tova::mdns {

// The texts of the facility's refusals, the same for every implementation.
inline constexpr std::string_view kMdnsShutDown = "MDNS_SHUT_DOWN";
inline constexpr std::string_view kMdnsInvalidName = "MDNS_INVALID_NAME";
inline constexpr std::string_view kMdnsInvalidProperty = "MDNS_INVALID_PROPERTY";
inline constexpr std::string_view kMdnsNotBrowsing = "MDNS_NOT_BROWSING";
// Prefix of a failure of the system (socket, interfaces); the reason follows.
inline constexpr std::string_view kMdnsIoFailedPrefix = "MDNS_IO_FAILED: ";

// Events a receiver holds and has not handed out yet, at most; later ones are dropped, so a flood
// of announcements cannot grow the process without bound when the reader falls behind.
inline constexpr std::size_t kMdnsReceiverLimit = 4096;

using Ipv4Address = std::array<std::uint8_t, 4>;
// "192.168.1.20".
std::string format_ipv4(const Ipv4Address& address);

// One TXT property as registered or received. A property without "=" has no value.
struct TxtProperty {
  std::string key;
  std::string value;  // bytes as given; empty when `has_value` is false
  bool has_value = true;
  bool operator==(const TxtProperty&) const = default;
};

// The TXT properties of a service in their order. Keys are matched without regard to ASCII letter
// case; of a key given twice the first counts.
class TxtProperties {
 public:
  TxtProperties() = default;
  explicit TxtProperties(std::vector<TxtProperty> entries) : entries_(std::move(entries)) {}

  // The value of `key`: absent when no property has the key; the empty text when the property has
  // no value or its value is not valid UTF-8.
  std::optional<std::string> get(std::string_view key) const;
  const TxtProperty* find(std::string_view key) const;
  const std::vector<TxtProperty>& entries() const { return entries_; }
  bool operator==(const TxtProperties&) const = default;

 private:
  std::vector<TxtProperty> entries_;
};

// What is registered: "<instance>.<service type>" on port `port` of host `host_name`, whose
// addresses the facility fills in from the interfaces it answers on.
struct ServiceDescription {
  std::string service_type;   // "_name._tcp.local."
  std::string instance_name;  // one label: "0123...", without the type
  std::string host_name;      // "host.local."
  std::uint16_t port = 0;
  TxtProperties txt;
  // "<instance>.<service type>", the name browse events report.
  std::string full_name() const;
  bool operator==(const ServiceDescription&) const = default;
};

// The description builder: checks the names and the properties. A service type must read
// "_name._tcp.local." or "_name._udp.local."; the instance name is one label of 1 to 63 bytes;
// the host name ends in ".local." with labels of 1 to 63 bytes, at most 255 bytes in DNS form.
// A key must be 1 or more printable ASCII characters without "=", and key, "=" and value
// together at most 255 bytes. Fails with kMdnsInvalidName or kMdnsInvalidProperty, followed by
// ": " and what was wrong.
Result<ServiceDescription> build_service_description(std::string service_type, std::string instance_name,
                                                     std::string host_name, std::uint16_t port,
                                                     const std::vector<std::pair<std::string, std::string>>& properties);
// The same checks for a description put together by hand.
Status<> validate_service_description(const ServiceDescription& description);
// The check of a service type alone (what browse takes).
Status<> validate_service_type(std::string_view service_type);

// Browse events.
struct SearchStarted {
  std::string service_type;
  bool operator==(const SearchStarted&) const = default;
};
// A PTR answer named an instance this browse had not seen (or had seen removed).
struct ServiceFound {
  std::string service_type;
  std::string full_name;
  bool operator==(const ServiceFound&) const = default;
};
// SRV, TXT and A answers of an instance arrived; reported each time they do, never from a cache.
struct ServiceResolved {
  std::string service_type;
  std::string full_name;
  std::string host_name;
  std::uint16_t port = 0;
  std::vector<Ipv4Address> addresses;
  TxtProperties txt;
  bool operator==(const ServiceResolved&) const = default;
};
// A goodbye, or a verification without answer within its limit.
struct ServiceRemoved {
  std::string service_type;
  std::string full_name;
  bool operator==(const ServiceRemoved&) const = default;
};
struct SearchStopped {
  std::string service_type;
  bool operator==(const SearchStopped&) const = default;
};
using BrowseEvent = std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped>;

// The facility's own events.
struct ServiceAnnounced {
  std::string full_name;
  bool operator==(const ServiceAnnounced&) const = default;
};
struct FacilityError {
  std::string message;
  bool operator==(const FacilityError&) const = default;
};
struct LocalAddressAdded {
  Ipv4Address address{};
  bool operator==(const LocalAddressAdded&) const = default;
};
struct LocalAddressRemoved {
  Ipv4Address address{};
  bool operator==(const LocalAddressRemoved&) const = default;
};
// The facility gave a registered name another form (e.g. after a conflict).
struct NameChanged {
  std::string old_name;
  std::string new_name;
  bool operator==(const NameChanged&) const = default;
};
using FacilityEvent = std::variant<ServiceAnnounced, FacilityError, LocalAddressAdded, LocalAddressRemoved, NameChanged>;

namespace detail {
template <typename T>
struct EventQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> items;
  bool closed = false;
  bool reader_gone = false;
};
}  // namespace detail

// The facility's end of a receiver. Pushing to a receiver that was dropped, closed or is full
// does nothing.
template <typename T>
class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(std::shared_ptr<detail::EventQueue<T>> q) : q_(std::move(q)) {}
  void push(T event) const {
    if (!q_) return;
    {
      std::lock_guard lock(q_->mutex);
      if (q_->closed || q_->reader_gone || q_->items.size() >= kMdnsReceiverLimit) return;
      q_->items.push_back(std::move(event));
    }
    q_->cv.notify_all();
  }
  void close() const {
    if (!q_) return;
    {
      std::lock_guard lock(q_->mutex);
      q_->closed = true;
    }
    q_->cv.notify_all();
  }
  // False once the reader has dropped its receiver.
  bool connected() const {
    if (!q_) return false;
    std::lock_guard lock(q_->mutex);
    return !q_->reader_gone;
  }

 private:
  std::shared_ptr<detail::EventQueue<T>> q_;
};

template <typename T>
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<detail::EventQueue<T>> q) : q_(std::move(q)) {}
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&& o) noexcept {
    if (this != &o) {
      release();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver() { release(); }

  // The oldest event, without waiting; none when the receiver is empty.
  std::optional<T> try_receive() {
    std::lock_guard lock(q_->mutex);
    return take_locked();
  }
  // The oldest event, waiting up to `limit` for one; none when the time passed or the receiver is
  // empty and closed.
  std::optional<T> receive_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(q_->mutex);
    q_->cv.wait_for(lock, limit, [&] { return !q_->items.empty() || q_->closed; });
    return take_locked();
  }
  // Closed and nothing left to hand out.
  bool finished() const {
    std::lock_guard lock(q_->mutex);
    return q_->closed && q_->items.empty();
  }

  static std::pair<EventSender<T>, EventReceiver<T>> make() {
    auto q = std::make_shared<detail::EventQueue<T>>();
    return {EventSender<T>(q), EventReceiver<T>(q)};
  }

 private:
  std::optional<T> take_locked() {
    if (q_->items.empty()) return std::nullopt;
    T out = std::move(q_->items.front());
    q_->items.pop_front();
    return out;
  }
  void release() {
    if (!q_) return;
    std::lock_guard lock(q_->mutex);
    q_->reader_gone = true;
    q_->items.clear();
  }
  std::shared_ptr<detail::EventQueue<T>> q_;
};

// Set when the facility is created.
struct MdnsOptions {
  // This host hears its own announcements and answers (its own service shows up in its browses).
  bool multicast_loop = true;
  // How often the interfaces are checked for added and removed addresses.
  std::chrono::milliseconds interface_check_interval{3000};
};

class MdnsFacility {
 public:
  virtual ~MdnsFacility() = default;

  // Starts browsing `service_type` ("_name._tcp.local."): the receiver hears SearchStarted, then
  // what the network answers. Browsing a type again replaces the earlier browse, whose receiver
  // hears SearchStopped and closes.
  virtual Result<EventReceiver<BrowseEvent>> browse(std::string_view service_type) = 0;
  // Stops browsing `service_type`: its receiver hears SearchStopped and closes. A type that is not
  // browsed is accepted and nothing happens.
  virtual Status<> stop_browse(std::string_view service_type) = 0;
  // Advertises the service; replaces the earlier registration (an earlier service of another name
  // says goodbye). Accepted descriptions are announced; the monitor hears ServiceAnnounced.
  virtual Status<> register_service(const ServiceDescription& description) = 0;
  // Asks the network for the instance `full_name` again. An answer is reported as ServiceResolved;
  // no answer within `limit` as ServiceRemoved, to the browse of its type. Fails with
  // kMdnsNotBrowsing when no browse of its type runs.
  virtual Status<> verify(std::string_view full_name, std::chrono::milliseconds limit) = 0;
  // A receiver of the facility's own events from now on; each call gives one more.
  virtual Result<EventReceiver<FacilityEvent>> monitor() = 0;
  // Says goodbye for the registered service, stops every browse and closes every receiver. Every
  // later operation fails with kMdnsShutDown.
  virtual Status<> shutdown() = 0;
};

}  // namespace tova::mdns
