#include "app_config/version.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tova {

namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_decimal_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

std::string describe_char(std::string_view text, std::size_t at) {
  if (at >= text.size()) return "end of input";
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c >= 0x20 && c < 0x7f) return fmt::format("character '{}'", text[at]);
  return fmt::format("byte 0x{:02x}", c);
}

// One number at `at`; moves `at` past it.
Result<std::uint64_t> read_number(std::string_view text, std::size_t& at, std::string_view what) {
  const std::size_t start = at;
  while (at < text.size() && is_decimal_digit(text[at])) ++at;
  if (at == start) {
    if (at >= text.size()) return err(fmt::format("unexpected end of input while parsing {} version number", what));
    return err(fmt::format("unexpected {} while parsing {} version number", describe_char(text, at), what));
  }
  if (text[start] == '0' && at - start > 1) return err(fmt::format("invalid leading zero in {} version number", what));
  std::uint64_t value = 0;
  auto r = std::from_chars(text.data() + start, text.data() + at, value);
  if (r.ec != std::errc() || r.ptr != text.data() + at)
    return err(fmt::format("value of {} version number exceeds u64::MAX", what));
  return value;
}

// Dot-separated identifiers from `at` up to `end_chars` or the end; moves `at` past them.
Result<std::string> read_identifiers(std::string_view text, std::size_t& at, bool pre_release) {
  const std::string_view what = pre_release ? "pre-release identifier" : "build metadata";
  const std::size_t start = at;
  while (true) {
    const std::size_t segment = at;
    while (at < text.size() && is_identifier_char(text[at])) ++at;
    if (at == segment) {
      if (at < text.size() && text[at] != '.' && !(pre_release && text[at] == '+'))
        return err(fmt::format("unexpected {} while parsing {}", describe_char(text, at), what));
      return err(fmt::format("empty identifier segment in {}", what));
    }
    const std::string_view id = text.substr(segment, at - segment);
    if (pre_release && id.size() > 1 && id[0] == '0' && std::all_of(id.begin(), id.end(), is_decimal_digit))
      return err(fmt::format("invalid leading zero in {}", what));
    if (at < text.size() && text[at] == '.') {
      ++at;
      continue;
    }
    break;
  }
  return std::string(text.substr(start, at - start));
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_num = std::all_of(a.begin(), a.end(), is_decimal_digit);
  const bool b_num = std::all_of(b.begin(), b.end(), is_decimal_digit);
  if (a_num && b_num) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (a_num != b_num) return a_num ? -1 : 1;  // numeric identifiers have lower precedence
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build_metadata.empty()) out += "+" + build_metadata;
  return out;
}

Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return err(std::string("empty string, expected a semver version"));
  Version v;
  std::size_t at = 0;
  const std::string_view names[] = {"major", "minor", "patch"};
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    TOVA_TRY(*parts[i], read_number(text, at, names[i]));
    if (i < 2) {
      if (at >= text.size())
        return err(fmt::format("unexpected end of input while parsing {} version number", names[i + 1]));
      if (text[at] != '.')
        return err(fmt::format("unexpected {} after {} version number", describe_char(text, at), names[i]));
      ++at;
    }
  }
  if (at < text.size() && text[at] == '-') {
    ++at;
    TOVA_TRY(v.pre_release, read_identifiers(text, at, true));
  }
  if (at < text.size() && text[at] == '+') {
    ++at;
    TOVA_TRY(v.build_metadata, read_identifiers(text, at, false));
  }
  if (at < text.size()) {
    const std::string_view after = !v.build_metadata.empty() ? "build metadata"
                                   : !v.pre_release.empty()  ? "pre-release identifier"
                                                             : "patch version number";
    return err(fmt::format("unexpected {} after {}", describe_char(text, at), after));
  }
  return v;
}

int compare_precedence(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() && b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  std::string_view pa = a.pre_release, pb = b.pre_release;
  while (true) {
    const auto da = pa.find('.'), db = pb.find('.');
    const int c = compare_identifiers(pa.substr(0, da), pb.substr(0, db));
    if (c != 0) return c;
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;  // fewer identifiers: lower precedence
    }
    pa.remove_prefix(da + 1);
    pb.remove_prefix(db + 1);
  }
}

}  // namespace tova
