// The DNS messages of multicast DNS service discovery: header, questions and the PTR, SRV, TXT and
// A records, with name compression when writing. Other record types are carried as their raw
// data, so a packet of another responder that also holds AAAA or NSEC records still reads.
//
// The reader takes packets from the network and is bounded: at most kMdnsMaxPacket bytes, every
// length checked against what is left, compression pointers only backward, at most
// kMdnsMaxPointerJumps jumps within one name, names at most 255 bytes in DNS form, and every byte
// of the packet accounted for. A packet that breaks a rule is refused whole, with the reason and
// the offset where reading stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "platform/mdns.h"

namespace tova::mdns {

inline constexpr std::size_t kMdnsMaxPacket = 9000;
inline constexpr int kMdnsMaxPointerJumps = 128;
inline constexpr std::size_t kDnsMaxNameLength = 255;  // DNS form: length bytes, labels, final 0
inline constexpr std::size_t kDnsMaxLabelLength = 63;

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypePtr = 12;
inline constexpr std::uint16_t kDnsTypeTxt = 16;
inline constexpr std::uint16_t kDnsTypeSrv = 33;
inline constexpr std::uint16_t kDnsTypeAny = 255;
inline constexpr std::uint16_t kDnsClassIn = 1;
// The top bit of a question's class asks for a unicast answer; of a record's class it flushes the
// receivers' caches of the name and type (a record this host alone owns).
inline constexpr std::uint16_t kMdnsClassTopBit = 0x8000;
// Header flags of an answer: a response (QR), authoritative (AA).
inline constexpr std::uint16_t kDnsFlagResponse = 0x8000;
inline constexpr std::uint16_t kDnsFlagAuthoritative = 0x0400;

// A name as its labels, without the empty root label. Labels are bytes and may hold dots.
struct DnsName {
  std::vector<std::string> labels;
  bool operator==(const DnsName&) const = default;
};
// "a.b.local." (the final dot may be left out) split at the dots; fails with kMdnsInvalidName for
// an empty label, a label over 63 bytes or a name over 255 bytes in DNS form.
Result<DnsName> dns_name_from_text(std::string_view text);
// The labels joined with dots, ending in a dot.
std::string dns_name_text(const DnsName& name);
// DNS compares names without regard to ASCII letter case (bytes beyond ASCII exactly); TXT keys
// are compared the same way.
bool same_dns_label(std::string_view a, std::string_view b);
bool same_dns_name(const DnsName& a, const DnsName& b);
// ASCII capitals made small, the other bytes kept: a form for keys of names that compare so.
std::string dns_lower(std::string_view text);
// Bytes in DNS form: 1 + label for each label, and the final 0.
std::size_t dns_name_wire_length(const DnsName& name);

struct DnsQuestion {
  DnsName name;
  std::uint16_t type = kDnsTypePtr;
  std::uint16_t qclass = kDnsClassIn;  // with kMdnsClassTopBit: unicast answer asked for
  bool operator==(const DnsQuestion&) const = default;
};

struct DnsA {
  Ipv4Address address{};
  bool operator==(const DnsA&) const = default;
};
struct DnsPtr {
  DnsName target;
  bool operator==(const DnsPtr&) const = default;
};
struct DnsSrv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  DnsName target;
  bool operator==(const DnsSrv&) const = default;
};
// The character strings of a TXT record, each 0 to 255 bytes. None is written as one empty string,
// the form of a TXT record without properties; record data of no bytes reads as that form too.
struct DnsTxt {
  std::vector<std::string> strings;
  bool operator==(const DnsTxt&) const = default;
};
// Data of any other type, as received (names in it are not followed nor rewritten).
struct DnsOpaque {
  std::vector<std::uint8_t> bytes;
  bool operator==(const DnsOpaque&) const = default;
};
using DnsRecordData = std::variant<DnsA, DnsPtr, DnsSrv, DnsTxt, DnsOpaque>;

struct DnsRecord {
  DnsName name;
  std::uint16_t type = kDnsTypeA;  // must match the data: A, PTR, TXT, SRV, or any other for DnsOpaque
  std::uint16_t rclass = kDnsClassIn;  // with kMdnsClassTopBit: cache flush
  std::uint32_t ttl = 0;
  DnsRecordData data;
  bool operator==(const DnsRecord&) const = default;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;
  bool is_response() const { return (flags & kDnsFlagResponse) != 0; }
  bool operator==(const DnsMessage&) const = default;
};

// Why a packet was refused.
enum class DnsRefusal {
  Oversize,          // more than kMdnsMaxPacket bytes
  Truncated,         // a header, name, field or record data runs past the end
  BadLabelType,      // a length byte with the top bits 01 or 10
  ForwardPointer,    // a compression pointer to its own offset or later
  PointerLoop,       // a pointer back into the part of the name already read
  TooManyJumps,      // more than kMdnsMaxPointerJumps pointers in one name
  NameTooLong,       // a name over 255 bytes in DNS form
  BadRecordLength,   // record data whose length does not fit its type
  TrailingBytes,     // bytes after the last record the header counts
};
std::string_view dns_refusal_text(DnsRefusal reason);

struct DnsParseError {
  DnsRefusal reason = DnsRefusal::Truncated;
  std::size_t offset = 0;
  // "<reason> at byte <offset>".
  std::string to_string() const;
  bool operator==(const DnsParseError&) const = default;
};

Result<DnsMessage, DnsParseError> parse_dns_message(std::span<const std::uint8_t> packet);

// The packet of a message; names (also the targets of PTR and SRV records) compressed against
// every earlier name of the packet, matched byte for byte. Fails with kMdnsInvalidName for a bad
// name, "MDNS_INVALID_RECORD: ..." for data that does not fit its type or a string over 255 bytes,
// and "MDNS_PACKET_TOO_LARGE" beyond kMdnsMaxPacket bytes.
Result<std::vector<std::uint8_t>> encode_dns_message(const DnsMessage& message);

// TXT properties as DNS-SD character strings ("key=value", or "key" without a value) and back.
// Reading skips strings that start with "=" (no key) and later repeats of a key.
std::vector<std::string> txt_strings(const TxtProperties& properties);
TxtProperties txt_properties_from_strings(const std::vector<std::string>& strings);

// Record lifetimes of an advertised service: names bound to the host 120 s, the others 75 min.
inline constexpr std::uint32_t kMdnsHostRecordTtl = 120;
inline constexpr std::uint32_t kMdnsOtherRecordTtl = 4500;

// The records of one advertised service: the shared PTR of its type, then SRV, TXT and one A
// record per address, the last three with the cache-flush bit. `goodbye` gives them all TTL 0.
struct ServiceRecords {
  DnsRecord ptr;
  DnsRecord srv;
  DnsRecord txt;
  std::vector<DnsRecord> addresses;
};
Result<ServiceRecords> service_records(const ServiceDescription& description, std::span<const Ipv4Address> addresses,
                                       bool goodbye = false);
// An unsolicited answer: id 0, flags QR and AA, every record of the service as an answer. Used for
// announcements and, with `goodbye`, at shutdown.
Result<DnsMessage> announcement_message(const ServiceDescription& description, std::span<const Ipv4Address> addresses,
                                        bool goodbye = false);
// The answer to a PTR question: the PTR as answer, SRV, TXT and A as additional records.
Result<DnsMessage> ptr_answer_message(const ServiceDescription& description, std::span<const Ipv4Address> addresses);
// A query: id 0, no flags, the questions given.
DnsMessage query_message(std::vector<DnsQuestion> questions);

}  // namespace tova::mdns
