#include "platform/mdns_packet.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

namespace tova::mdns {

namespace {

char mdns_packet_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Err<std::string> mdns_record_refusal(std::string_view what) {
  return err(fmt::format("MDNS_INVALID_RECORD: {}", what));
}

// Reads one packet front to back; the first broken rule is kept and ends the reading.
class MdnsPacketReader {
 public:
  explicit MdnsPacketReader(std::span<const std::uint8_t> p) : p_(p) {}

  std::optional<DnsParseError> error;
  std::size_t pos = 0;

  bool fail(DnsRefusal reason, std::size_t offset) {
    if (!error) error = DnsParseError{reason, offset};
    return false;
  }
  std::size_t size() const { return p_.size(); }

  bool u16(std::uint16_t& out) {
    if (p_.size() - pos < 2) return fail(DnsRefusal::Truncated, pos);
    out = static_cast<std::uint16_t>(p_[pos] << 8 | p_[pos + 1]);
    pos += 2;
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    out = static_cast<std::uint32_t>(hi) << 16 | lo;
    return true;
  }

  // A name at `at`; `at` moves past the name's bytes in place (its first pointer included).
  // Every pointer must lead to a point before the part of the name read so far, so the bytes
  // visited only ever move backward and a loop cannot form.
  bool name(std::size_t& at, DnsName& out) {
    std::size_t cur = at;
    std::size_t segment_start = at;
    std::size_t wire_length = 0;
    int jumps = 0;
    bool jumped = false;
    for (;;) {
      if (cur >= p_.size()) return fail(DnsRefusal::Truncated, cur);
      const std::uint8_t len = p_[cur];
      if (len == 0) {
        if (!jumped) at = cur + 1;
        return true;
      }
      if ((len & 0xC0) == 0xC0) {
        if (cur + 1 >= p_.size()) return fail(DnsRefusal::Truncated, cur);
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | p_[cur + 1];
        if (target >= cur) return fail(DnsRefusal::ForwardPointer, cur);
        if (target >= segment_start) return fail(DnsRefusal::PointerLoop, cur);
        if (++jumps > kMdnsMaxPointerJumps) return fail(DnsRefusal::TooManyJumps, cur);
        if (!jumped) at = cur + 2;
        jumped = true;
        segment_start = target;
        cur = target;
        continue;
      }
      if ((len & 0xC0) != 0) return fail(DnsRefusal::BadLabelType, cur);
      if (p_.size() - cur - 1 < len) return fail(DnsRefusal::Truncated, cur);
      wire_length += 1 + static_cast<std::size_t>(len);
      // The final zero byte counts too.
      if (wire_length + 1 > kDnsMaxNameLength) return fail(DnsRefusal::NameTooLong, cur);
      out.labels.emplace_back(reinterpret_cast<const char*>(p_.data() + cur + 1), len);
      cur += 1 + static_cast<std::size_t>(len);
    }
  }

  bool question(DnsQuestion& q) { return name(pos, q.name) && u16(q.type) && u16(q.qclass); }

  bool record(DnsRecord& r) {
    std::uint16_t rdlength = 0;
    if (!name(pos, r.name) || !u16(r.type) || !u16(r.rclass) || !u32(r.ttl)) return false;
    const std::size_t length_at = pos;
    if (!u16(rdlength)) return false;
    if (p_.size() - pos < rdlength) return fail(DnsRefusal::Truncated, length_at);
    const std::size_t start = pos;
    const std::size_t end = pos + rdlength;
    // A name inside the data must end exactly where the data does.
    auto data_name = [&](std::size_t at, DnsName& out) {
      if (!name(at, out)) return false;
      return at == end || fail(DnsRefusal::BadRecordLength, start);
    };
    switch (r.type) {
      case kDnsTypeA: {
        if (rdlength != 4) return fail(DnsRefusal::BadRecordLength, start);
        DnsA a;
        std::copy(p_.begin() + static_cast<std::ptrdiff_t>(start), p_.begin() + static_cast<std::ptrdiff_t>(end),
                  a.address.begin());
        r.data = a;
        break;
      }
      case kDnsTypePtr: {
        DnsPtr ptr;
        if (!data_name(start, ptr.target)) return false;
        r.data = std::move(ptr);
        break;
      }
      case kDnsTypeSrv: {
        if (rdlength < 7) return fail(DnsRefusal::BadRecordLength, start);
        DnsSrv srv;
        if (!u16(srv.priority) || !u16(srv.weight) || !u16(srv.port)) return false;
        if (!data_name(pos, srv.target)) return false;
        r.data = std::move(srv);
        break;
      }
      case kDnsTypeTxt: {
        DnsTxt txt;
        for (std::size_t q = start; q < end;) {
          const std::size_t len = p_[q];
          if (end - q - 1 < len) return fail(DnsRefusal::BadRecordLength, q);
          txt.strings.emplace_back(reinterpret_cast<const char*>(p_.data() + q + 1), len);
          q += 1 + len;
        }
        // Data of no bytes breaks the rule that a TXT record holds at least one string; it reads as
        // the one empty string it should have been, which is also how it is written again.
        if (txt.strings.empty()) txt.strings.emplace_back();
        r.data = std::move(txt);
        break;
      }
      default:
        r.data = DnsOpaque{std::vector<std::uint8_t>(p_.begin() + static_cast<std::ptrdiff_t>(start),
                                                     p_.begin() + static_cast<std::ptrdiff_t>(end))};
    }
    pos = end;
    return true;
  }

