#include "platform/mdns_twin.h"

#include "platform/mdns_packet.h"

#include <algorithm>

namespace tova::mdns {

namespace {

void mdns_twin_forget_seen(std::vector<std::string>& seen, const std::string& lower_full) {
  seen.erase(std::remove(seen.begin(), seen.end(), lower_full), seen.end());
}

}  // namespace

// --- the network --------------------------------------------------------------------------------

int MdnsTwinNetwork::join(MdnsOptions options, std::vector<Ipv4Address> addresses) {
  std::lock_guard lock(mutex_);
  const int id = next_id_++;
  Member m;
  m.options = options;
  m.addresses = std::move(addresses);
  members_.emplace(id, std::move(m));
  return id;
}

bool MdnsTwinNetwork::hears_locked(int listener, int sender) const {
  const Member& l = members_.at(listener);
  const Member& s = members_.at(sender);
  // Without an address a facility is on no link: it neither sends nor hears.
  if (l.shut_down || l.silent || s.shut_down || s.silent || l.addresses.empty() || s.addresses.empty()) return false;
  return listener != sender || l.options.multicast_loop;
}

void MdnsTwinNetwork::emit_locked(Member& m, FacilityEvent e) {
  for (const auto& sender : m.monitors) sender.push(e);
}

void MdnsTwinNetwork::deliver_locked(Member& to, const Member& owner, const ServiceDescription& d) {
  auto it = to.browses.find(dns_lower(d.service_type));
  if (it == to.browses.end()) return;
  Browse& b = it->second;
  const std::string full = d.full_name();
  const std::string lower_full = dns_lower(full);
  if (std::find(b.seen.begin(), b.seen.end(), lower_full) == b.seen.end()) {
    b.seen.push_back(lower_full);
    b.sender.push(ServiceFound{d.service_type, full});
  }
  b.sender.push(ServiceResolved{d.service_type, full, d.host_name, d.port, owner.addresses, d.txt});
  // An answer ends the wait of a verification of the instance.
  std::erase_if(to.verifies, [&](const PendingVerify& v) { return dns_lower(v.full_name) == lower_full; });
}

void MdnsTwinNetwork::announce_locked(int owner) {
  Member& o = members_.at(owner);
  if (!o.registration || o.shut_down || o.silent || o.addresses.empty()) return;
  for (auto& [id, m] : members_) {
    if (hears_locked(id, owner)) deliver_locked(m, o, *o.registration);
  }
  emit_locked(o, ServiceAnnounced{o.registration->full_name()});
}

void MdnsTwinNetwork::goodbye_locked(int owner, const ServiceDescription& d) {
  const std::string lower_full = dns_lower(d.full_name());
  for (auto& [id, m] : members_) {
    if (!hears_locked(id, owner)) continue;
    auto it = m.browses.find(dns_lower(d.service_type));
    if (it == m.browses.end()) continue;
    mdns_twin_forget_seen(it->second.seen, lower_full);
    it->second.sender.push(ServiceRemoved{d.service_type, d.full_name()});
  }
}

void MdnsTwinNetwork::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  now_ += by;
  for (auto& [id, m] : members_) {
    std::vector<PendingVerify> due;
    std::erase_if(m.verifies, [&](const PendingVerify& v) {
      if (v.deadline > now_) return false;
      due.push_back(v);
      return true;
    });
    std::stable_sort(due.begin(), due.end(),
                     [](const PendingVerify& a, const PendingVerify& b) { return a.deadline < b.deadline; });
    for (const auto& v : due) {
      auto it = m.browses.find(dns_lower(v.service_type));
      if (it == m.browses.end()) continue;
      mdns_twin_forget_seen(it->second.seen, dns_lower(v.full_name));
      it->second.sender.push(ServiceRemoved{v.service_type, v.full_name});
    }
  }
}

std::chrono::milliseconds MdnsTwinNetwork::elapsed() const {
  std::lock_guard lock(mutex_);
  return now_;
}

// --- one facility -------------------------------------------------------------------------------

MdnsTwin::MdnsTwin(std::shared_ptr<MdnsTwinNetwork> network, MdnsOptions options, std::vector<Ipv4Address> addresses)
    : network_(std::move(network)), id_(network_->join(options, std::move(addresses))) {}

MdnsTwin::~MdnsTwin() {
  std::lock_guard lock(network_->mutex_);
  auto& m = network_->members_.at(id_);
  // The readers learn that nothing more comes.
  for (auto& [type, b] : m.browses) b.sender.close();
  for (auto& sender : m.monitors) sender.close();
  network_->members_.erase(id_);
}

Status<> MdnsTwin::usable_locked(const MdnsTwinNetwork::Member& m, MdnsTwinOperation op) const {
  if (m.shut_down) return err(std::string(kMdnsShutDown));
  if (std::find(m.refused.begin(), m.refused.end(), op) != m.refused.end()) {
    return err(std::string(kMdnsIoFailedPrefix) + "refused by the test");
  }
  return ok_status();
}

Result<EventReceiver<BrowseEvent>> MdnsTwin::browse(std::string_view service_type) {
  std::lock_guard lock(network_->mutex_);
  auto& me = network_->members_.at(id_);
  TOVA_CHECK(usable_locked(me, MdnsTwinOperation::Browse));
  TOVA_CHECK(validate_service_type(service_type));
  const std::string key = dns_lower(service_type);
  if (auto it = me.browses.find(key); it != me.browses.end()) {
    it->second.sender.push(SearchStopped{std::string(service_type)});
    it->second.sender.close();
    me.browses.erase(it);
  }
  auto [sender, receiver] = EventReceiver<BrowseEvent>::make();
  sender.push(SearchStarted{std::string(service_type)});
  me.browses.emplace(key, MdnsTwinNetwork::Browse{std::string(service_type), sender, {}});
  // The query is answered by every service of the type on the link.
  for (auto& [id, owner] : network_->members_) {
    if (!owner.registration || dns_lower(owner.registration->service_type) != key) continue;
    if (network_->hears_locked(id_, id)) network_->deliver_locked(me, owner, *owner.registration);
  }
  return std::move(receiver);
}

