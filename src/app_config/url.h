// URL records by the WHATWG URL Standard, for the values of the configuration that are URLs: the
// development server URL of the build section and the URLs of a window definition. Absolute URLs
// only (there is no base URL to resolve against).
//
// Special schemes (ftp, file, http, https, ws, wss) get the full treatment of the standard: slashes
// and backslashes before the host, domain lower-casing, IPv4 numbers in any of their forms, IPv6
// addresses in their compressed form, default ports left out, "." and ".." path segments resolved,
// and the percent-encode sets of each component. Other schemes keep an opaque host or an opaque
// path. Not covered: international domain names (a host with a non-ASCII character is refused) and
// the Windows drive-letter quirks of file URLs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova {

struct Url {
  std::string scheme;    // lower case, without the ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // The serialized host: a lower-case domain, dotted IPv4, "[" IPv6 "]", an opaque host or "" (file
  // URLs); absent for a URL without an authority ("mailto:x").
  std::optional<std::string> host;
  // Absent when the URL gives none or gives the scheme's default port.
  std::optional<std::uint16_t> port;
  // The serialized path: "/" and the segments ("/", "/a/b"), or the opaque path of a URL that has
  // no authority and no "/" after its scheme ("mailto:x@example.com" gives "x@example.com").
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  bool operator==(const Url&) const = default;

  bool is_special() const;
  // The port, or the scheme's default port (80 for http, 443 for https, ...), or none.
  std::optional<std::uint16_t> port_or_known_default() const;
  // The serialized URL ("http://127.0.0.1:19421/").
  std::string href() const;
};

// Parses an absolute URL; a text that is no URL gives an error naming why
// ("relative URL without a base", "invalid port number", "invalid IPv4 address", ...).
Result<Url> parse_url(std::string_view input);

// "%" followed by two hexadecimal digits is one byte; any other "%" stays as it is.
std::string percent_decode(std::string_view in);

// The default port of a special scheme (ftp 21, http and ws 80, https and wss 443), or none.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace tova