 private:
  std::span<const std::uint8_t> p_;
};

class MdnsPacketWriter {
 public:
  std::vector<std::uint8_t> out;

  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }

  Status<> name(const DnsName& n) {
    for (const auto& l : n.labels) {
      if (l.empty() || l.size() > kDnsMaxLabelLength) {
        return err(fmt::format("{}: a label of {} bytes", kMdnsInvalidName, l.size()));
      }
    }
    if (dns_name_wire_length(n) > kDnsMaxNameLength) {
      return err(fmt::format("{}: a name of {} bytes", kMdnsInvalidName, dns_name_wire_length(n)));
    }
    for (std::size_t i = 0; i < n.labels.size(); ++i) {
      std::vector<std::string> suffix(n.labels.begin() + static_cast<std::ptrdiff_t>(i), n.labels.end());
      if (auto it = suffixes_.find(suffix); it != suffixes_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return ok_status();
      }
      // Pointers hold 14 bits of offset.
      if (out.size() <= 0x3FFF) suffixes_.emplace(std::move(suffix), static_cast<std::uint16_t>(out.size()));
      out.push_back(static_cast<std::uint8_t>(n.labels[i].size()));
      out.insert(out.end(), n.labels[i].begin(), n.labels[i].end());
    }
    out.push_back(0);
    return ok_status();
  }

  Status<> record(const DnsRecord& r) {
    TOVA_CHECK(name(r.name));
    u16(r.type);
    u16(r.rclass);
    u32(r.ttl);
    const std::size_t length_at = out.size();
    u16(0);
    const std::size_t start = out.size();
    TOVA_CHECK(data(r));
    const std::size_t length = out.size() - start;
    if (length > 0xFFFF) return mdns_record_refusal("record data over 65535 bytes");
    out[length_at] = static_cast<std::uint8_t>(length >> 8);
    out[length_at + 1] = static_cast<std::uint8_t>(length);
    return ok_status();
  }