Status<> MdnsTwin::stop_browse(std::string_view service_type) {
  std::lock_guard lock(network_->mutex_);
  auto& me = network_->members_.at(id_);
  TOVA_CHECK(usable_locked(me, MdnsTwinOperation::StopBrowse));
  const std::string key = dns_lower(service_type);
  auto it = me.browses.find(key);
  if (it == me.browses.end()) return ok_status();
  it->second.sender.push(SearchStopped{std::string(service_type)});
  it->second.sender.close();
  me.browses.erase(it);
  std::erase_if(me.verifies, [&](const auto& v) { return dns_lower(v.service_type) == key; });
  return ok_status();
}

Status<> MdnsTwin::register_service(const ServiceDescription& description) {
  std::lock_guard lock(network_->mutex_);
  auto& me = network_->members_.at(id_);
  TOVA_CHECK(usable_locked(me, MdnsTwinOperation::Register));
  TOVA_CHECK(validate_service_description(description));
  if (me.registration &&
      dns_lower(me.registration->full_name()) != dns_lower(description.full_name())) {
    const ServiceDescription old = *me.registration;
    network_->goodbye_locked(id_, old);
  }
  me.registration = description;
  network_->announce_locked(id_);
  return ok_status();
}

Status<> MdnsTwin::verify(std::string_view full_name, std::chrono::milliseconds limit) {
  std::lock_guard lock(network_->mutex_);
  auto& me = network_->members_.at(id_);
  TOVA_CHECK(usable_locked(me, MdnsTwinOperation::Verify));
  const std::string lower_full = dns_lower(full_name);
  const MdnsTwinNetwork::Browse* browse = nullptr;
  std::string type;
  for (const auto& [key, b] : me.browses) {
    if (lower_full.size() > key.size() + 1 && lower_full.ends_with(key) &&
        lower_full[lower_full.size() - key.size() - 1] == '.') {
      browse = &b;
      type = b.service_type;
    }
  }
  if (!browse) return err(std::string(kMdnsNotBrowsing));
  bool answered = false;
  for (auto& [id, owner] : network_->members_) {
    if (!owner.registration || dns_lower(owner.registration->full_name()) != lower_full) continue;
    if (!network_->hears_locked(id_, id)) continue;
    network_->deliver_locked(me, owner, *owner.registration);
    answered = true;
  }
  if (!answered) {
    me.verifies.push_back({std::string(full_name), type, network_->now_ + limit});
  }
  return ok_status();
}

Result<EventReceiver<FacilityEvent>> MdnsTwin::monitor() {
  std::lock_guard lock(network_->mutex_);
  auto& me = network_->members_.at(id_);
  TOVA_CHECK(usable_locked(me, MdnsTwinOperation::Monitor));
  auto [sender, receiver] = EventReceiver<FacilityEvent>::make();
  me.monitors.push_back(std::move(sender));
  return std::move(receiver);
}

Status<> MdnsTwin::shutdown() {
  std::lock_guard lock(network_->mutex_);
  auto& me = network_->members_.at(id_);
  if (me.shut_down) return err(std::string(kMdnsShutDown));
  if (me.registration) network_->goodbye_locked(id_, *me.registration);
  for (auto& [key, b] : me.browses) {
    b.sender.push(SearchStopped{b.service_type});
    b.sender.close();
  }
  for (auto& sender : me.monitors) sender.close();
  me.browses.clear();
  me.monitors.clear();
  me.verifies.clear();
  me.shut_down = true;
  return ok_status();
}

void MdnsTwin::set_addresses(std::vector<Ipv4Address> addresses) {
  std::lock_guard lock(network_->mutex_);
  auto& me = network_->members_.at(id_);
  auto holds = [](const std::vector<Ipv4Address>& list, const Ipv4Address& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
  };
  for (const auto& a : me.addresses) {
    if (!holds(addresses, a)) network_->emit_locked(me, LocalAddressRemoved{a});
  }
  bool added = false;
  for (const auto& a : addresses) {
    if (holds(me.addresses, a)) continue;
    network_->emit_locked(me, LocalAddressAdded{a});
    added = true;
  }
  me.addresses = std::move(addresses);
  network_->announce_locked(id_);
  // The browses ask on the new interface: every service of their types answers.
  if (!added) return;
  for (auto& [id, owner] : network_->members_) {
    if (id == id_ || !owner.registration || !network_->hears_locked(id_, id)) continue;
    network_->deliver_locked(me, owner, *owner.registration);
  }
}

void MdnsTwin::set_silent(bool silent) {
  std::lock_guard lock(network_->mutex_);
  auto& me = network_->members_.at(id_);
  me.silent = silent;
  if (!silent) network_->announce_locked(id_);
}

void MdnsTwin::refuse(MdnsTwinOperation operation, bool refused) {
  std::lock_guard lock(network_->mutex_);
  auto& list = network_->members_.at(id_).refused;
  std::erase(list, operation);
  if (refused) list.push_back(operation);
}

void MdnsTwin::report(FacilityEvent event) {
  std::lock_guard lock(network_->mutex_);
  network_->emit_locked(network_->members_.at(id_), std::move(event));
}

std::optional<ServiceDescription> MdnsTwin::registration() const {
  std::lock_guard lock(network_->mutex_);
  return network_->members_.at(id_).registration;
}

}  // namespace tova::mdns
