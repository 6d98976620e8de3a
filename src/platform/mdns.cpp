#include "platform/mdns.h"

#include <fmt/format.h>

#include "core/text_util.h"
#include "platform/mdns_packet.h"

namespace tova::mdns {

namespace {

Err<std::string> mdns_name_refusal(std::string_view what) {
  return err(fmt::format("{}: {}", kMdnsInvalidName, what));
}

// "_name._tcp.local." / "_name._udp.local.".
bool mdns_service_type_ok(const DnsName& type) {
  if (type.labels.size() != 3) return false;
  const std::string& service = type.labels[0];
  if (service.size() < 2 || service[0] != '_') return false;
  return (same_dns_label(type.labels[1], "_tcp") || same_dns_label(type.labels[1], "_udp")) &&
         same_dns_label(type.labels[2], "local");
}

}  // namespace

std::string format_ipv4(const Ipv4Address& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

const TxtProperty* TxtProperties::find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (same_dns_label(e.key, key)) return &e;
  }
  return nullptr;
}

std::optional<std::string> TxtProperties::get(std::string_view key) const {
  const TxtProperty* e = find(key);
  if (!e) return std::nullopt;
  if (!e->has_value || !is_valid_utf8(e->value)) return std::string();
  return e->value;
}

std::string ServiceDescription::full_name() const { return instance_name + "." + service_type; }

Status<> validate_service_type(std::string_view service_type) {
  auto type = dns_name_from_text(service_type);
  if (!type || service_type.back() != '.' || !mdns_service_type_ok(*type)) {
    return mdns_name_refusal(fmt::format("service type \"{}\" is not of the form _name._tcp.local.", service_type));
  }
  return ok_status();
}

Status<> validate_service_description(const ServiceDescription& d) {
  TOVA_CHECK(validate_service_type(d.service_type));
  auto type = dns_name_from_text(d.service_type);
  if (d.instance_name.empty() || d.instance_name.size() > kDnsMaxLabelLength) {
    return mdns_name_refusal("the instance name must hold 1 to 63 bytes");
  }
  DnsName full = *type;
  full.labels.insert(full.labels.begin(), d.instance_name);
  if (dns_name_wire_length(full) > kDnsMaxNameLength) return mdns_name_refusal("the full name is over 255 bytes");
  auto host = dns_name_from_text(d.host_name);
  if (!host || d.host_name.back() != '.' || host->labels.size() < 2 ||
      !same_dns_label(host->labels.back(), "local")) {
    return mdns_name_refusal(fmt::format("host name \"{}\" is not of the form name.local.", d.host_name));
  }
  for (const auto& p : d.txt.entries()) {
    if (p.key.empty()) return err(fmt::format("{}: a key is empty", kMdnsInvalidProperty));
    for (const char c : p.key) {
      if (c < 0x20 || c > 0x7e || c == '=') {
        return err(fmt::format("{}: key \"{}\" holds a character other than printable ASCII, or \"=\"",
                               kMdnsInvalidProperty, lossy_utf8(p.key)));
      }
    }
    const std::size_t size = p.key.size() + (p.has_value ? 1 + p.value.size() : 0);
    if (size > 255) {
      return err(fmt::format("{}: property \"{}\" is {} bytes, over 255", kMdnsInvalidProperty, p.key, size));
    }
    if (d.txt.find(p.key) != &p) {
      return err(fmt::format("{}: key \"{}\" is given twice", kMdnsInvalidProperty, p.key));
    }
  }
  return ok_status();
}

Result<ServiceDescription> build_service_description(std::string service_type, std::string instance_name,
                                                     std::string host_name, std::uint16_t port,
                                                     const std::vector<std::pair<std::string, std::string>>& properties) {
  std::vector<TxtProperty> entries;
  entries.reserve(properties.size());
  for (const auto& [k, v] : properties) entries.push_back(TxtProperty{k, v, true});
  ServiceDescription d{std::move(service_type), std::move(instance_name), std::move(host_name), port,
                       TxtProperties(std::move(entries))};
  TOVA_CHECK(validate_service_description(d));
  return d;
}

}  // namespace tova::mdns
