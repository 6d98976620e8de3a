#include "clipboard_collection/saving/asset_lines.h"

#include <cstdint>
#include <string>
#include <vector>

#include "app_config/url.h"
#include "core/text_util.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool ascii_prefix_ignore_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// Decodes one UTF-8 scalar at `i` (the text is valid UTF-8 here); advances `i`.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The local file path of a "file:" URL: no query, no fragment, no host other than "localhost".
std::optional<std::string> file_url_path(std::string_view line) {
  auto url = parse_url(line);
  if (!url || url->scheme != "file" || url->query || url->fragment || url->opaque_path) return std::nullopt;
  if (url->host && !url->host->empty() && *url->host != "localhost") return std::nullopt;
  return percent_decode(url->path);
}

}  // namespace

std::optional<fs::path> normalize_absolute_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece == "..") {
      if (names.empty()) return std::nullopt;
      names.pop_back();
    } else if (!piece.empty() && piece != ".") {
      names.push_back(piece);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  fs::path out("/");
  for (auto n : names) out /= fs::path(std::string(n));
  return out;
}

bool is_collection_asset_line(std::string_view line, const fs::path& assets_folder) {
  if (line.size() >= 2 && (line.front() == '\'' || line.front() == '"') && line.back() == line.front())
    line = line.substr(1, line.size() - 2);
  std::string path_text;
  if (ascii_prefix_ignore_case(line, "file:") &&
      (line.size() == 5 || !is_continuation(static_cast<unsigned char>(line[5])))) {
    auto path = file_url_path(line);
    if (!path) return false;
    path_text = std::move(*path);
  } else {
    path_text = std::string(line);
  }
  auto normal = normalize_absolute_path(path_text);
  if (!normal) return false;
  // Component by component below the folder, with at least one component after it.
  auto base = assets_folder.begin();
  auto it = normal->begin();
  for (; base != assets_folder.end(); ++base, ++it) {
    if (base->empty()) continue;
    if (it == normal->end() || *it != *base) return false;
  }
  if (it == normal->end()) return false;
  const std::string name = normal->filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(ext)) return true;  // bytes that are no text hold no white space either
  for (std::size_t i = 0; i < ext.size();)
    if (is_unicode_white_space(next_scalar(ext, i))) return false;
  return true;
}

bool text_names_only_collection_assets(std::string_view text, const fs::path& assets_folder) {
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.empty()) {
      if (!is_collection_asset_line(line, assets_folder)) return false;
      any = true;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return any;
}

}  // namespace tova
