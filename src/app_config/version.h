// Version records by Semantic Versioning 2.0.0: the version of the package identity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;     // dot-separated identifiers, or empty
  std::string build_metadata;  // dot-separated identifiers, or empty

  bool operator==(const Version&) const = default;
  // "6.33.0", with "-" pre-release and "+" build metadata when present.
  std::string to_string() const;
};

// MAJOR.MINOR.PATCH, then optionally "-" and a pre-release, then optionally "+" and build metadata,
// and the end of the text. Numbers: ASCII digits that fit in 64 bits, no leading zero. Identifiers:
// dot-separated, non-empty, of [0-9A-Za-z-]; a numeric pre-release identifier has no leading zero.
// The error names what is wrong and where ("invalid leading zero in minor version number").
Result<Version> parse_version(std::string_view text);

// SemVer precedence: negative, zero or positive. Build metadata does not count; a version with a
// pre-release precedes the same version without one.
int compare_precedence(const Version& a, const Version& b);

}  // namespace tova
