#include "app_config/url.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

namespace tova {

namespace {

constexpr std::string_view kInvalidHost = "invalid domain character";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

bool special_scheme(std::string_view s) {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

// The percent-encode sets of the standard, smallest first; each contains the ones before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

void percent_encode(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

// --- IPv4 ------------------------------------------------------------------------------------

// One part of an IPv4 address: decimal, octal with a leading "0", hexadecimal with "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > 0xffffffffull * 256) value = 0xffffffffull * 256;  // clamps: far too large anyway
  }
  return value;
}

// Whether the host's last label is a number, in which case it must be an IPv4 address.
bool ends_in_a_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

Result<std::uint32_t> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return err(std::string("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return err(std::string("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return err(std::string("invalid IPv4 address"));
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return err(std::string("invalid IPv4 address"));
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

// --- IPv6 ------------------------------------------------------------------------------------

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  const auto fail = [] { return err(std::string("invalid IPv6 address")); };
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  if (p < in.size() && in[p] == ':') {
    if (p + 1 >= in.size() || in[p + 1] != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return fail();
    if (in[p] == ':') {
      if (compress != -1) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (p < in.size() && in[p] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return fail();
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4)
            ++p;
          else
            return fail();
        }
        if (p >= in.size() || !is_digit(in[p])) return fail();
        while (p < in.size() && is_digit(in[p])) {
          const int n = in[p] - '0';
          if (ipv4_piece == -1)
            ipv4_piece = n;
          else if (ipv4_piece == 0)
            return fail();
          else
            ipv4_piece = ipv4_piece * 10 + n;
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    }
    if (p < in.size() && in[p] == ':') {
      ++p;
      if (p >= in.size()) return fail();
    } else if (p < in.size()) {
      return fail();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// --- Hosts -----------------------------------------------------------------------------------

bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7f; }

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return err(std::string("invalid IPv6 address"));
    TOVA_TRY(auto address, parse_ipv6(input.substr(1, input.size() - 2)));
    return serialize_ipv6(address);
  }
  if (!special) {
    for (char c : input)
      if (forbidden_host_char(static_cast<unsigned char>(c))) return err(std::string(kInvalidHost));
    std::string out;
    percent_encode(out, input, EncodeSet::C0Control);
    return out;
  }
  if (input.empty()) return err(std::string("empty host"));
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return err(std::string("international domain names are not supported"));
    if (forbidden_domain_char(u)) return err(std::string(kInvalidHost));
    c = lower(c);
  }
  if (domain.empty()) return err(std::string("empty host"));
  if (ends_in_a_number(domain)) {
    TOVA_TRY(auto ipv4, parse_ipv4(domain));
    return serialize_ipv4(ipv4);
  }
  return domain;
}

// --- Paths -----------------------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4)
    return (s[0] == '.' && (s.substr(1) == "%2e" || s.substr(1) == "%2E")) ||
           ((s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && s[3] == '.');
  if (s.size() == 6) {
    const auto a = s.substr(0, 3), b = s.substr(3);
    return (a == "%2e" || a == "%2E") && (b == "%2e" || b == "%2E");
  }
  return false;
}

// The segments of a path that starts at `in` (just after the authority, or after the scheme),
// up to the end of `in`, which holds neither query nor fragment.
std::string parse_path(std::string_view in, bool special) {
  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  std::vector<std::string> segments;
  if (in.empty()) {
    if (special) segments.emplace_back();
  } else {
    // The path start state consumes one leading slash.
    if (is_slash(in.front())) in.remove_prefix(1);
    while (true) {
      std::size_t end = 0;
      while (end < in.size() && !is_slash(in[end])) ++end;
      std::string buffer;
      percent_encode(buffer, in.substr(0, end), EncodeSet::Path);
      const bool last = end >= in.size();
      if (double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(std::move(buffer));
      }
      if (last) break;
      in.remove_prefix(end + 1);
    }
  }
  std::string out;
  for (const auto& s : segments) {
    out.push_back('/');
    out += s;
  }
  return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return special_scheme(scheme); }

std::optional<std::uint16_t> Url::port_or_known_default() const { return port ? port : default_port(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out.push_back('@');
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so does every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  text.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  std::string_view in = text;

  Url url;
  // Scheme.
  if (in.empty() || !is_alpha(in.front())) return err(std::string("relative URL without a base"));
  std::size_t colon = 0;
  while (colon < in.size() &&
         (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' || in[colon] == '-' || in[colon] == '.'))
    ++colon;
  if (colon >= in.size() || in[colon] != ':') return err(std::string("relative URL without a base"));
  for (char c : in.substr(0, colon)) url.scheme.push_back(lower(c));
  in.remove_prefix(colon + 1);
  const bool special = url.is_special();

  // Fragment and query are cut off first: neither may hold the other's start in front of it.
  if (const auto hash = in.find('#'); hash != std::string_view::npos) {
    url.fragment.emplace();
    percent_encode(*url.fragment, in.substr(hash + 1), EncodeSet::Fragment);
    in = in.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (const auto q = in.find('?'); q != std::string_view::npos) {
    query = in.substr(q + 1);
    in = in.substr(0, q);
  }

  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!in.empty() && is_slash(in.front())) in.remove_prefix(1);
    has_authority = true;
  } else if (in.size() >= 2 && is_slash(in[0]) && is_slash(in[1])) {
    in.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < in.size() && !is_slash(in[end])) ++end;
    std::string_view authority = in.substr(0, end);
    in.remove_prefix(end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      if (url.scheme == "file") return err(std::string("invalid host: credentials in a file URL"));
      const std::string_view userinfo = authority.substr(0, at);
      const auto split = userinfo.find(':');
      percent_encode(url.username, userinfo.substr(0, split), EncodeSet::Userinfo);
      if (split != std::string_view::npos)
        percent_encode(url.password, userinfo.substr(split + 1), EncodeSet::Userinfo);
      authority.remove_prefix(at + 1);
      if (authority.empty()) return err(std::string("empty host"));
    }
    // The port starts at the first ":" outside brackets.
    std::size_t port_at = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        port_at = i;
        break;
      }
    }
    const std::string_view host_text = authority.substr(0, port_at);
    if (url.scheme == "file") {
      if (port_at != std::string_view::npos) return err(std::string("invalid host: a port in a file URL"));
      if (host_text.empty()) {
        url.host = "";
      } else {
        TOVA_TRY(auto host, parse_host(host_text, true));
        url.host = host == "localhost" ? "" : host;
      }
    } else {
      if (host_text.empty() && (special || port_at != std::string_view::npos || !url.username.empty()))
        return err(std::string("empty host"));
      TOVA_TRY(auto host, parse_host(host_text, special));
      url.host = std::move(host);
    }
    if (port_at != std::string_view::npos) {
      const std::string_view port_text = authority.substr(port_at + 1);
      if (!port_text.empty()) {
        std::uint32_t port = 0;
        for (char c : port_text) {
          if (!is_digit(c)) return err(std::string("invalid port number"));
          port = port * 10 + static_cast<std::uint32_t>(c - '0');
          if (port > 65535) return err(std::string("invalid port number"));
        }
        if (default_port(url.scheme) != static_cast<std::uint16_t>(port)) url.port = static_cast<std::uint16_t>(port);
      }
    }
    url.path = parse_path(in, special);
  } else if (url.scheme == "file") {
    url.host = "";
    url.path = parse_path(in, true);
  } else if (!in.empty() && in.front() == '/') {
    url.path = parse_path(in, special);
  } else {
    url.opaque_path = true;
    percent_encode(url.path, in, EncodeSet::C0Control);
  }

  if (query) {
    url.query.emplace();
    percent_encode(*url.query, *query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  return url;
}

// "%" followed by two hexadecimal digits is one byte; any other "%" stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

}  // namespace tova
