#include "platform/mdns_engine.h"

#include <algorithm>
#include <fmt/format.h>

namespace tova::mdns {

namespace {

constexpr std::chrono::seconds kMdnsEngineLongestQueryInterval{3600};
constexpr std::uint16_t kMdnsEngineOpcodeMask = 0x7800;
constexpr std::uint16_t kMdnsEngineRcodeMask = 0x000F;
// Instances one browse keeps track of at most; names beyond are ignored, so a flood of made-up
// names cannot grow the process without bound.
constexpr std::size_t kMdnsEngineInstanceLimit = 1024;
// Questions of one query for missing parts: 32 of the longest names stay below 9000 bytes.
constexpr std::size_t kMdnsEngineQuestionsPerQuery = 32;

bool mdns_engine_in_subnet(const MdnsInterface& i, const Ipv4Address& source) {
  for (std::size_t k = 0; k < 4; ++k) {
    if ((i.address[k] & i.netmask[k]) != (source[k] & i.netmask[k])) return false;
  }
  return true;
}

// `full` is one label under `type`.
bool mdns_engine_is_instance_of(const DnsName& full, const DnsName& type) {
  if (full.labels.size() != type.labels.size() + 1) return false;
  return same_dns_name(DnsName{std::vector<std::string>(full.labels.begin() + 1, full.labels.end())}, type);
}

void mdns_engine_add_once(std::vector<DnsRecord>& list, const DnsRecord& r) {
  if (std::find(list.begin(), list.end(), r) == list.end()) list.push_back(r);
}

}  // namespace

Status<> MdnsEngine::usable() const {
  if (shut_down_) return err(std::string(kMdnsShutDown));
  return ok_status();
}

void MdnsEngine::emit(const FacilityEvent& event) {
  for (const auto& m : monitors_) m.push(event);
}

void MdnsEngine::send_on(const MdnsInterface& interface, const DnsMessage& message) {
  auto bytes = encode_dns_message(message);
  if (!bytes) {
    emit(FacilityError{bytes.error()});
    return;
  }
  outgoing_.push_back(MdnsOutgoing{interface, std::move(*bytes)});
}

void MdnsEngine::send_all(const DnsMessage& message) {
  for (const auto& i : interfaces_) send_on(i, message);
}

MdnsEngine::Browse* MdnsEngine::browse_of(const DnsName& full_name) {
  for (auto& [key, b] : browses_) {
    if (mdns_engine_is_instance_of(full_name, b.type_name)) return &b;
  }
  return nullptr;
}

Result<EventReceiver<BrowseEvent>> MdnsEngine::browse(std::string_view service_type, MdnsTime now) {
  TOVA_CHECK(usable());
  TOVA_CHECK(validate_service_type(service_type));
  const std::string key = dns_lower(service_type);
  if (auto it = browses_.find(key); it != browses_.end()) {
    it->second.sender.push(SearchStopped{it->second.service_type});
    it->second.sender.close();
    browses_.erase(it);
  }
  auto [sender, receiver] = EventReceiver<BrowseEvent>::make();
  sender.push(SearchStarted{std::string(service_type)});
  Browse b;
  b.service_type = std::string(service_type);
  b.type_name = dns_name_from_text(service_type).value();
  b.sender = std::move(sender);
  b.started = now;
  b.next_query = now;
  browses_.emplace(key, std::move(b));
  tick(now);
  return std::move(receiver);
}

Status<> MdnsEngine::stop_browse(std::string_view service_type) {
  TOVA_CHECK(usable());
  const std::string key = dns_lower(service_type);
  auto it = browses_.find(key);
  if (it == browses_.end()) return ok_status();
  it->second.sender.push(SearchStopped{it->second.service_type});
  it->second.sender.close();
  browses_.erase(it);
  std::erase_if(verifications_, [&](const Verification& v) { return v.browse_key == key; });
  return ok_status();
}

Status<> MdnsEngine::register_service(const ServiceDescription& description, MdnsTime now) {
  TOVA_CHECK(usable());
  TOVA_CHECK(validate_service_description(description));
  if (registration_ && dns_lower(registration_->full_name()) != dns_lower(description.full_name())) {
    for (const auto& i : interfaces_) {
      send_on(i, announcement_message(*registration_, std::span(&i.address, 1), true).value());
    }
  }
  registration_ = description;
  announcements_ = {now, now + std::chrono::seconds(1)};
  tick(now);
  return ok_status();
}

Status<> MdnsEngine::verify(std::string_view full_name, std::chrono::milliseconds limit, MdnsTime now) {
  TOVA_CHECK(usable());
  TOVA_TRY(DnsName name, dns_name_from_text(full_name));
  Browse* b = browse_of(name);
  if (!b) return err(std::string(kMdnsNotBrowsing));
  verifications_.push_back(Verification{std::string(full_name), dns_lower(b->service_type), now + limit});
  send_all(query_message({DnsQuestion{name, kDnsTypeSrv, kDnsClassIn}, DnsQuestion{name, kDnsTypeTxt, kDnsClassIn}}));
  return ok_status();
}

Result<EventReceiver<FacilityEvent>> MdnsEngine::monitor() {
  TOVA_CHECK(usable());
  auto [sender, receiver] = EventReceiver<FacilityEvent>::make();
  monitors_.push_back(std::move(sender));
  return std::move(receiver);
}

Status<> MdnsEngine::shutdown() {
  TOVA_CHECK(usable());
  if (registration_) {
    for (const auto& i : interfaces_) {
      send_on(i, announcement_message(*registration_, std::span(&i.address, 1), true).value());
    }
  }
  for (auto& [key, b] : browses_) {
    b.sender.push(SearchStopped{b.service_type});
    b.sender.close();
  }
  for (auto& m : monitors_) m.close();
  browses_.clear();
  monitors_.clear();
  verifications_.clear();
  announcements_.clear();
  registration_.reset();
  shut_down_ = true;
  return ok_status();
}

void MdnsEngine::set_interfaces(std::vector<MdnsInterface> interfaces, MdnsTime now) {
  auto holds = [](const std::vector<MdnsInterface>& list, const MdnsInterface& i) {
    return std::find(list.begin(), list.end(), i) != list.end();
  };
  bool added = false;
  for (const auto& i : interfaces_) {
    if (!holds(interfaces, i)) emit(LocalAddressRemoved{i.address});
  }
  for (const auto& i : interfaces) {
    if (!holds(interfaces_, i)) {
      emit(LocalAddressAdded{i.address});
      added = true;
    }
  }
  interfaces_ = std::move(interfaces);
  if (added && registration_ && !shut_down_) {
    announcements_ = {now, now + std::chrono::seconds(1)};
    tick(now);
  }
}

void MdnsEngine::report_error(std::string message) { emit(FacilityError{std::move(message)}); }

void MdnsEngine::handle_packet(std::span<const std::uint8_t> packet, int interface_index, Ipv4Address source) {
  if (shut_down_) return;
  const MdnsInterface* arrived = nullptr;
  for (const auto& i : interfaces_) {
    if (i.index == interface_index && mdns_engine_in_subnet(i, source)) {
      arrived = &i;
      break;
    }
  }
  if (!arrived) return;
  auto message = parse_dns_message(packet);
  if (!message) return;
  if ((message->flags & (kMdnsEngineOpcodeMask | kMdnsEngineRcodeMask)) != 0) return;
  const MdnsInterface interface = *arrived;
  if (message->is_response()) {
    take_answers(*message, interface);
  } else {
    answer_query(*message, interface);
  }
}

void MdnsEngine::answer_query(const DnsMessage& query, const MdnsInterface& interface) {
  if (!registration_) return;
  auto records = service_records(*registration_, std::span(&interface.address, 1));
  if (!records) return;
  const ServiceRecords& rs = *records;
  std::vector<DnsRecord> answers, additionals;
  auto add_all = [](std::vector<DnsRecord>& list, const std::vector<DnsRecord>& rs_list) {
    for (const auto& r : rs_list) mdns_engine_add_once(list, r);
  };
  for (const auto& q : query.questions) {
    const bool any = q.type == kDnsTypeAny;
    if (same_dns_name(q.name, rs.ptr.name) && (any || q.type == kDnsTypePtr)) {
      mdns_engine_add_once(answers, rs.ptr);
      add_all(additionals, {rs.srv, rs.txt});
      add_all(additionals, rs.addresses);
    }
    if (same_dns_name(q.name, rs.srv.name)) {
      if (any || q.type == kDnsTypeSrv) {
        mdns_engine_add_once(answers, rs.srv);
        add_all(additionals, rs.addresses);
      }
      if (any || q.type == kDnsTypeTxt) mdns_engine_add_once(answers, rs.txt);
    }
    if (!rs.addresses.empty() && same_dns_name(q.name, rs.addresses[0].name) && (any || q.type == kDnsTypeA)) {
      add_all(answers, rs.addresses);
    }
  }
  if (answers.empty()) return;
  std::erase_if(additionals,
                [&](const DnsRecord& r) { return std::find(answers.begin(), answers.end(), r) != answers.end(); });
  DnsMessage reply;
  reply.flags = kDnsFlagResponse | kDnsFlagAuthoritative;
  reply.answers = std::move(answers);
  reply.additionals = std::move(additionals);
  send_on(interface, reply);
}

void MdnsEngine::remove_instance(Browse& b, const std::string& lower_full, const std::string& full_name) {
  b.seen.erase(lower_full);
  b.partial.erase(lower_full);
  std::erase_if(verifications_, [&](const Verification& v) { return dns_lower(v.full_name) == lower_full; });
  b.sender.push(ServiceRemoved{b.service_type, full_name});
}

void MdnsEngine::take_answers(const DnsMessage& response, const MdnsInterface& interface) {
  std::vector<const DnsRecord*> records;
  for (const auto* section : {&response.answers, &response.additionals}) {
    for (const auto& r : *section) records.push_back(&r);
  }
  std::vector<DnsQuestion> questions;
  for (auto& entry : browses_) {
    Browse& b = entry.second;
    std::vector<std::string> touched;
    std::vector<std::string> gone;  // a goodbye's PTR and SRV make one removal
    auto remove_once = [&](const std::string& lower, const std::string& text) {
      std::erase(touched, lower);
      if (std::find(gone.begin(), gone.end(), lower) != gone.end()) return;
      gone.push_back(lower);
      remove_instance(b, lower, text);
    };
    // The parts received of an instance; none when the browse keeps track of too many.
    auto partial_of = [&](const DnsName& full) -> Partial* {
      const std::string text = dns_name_text(full);
      const std::string lower = dns_lower(text);
      auto it = b.partial.find(lower);
      if (it == b.partial.end()) {
        if (b.partial.size() >= kMdnsEngineInstanceLimit) return nullptr;
        it = b.partial.emplace(lower, Partial{full, text, {}, {}, {}}).first;
      }
      if (std::find(touched.begin(), touched.end(), lower) == touched.end()) touched.push_back(lower);
      return &it->second;
    };
    for (const DnsRecord* r : records) {
      if (const auto* ptr = std::get_if<DnsPtr>(&r->data); ptr && same_dns_name(r->name, b.type_name)) {
        if (!mdns_engine_is_instance_of(ptr->target, b.type_name)) continue;
        const std::string text = dns_name_text(ptr->target);
        const std::string lower = dns_lower(text);
        if (r->ttl == 0) {
          remove_once(lower, text);
          continue;
        }
        if (!b.seen.contains(lower) && b.seen.size() < kMdnsEngineInstanceLimit) {
          b.seen.emplace(lower, text);
          b.sender.push(ServiceFound{b.service_type, text});
        }
        partial_of(ptr->target);
        continue;
      }
      if (!mdns_engine_is_instance_of(r->name, b.type_name)) continue;
      const std::string lower = dns_lower(dns_name_text(r->name));
      if (const auto* srv = std::get_if<DnsSrv>(&r->data)) {
        if (r->ttl == 0) {
          remove_once(lower, dns_name_text(r->name));
          continue;
        }
        if (Partial* p = partial_of(r->name)) p->srv = *srv;
      } else if (const auto* txt = std::get_if<DnsTxt>(&r->data); txt && r->ttl > 0) {
        if (Partial* p = partial_of(r->name)) p->txt = txt_properties_from_strings(txt->strings);
      } else {
        continue;
      }
      // An answer ends the wait of a verification.
      std::erase_if(verifications_, [&](const Verification& v) { return dns_lower(v.full_name) == lower; });
    }
    // The addresses of the hosts of the instances waiting for them.
    for (auto& [lower, p] : b.partial) {
      if (!p.srv) continue;
      std::vector<Ipv4Address> addresses;
      for (const DnsRecord* r : records) {
        const auto* a = std::get_if<DnsA>(&r->data);
        if (a && r->ttl > 0 && same_dns_name(r->name, p.srv->target) &&
            std::find(addresses.begin(), addresses.end(), a->address) == addresses.end()) {
          addresses.push_back(a->address);
        }
      }
      if (addresses.empty()) continue;
      p.addresses = std::move(addresses);
      if (std::find(touched.begin(), touched.end(), lower) == touched.end()) touched.push_back(lower);
    }
    for (const auto& lower : touched) {
      auto it = b.partial.find(lower);
      if (it == b.partial.end()) continue;
      Partial& p = it->second;
      if (p.srv && p.txt && !p.addresses.empty()) {
        b.sender.push(ServiceResolved{b.service_type, p.full_name, dns_name_text(p.srv->target), p.srv->port,
                                      p.addresses, *p.txt});
        b.partial.erase(it);
        continue;
      }
      // Ask for what is missing; what arrived waits for it.
      if (!p.srv) questions.push_back({p.name, kDnsTypeSrv, kDnsClassIn});
      if (!p.txt) questions.push_back({p.name, kDnsTypeTxt, kDnsClassIn});
      if (p.srv && p.addresses.empty()) questions.push_back({p.srv->target, kDnsTypeA, kDnsClassIn});
    }
  }
  // One packet naming many instances gets few queries back, each within the size limit.
  for (std::size_t i = 0; i < questions.size(); i += kMdnsEngineQuestionsPerQuery) {
    const auto end = questions.begin() + static_cast<std::ptrdiff_t>(std::min(questions.size(), i + kMdnsEngineQuestionsPerQuery));
    send_on(interface, query_message(std::vector<DnsQuestion>(questions.begin() + static_cast<std::ptrdiff_t>(i), end)));
  }
}

void MdnsEngine::tick(MdnsTime now) {
  if (shut_down_) return;
  if (registration_ && !announcements_.empty() && announcements_.front() <= now) {
    std::erase_if(announcements_, [&](MdnsTime t) { return t <= now; });
    for (const auto& i : interfaces_) {
      send_on(i, announcement_message(*registration_, std::span(&i.address, 1)).value());
    }
    if (!interfaces_.empty()) emit(ServiceAnnounced{registration_->full_name()});
  }
  for (auto& [key, b] : browses_) {
    if (b.next_query > now) continue;
    send_all(query_message({DnsQuestion{b.type_name, kDnsTypePtr, kDnsClassIn}}));
    // 1, 2, 4 ... 2048 s after the start, then an hour apart; a late tick skips the times missed.
    while (b.next_query <= now) {
      ++b.queries;
      b.next_query = b.queries <= 12 ? b.started + std::chrono::seconds(std::int64_t{1} << (b.queries - 1))
                                     : b.next_query + kMdnsEngineLongestQueryInterval;
    }
  }
  std::vector<Verification> due;
  std::erase_if(verifications_, [&](const Verification& v) {
    if (v.deadline > now) return false;
    due.push_back(v);
    return true;
  });
  std::stable_sort(due.begin(), due.end(), [](const auto& x, const auto& y) { return x.deadline < y.deadline; });
  for (const auto& v : due) {
    auto it = browses_.find(v.browse_key);
    if (it != browses_.end()) remove_instance(it->second, dns_lower(v.full_name), v.full_name);
  }
}

std::optional<MdnsTime> MdnsEngine::next_deadline() const {
  std::optional<MdnsTime> next;
  auto consider = [&](MdnsTime t) {
    if (!next || t < *next) next = t;
  };
  if (shut_down_) return next;
  if (registration_ && !announcements_.empty()) consider(announcements_.front());
  for (const auto& [key, b] : browses_) consider(b.next_query);
  for (const auto& v : verifications_) consider(v.deadline);
  return next;
}

std::vector<MdnsOutgoing> MdnsEngine::take_outgoing() { return std::exchange(outgoing_, {}); }

}  // namespace tova::mdns
