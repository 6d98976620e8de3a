#include "privacy_model/release.h"

#include <fmt/format.h>

#include <limits>

#include "core/crypto.h"
#include "core/fs_util.h"
#include "core/text_util.h"

namespace tova::privacy_model {

namespace fs = std::filesystem;

const json::Record<PrivacyModelFile>& describe(json::Tag<PrivacyModelFile>) {
  static const auto& r = json::describe_record<PrivacyModelFile>("PrivacyModelFile", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(false);
    r.field("name", &PrivacyModelFile::name).required();
    r.field("size", &PrivacyModelFile::size).required();
    r.field("sha256", &PrivacyModelFile::sha256).required();
  });
  return r;
}

const json::Record<PrivacyModelRelease>& describe(json::Tag<PrivacyModelRelease>) {
  static const auto& r = json::describe_record<PrivacyModelRelease>("PrivacyModelRelease", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(false);
    r.field("revision", &PrivacyModelRelease::revision).required();
    r.field("files", &PrivacyModelRelease::files).required();
    r.field("hub", &PrivacyModelRelease::hub).required();
    r.field("mirror", &PrivacyModelRelease::mirror).required();
    r.field("publisher", &PrivacyModelRelease::publisher).required();
    r.field("ca_file", &PrivacyModelRelease::ca_file).omit_empty();
  });
  return r;
}

std::uint64_t PrivacyModelRelease::total_size() const {
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  return total;
}

namespace {

bool release_host_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A host name or IPv4 address: dot-separated labels of letters, digits and hyphens, none empty and
// none beginning or ending with a hyphen.
bool is_release_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!release_host_label_char(c)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A bracketed IPv6 literal: "[" hexadecimal digits, colons and dots "]".
bool is_release_ipv6_literal(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  const std::string_view inner = host.substr(1, host.size() - 2);
  if (inner.find(':') == std::string_view::npos) return false;
  for (char c : inner) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return true;
}

bool is_release_port(std::string_view port) {
  auto value = parse_printed_decimal(port);
  return value && *value >= 1 && *value <= 65535;
}

// "https://host" or "https://host:port": nothing else, so a pin can carry no credentials, path or
// query, and never plain HTTP.
bool is_release_origin(std::string_view origin) {
  constexpr std::string_view scheme = "https://";
  if (origin.substr(0, scheme.size()) != scheme) return false;
  std::string_view rest = origin.substr(scheme.size());
  std::string_view host = rest;
  std::optional<std::string_view> port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    if (!is_release_ipv6_literal(host)) return false;
  } else {
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    if (!is_release_host_name(host)) return false;
  }
  return !port || is_release_port(*port);
}

Status<> check_release(const PrivacyModelRelease& release) {
  if (!is_lower_hex(release.revision, 40))
    return err(std::string("revision must be 40 lower-case hexadecimal characters"));
  if (release.files.size() != kModelFileCount)
    return err(fmt::format("files must list {}, {} and {}", kModelGraphFile, kModelWeightsFile, kTokenizerFile));
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kModelFileCount; ++i) {
    const PrivacyModelFile& file = release.files[i];
    if (file.name != kModelFileNames[i])
      return err(fmt::format("files[{}] must be {}", i, kModelFileNames[i]));
    if (!is_lower_hex(file.sha256, 64))
      return err(fmt::format("the sha256 of {} must be 64 lower-case hexadecimal characters", file.name));
    if (file.size > std::numeric_limits<std::uint64_t>::max() - total)
      return err(std::string("the file sizes add up past 64 bits"));
    total += file.size;
  }
  if (!is_release_origin(release.hub)) return err(std::string("hub must be https://host or https://host:port"));
  if (!is_release_origin(release.mirror))
    return err(std::string("mirror must be https://host or https://host:port"));
  if (trim_white_space(release.publisher).empty() || !is_valid_utf8(release.publisher))
    return err(std::string("publisher must be a text"));
  if (release.ca_file && (release.ca_file->empty() || release.ca_file->front() != '/'))
    return err(std::string("ca_file must be an absolute path"));
  return ok_status();
}

}  // namespace

fs::path privacy_model_release_path(const fs::path& executable_folder) {
  return executable_folder / "resources" / std::string(kReleaseFileName);
}

Result<PrivacyModelRelease> parse_privacy_model_release(std::string_view text) {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::Refuse;
  auto release = json::decode_text<PrivacyModelRelease>(text, options);
  if (!release) return err(std::move(release).error());
  TOVA_CHECK(check_release(*release));
  return release;
}

Result<PrivacyModelRelease> read_privacy_model_release(const fs::path& executable_folder) {
  const fs::path path = privacy_model_release_path(executable_folder);
  auto text = read_file_bounded(path, kReleaseFileLimit, true);
  if (!text) {
    const FileReadError& e = text.error();
    std::string why = e.kind == FileReadError::Kind::TooLarge    ? std::string("larger than 64 KiB")
                      : e.kind == FileReadError::Kind::NotRegular ? std::string("not a regular file")
                                                                  : os_error_text(e.os_code);
    return err(fmt::format("no privacy model release: {}: {}", lossy_utf8(path.native()), why));
  }
  auto release = parse_privacy_model_release(*text);
  if (!release)
    return err(fmt::format("no privacy model release: {}: {}", lossy_utf8(path.native()), release.error()));
  return release;
}

std::optional<fs::path> running_executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.is_absolute()) return std::nullopt;
  return exe;
}

}  // namespace tova::privacy_model