 private:
  Status<> data(const DnsRecord& r) {
    auto type_is = [&](std::uint16_t t) -> Status<> {
      if (r.type != t) return mdns_record_refusal(fmt::format("type {} with the data of type {}", r.type, t));
      return ok_status();
    };
    if (const auto* a = std::get_if<DnsA>(&r.data)) {
      TOVA_CHECK(type_is(kDnsTypeA));
      out.insert(out.end(), a->address.begin(), a->address.end());
    } else if (const auto* ptr = std::get_if<DnsPtr>(&r.data)) {
      TOVA_CHECK(type_is(kDnsTypePtr));
      TOVA_CHECK(name(ptr->target));
    } else if (const auto* srv = std::get_if<DnsSrv>(&r.data)) {
      TOVA_CHECK(type_is(kDnsTypeSrv));
      u16(srv->priority);
      u16(srv->weight);
      u16(srv->port);
      TOVA_CHECK(name(srv->target));
    } else if (const auto* txt = std::get_if<DnsTxt>(&r.data)) {
      TOVA_CHECK(type_is(kDnsTypeTxt));
      if (txt->strings.empty()) out.push_back(0);
      for (const auto& s : txt->strings) {
        if (s.size() > 255) return mdns_record_refusal(fmt::format("a TXT string of {} bytes", s.size()));
        out.push_back(static_cast<std::uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
      }
    } else {
      const auto& opaque = std::get<DnsOpaque>(r.data);
      if (r.type == kDnsTypeA || r.type == kDnsTypePtr || r.type == kDnsTypeSrv || r.type == kDnsTypeTxt) {
        return mdns_record_refusal(fmt::format("type {} given as raw data", r.type));
      }
      out.insert(out.end(), opaque.bytes.begin(), opaque.bytes.end());
    }
    return ok_status();
  }

  // Offsets of the names written so far, by their labels.
  std::map<std::vector<std::string>, std::uint16_t> suffixes_;
};

}  // namespace

Result<DnsName> dns_name_from_text(std::string_view text) {
  if (text.empty()) return err(fmt::format("{}: an empty name", kMdnsInvalidName));
  DnsName n;
  if (text == ".") return n;
  if (text.back() == '.') text.remove_suffix(1);
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > kDnsMaxLabelLength) {
      return err(fmt::format("{}: a label of {} bytes", kMdnsInvalidName, label.size()));
    }
    n.labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (dns_name_wire_length(n) > kDnsMaxNameLength) {
    return err(fmt::format("{}: a name of {} bytes", kMdnsInvalidName, dns_name_wire_length(n)));
  }
  return n;
}

std::string dns_name_text(const DnsName& name) {
  if (name.labels.empty()) return ".";
  std::string out;
  for (const auto& l : name.labels) {
    out += l;
    out += '.';
  }
  return out;
}

bool same_dns_label(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return mdns_packet_lower(x) == mdns_packet_lower(y); });
}

bool same_dns_name(const DnsName& a, const DnsName& b) {
  return a.labels.size() == b.labels.size() &&
         std::equal(a.labels.begin(), a.labels.end(), b.labels.begin(),
                    [](const std::string& x, const std::string& y) { return same_dns_label(x, y); });
}

std::string dns_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = mdns_packet_lower(c);
  return out;
}

std::size_t dns_name_wire_length(const DnsName& name) {
  std::size_t n = 1;
  for (const auto& l : name.labels) n += 1 + l.size();
  return n;
}

std::string_view dns_refusal_text(DnsRefusal reason) {
  switch (reason) {
    case DnsRefusal::Oversize: return "packet over 9000 bytes";
    case DnsRefusal::Truncated: return "packet ends too early";
    case DnsRefusal::BadLabelType: return "bad label length";
    case DnsRefusal::ForwardPointer: return "compression pointer not backward";
    case DnsRefusal::PointerLoop: return "compression pointer loop";
    case DnsRefusal::TooManyJumps: return "more than 128 compression jumps";
    case DnsRefusal::NameTooLong: return "name over 255 bytes";
    case DnsRefusal::BadRecordLength: return "record data length does not fit its type";
    case DnsRefusal::TrailingBytes: return "bytes after the last record";
  }
  return "malformed packet";
}

std::string DnsParseError::to_string() const { return fmt::format("{} at byte {}", dns_refusal_text(reason), offset); }

Result<DnsMessage, DnsParseError> parse_dns_message(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMdnsMaxPacket) return err(DnsParseError{DnsRefusal::Oversize, kMdnsMaxPacket});
  MdnsPacketReader r(packet);
  DnsMessage m;
  std::uint16_t counts[4] = {};
  bool ok = r.u16(m.id) && r.u16(m.flags);
  for (auto& c : counts) ok = ok && r.u16(c);
  for (std::uint16_t i = 0; ok && i < counts[0]; ++i) ok = r.question(m.questions.emplace_back());
  std::vector<DnsRecord>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (std::uint16_t i = 0; ok && i < counts[s + 1]; ++i) ok = r.record(sections[s]->emplace_back());
  }
  if (ok && r.pos != r.size()) r.fail(DnsRefusal::TrailingBytes, r.pos);
  if (r.error) return err(*r.error);
  return m;
}

