#include "lan_sync/status/device_name.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/text_util.h"
#include "storage/config_dir.h"

namespace tova {

std::string default_device_name() { return "Tovaline \xC2\xB7 linux"; }

namespace {

// Decodes one UTF-8 scalar value at text[i]; the text is known to be valid UTF-8.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

}  // namespace

std::optional<std::string> validated_device_name(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  std::size_t count = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    char32_t cp = next_scalar(trimmed, i);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return std::nullopt;
    if (++count > 64) return std::nullopt;
  }
  return std::string(trimmed);
}

DeviceNameSources system_device_name_sources() {
  DeviceNameSources s;
  s.read_name_file = []() -> std::optional<std::string> {
    std::ifstream f(resolve_config_dir() / "lan-device-name.txt", std::ios::binary);
    if (!f) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad() || !is_valid_utf8(content)) return std::nullopt;
    return content;
  };
  s.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
  s.computer_name = []() -> std::optional<std::string> {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    std::string name(buf);
    if (!is_valid_utf8(name)) return std::nullopt;
    return name;
  };
  return s;
}

std::string resolve_lan_device_name(const DeviceNameSources& sources) {
  if (auto content = sources.read_name_file()) {
    if (auto name = validated_device_name(*content)) return *name;
    return default_device_name();
  }
  std::optional<std::string> value = sources.env("COMPUTERNAME");
  if (!value) value = sources.env("HOSTNAME");
  if (value) {
    if (auto name = validated_device_name(*value)) return *name;
  }
  if (auto computer = sources.computer_name()) {
    if (auto name = validated_device_name(*computer)) return *name;
  }
  return default_device_name();
}

}  // namespace tova