Result<std::vector<std::uint8_t>> encode_dns_message(const DnsMessage& m) {
  MdnsPacketWriter w;
  w.u16(m.id);
  w.u16(m.flags);
  const std::size_t counts[4] = {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()};
  for (const std::size_t c : counts) {
    // Beyond the size limit in any case; the count would not fit its field.
    if (c > 0xFFFF) return err(std::string("MDNS_PACKET_TOO_LARGE"));
    w.u16(static_cast<std::uint16_t>(c));
  }
  for (const auto& q : m.questions) {
    TOVA_CHECK(w.name(q.name));
    w.u16(q.type);
    w.u16(q.qclass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *section) {
      TOVA_CHECK(w.record(rec));
      if (w.out.size() > kMdnsMaxPacket) return err(std::string("MDNS_PACKET_TOO_LARGE"));
    }
  }
  if (w.out.size() > kMdnsMaxPacket) return err(std::string("MDNS_PACKET_TOO_LARGE"));
  return std::move(w.out);
}

std::vector<std::string> txt_strings(const TxtProperties& properties) {
  std::vector<std::string> out;
  out.reserve(properties.entries().size());
  for (const auto& p : properties.entries()) out.push_back(p.has_value ? p.key + "=" + p.value : p.key);
  return out;
}

TxtProperties txt_properties_from_strings(const std::vector<std::string>& strings) {
  std::vector<TxtProperty> entries;
  for (const auto& s : strings) {
    if (s.empty() || s[0] == '=') continue;
    const std::size_t eq = s.find('=');
    TxtProperty p = eq == std::string::npos ? TxtProperty{s, {}, false} : TxtProperty{s.substr(0, eq), s.substr(eq + 1), true};
    const bool repeated =
        std::any_of(entries.begin(), entries.end(), [&](const TxtProperty& e) { return same_dns_label(e.key, p.key); });
    if (!repeated) entries.push_back(std::move(p));
  }
  return TxtProperties(std::move(entries));
}

Result<ServiceRecords> service_records(const ServiceDescription& d, std::span<const Ipv4Address> addresses,
                                       bool goodbye) {
  TOVA_CHECK(validate_service_description(d));
  TOVA_TRY(DnsName type, dns_name_from_text(d.service_type));
  TOVA_TRY(DnsName host, dns_name_from_text(d.host_name));
  DnsName full = type;
  full.labels.insert(full.labels.begin(), d.instance_name);
  auto ttl = [&](std::uint32_t t) { return goodbye ? 0u : t; };
  constexpr std::uint16_t flush = kDnsClassIn | kMdnsClassTopBit;
  ServiceRecords out{
      DnsRecord{type, kDnsTypePtr, kDnsClassIn, ttl(kMdnsOtherRecordTtl), DnsPtr{full}},
      DnsRecord{full, kDnsTypeSrv, flush, ttl(kMdnsHostRecordTtl), DnsSrv{0, 0, d.port, host}},
      DnsRecord{full, kDnsTypeTxt, flush, ttl(kMdnsOtherRecordTtl), DnsTxt{txt_strings(d.txt)}},
      {}};
  for (const auto& a : addresses) out.addresses.push_back(DnsRecord{host, kDnsTypeA, flush, ttl(kMdnsHostRecordTtl), DnsA{a}});
  return out;
}

Result<DnsMessage> announcement_message(const ServiceDescription& d, std::span<const Ipv4Address> addresses,
                                        bool goodbye) {
  TOVA_TRY(ServiceRecords rs, service_records(d, addresses, goodbye));
  DnsMessage m;
  m.flags = kDnsFlagResponse | kDnsFlagAuthoritative;
  m.answers = {std::move(rs.ptr), std::move(rs.srv), std::move(rs.txt)};
  for (auto& a : rs.addresses) m.answers.push_back(std::move(a));
  return m;
}

Result<DnsMessage> ptr_answer_message(const ServiceDescription& d, std::span<const Ipv4Address> addresses) {
  TOVA_TRY(ServiceRecords rs, service_records(d, addresses));
  DnsMessage m;
  m.flags = kDnsFlagResponse | kDnsFlagAuthoritative;
  m.answers = {std::move(rs.ptr)};
  m.additionals = {std::move(rs.srv), std::move(rs.txt)};
  for (auto& a : rs.addresses) m.additionals.push_back(std::move(a));
  return m;
}

DnsMessage query_message(std::vector<DnsQuestion> questions) {
  DnsMessage m;
  m.questions = std::move(questions);
  return m;
}

}  // namespace tova::mdns
