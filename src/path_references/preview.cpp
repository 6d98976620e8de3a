#include "path_references/preview.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "path_references/relocation.h"
#include "records/path_references/store.h"
#include "storage/assets_fs.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 12> kImageExtensions = {
    "png", "jpg", "gif", "bmp", "svg", "ico", "tif", "jpeg", "webp", "tiff", "heic", "avif"};
constexpr std::array<std::string_view, 33> kTextExtensions = {
    "c",   "h",   "md",  "js",  "ts",  "py",   "rs",   "sh",   "kt",   "txt",  "log",
    "csv", "tsv", "xml", "yml", "ini", "cfg",  "htm",  "css",  "jsx",  "tsx",  "ps1",
    "bat", "sql", "cpp", "json", "yaml", "toml", "conf", "html", "java", "jsonl", "markdown"};

constexpr const char* kStatLabel = "读取文件引用信息";
constexpr const char* kReadLabel = "读取文件引用文本";

// The file name's extension as a path library names it: the part after the last dot, none for a
// name without one or whose only dot leads it (".profile").
std::optional<std::string_view> extension_of(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return std::string_view(name).substr(dot + 1);
}

// A character that makes the content something other than text.
bool is_refused_control(char32_t c) {
  if (c < 0x20) return c != 0x09 && c != 0x0A && c != 0x0C && c != 0x0D;
  return c >= 0x7F && c <= 0x9F;
}

std::optional<std::string> decode_utf16(std::string_view bytes, bool truncated) {
  if (bytes.size() % 2 != 0 && !truncated) return std::nullopt;
  const bool little = static_cast<unsigned char>(bytes[0]) == 0xFF;
  const std::string_view body = bytes.substr(2, (bytes.size() - 2) / 2 * 2);
  std::vector<char16_t> units;
  units.reserve(body.size() / 2);
  for (std::size_t i = 0; i < body.size(); i += 2) {
    const auto a = static_cast<unsigned char>(body[i]);
    const auto b = static_cast<unsigned char>(body[i + 1]);
    units.push_back(static_cast<char16_t>(little ? (b << 8 | a) : (a << 8 | b)));
  }
  // A pair cut at the limit is the file going on, not a fault.
  if (truncated && !units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
  std::string out;
  out.reserve(units.size() * 3 / 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    if (is_refused_control(c)) return std::nullopt;
    append_utf8(out, c);
  }
  return out;
}

// Strict UTF-8 as far as it goes: the length of the valid prefix, and whether what stops it is a
// sequence that the end of the bytes cut short (rather than a wrong byte).
struct Utf8Scan {
  std::size_t valid = 0;
  bool complete = true;     // the whole input is valid
  bool cut_at_end = false;  // the rest is the start of a character the input ends inside
};

Utf8Scan scan_utf8(std::string_view s, bool& refused_control) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto stop = [&](bool cut) { return Utf8Scan{i, false, cut}; };
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char first = b[i];
    if (first < 0x80) {
      if (is_refused_control(first)) refused_control = true;
      ++i;
      continue;
    }
    char32_t c = 0;
    std::size_t width = 0;
    if (first >= 0xC2 && first <= 0xDF) {
      if (i + 1 >= n) return stop(true);
      if (!cont(b[i + 1])) return stop(false);
      c = (first & 0x1F) << 6 | (b[i + 1] & 0x3F);
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      if (i + 1 >= n) return stop(true);
      const unsigned char second = b[i + 1];
      const bool ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                      (first >= 0xE1 && first <= 0xEC && cont(second)) ||
                      (first == 0xED && second >= 0x80 && second <= 0x9F) || (first >= 0xEE && cont(second));
      if (!ok) return stop(false);
      if (i + 2 >= n) return stop(true);
      if (!cont(b[i + 2])) return stop(false);
      c = (first & 0x0F) << 12 | (second & 0x3F) << 6 | (b[i + 2] & 0x3F);
      width = 3;
    } else if (first >= 0xF0 && first <= 0xF4) {
      if (i + 1 >= n) return stop(true);
      const unsigned char second = b[i + 1];
      const bool ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                      (first >= 0xF1 && first <= 0xF3 && cont(second)) ||
                      (first == 0xF4 && second >= 0x80 && second <= 0x8F);
      if (!ok) return stop(false);
      if (i + 2 >= n) return stop(true);
      if (!cont(b[i + 2])) return stop(false);
      if (i + 3 >= n) return stop(true);
      if (!cont(b[i + 3])) return stop(false);
      c = (first & 0x07) << 18 | (second & 0x3F) << 12 | (b[i + 2] & 0x3F) << 6 | (b[i + 3] & 0x3F);
      width = 4;
    } else {
      return stop(false);
    }
    if (is_refused_control(c)) refused_control = true;
    i += width;
  }
  return Utf8Scan{n, true, false};
}

std::optional<std::string> decode_utf8(std::string_view bytes, bool truncated) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  bool refused_control = false;
  const Utf8Scan scan = scan_utf8(bytes, refused_control);
  if (!scan.complete && !(truncated && scan.cut_at_end)) return std::nullopt;
  if (refused_control) return std::nullopt;
  return std::string(bytes.substr(0, scan.valid));
}

// "{path}:{size}:{seconds}:{nanoseconds}", none before the epoch.
std::optional<std::string> image_version(const std::string& path, const struct stat& st) {
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec > 999999999) return std::nullopt;
  return fmt::format("{}:{}:{}:{}", path, static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec));
}

}  // namespace

const json::Enum<PreviewKind>& describe(json::Tag<PreviewKind>) {
  static const auto& e = json::describe_enum<PreviewKind>({{"image", PreviewKind::Image},
                                                          {"text", PreviewKind::Text},
                                                          {"file", PreviewKind::File},
                                                          {"missing", PreviewKind::Missing}});
  return e;
}

const json::Record<PathReferencePreview>& describe(json::Tag<PathReferencePreview>) {
  static const auto& r = json::describe_record<PathReferencePreview>("PathReferencePreview", [](auto& r) {
    r.field("kind", &PathReferencePreview::kind);
    r.field("path", &PathReferencePreview::path);
    r.field("text", &PathReferencePreview::text);
    r.field("size", &PathReferencePreview::size);
    r.field("fromBackup", &PathReferencePreview::from_backup);
    r.field("truncated", &PathReferencePreview::truncated);
    r.field("canRelocate", &PathReferencePreview::can_relocate);
    r.field("imageVersion", &PathReferencePreview::image_version).omit_empty();
  });
  return r;
}

Result<std::optional<struct stat>, StorageError> stat_path_reference_file(const fs::path& path) {
  using Out = std::optional<struct stat>;
  auto st = assets_fs::stat_path(path);
  if (st) return Out{*st};
  if (st.error().value() == ENOENT) return Out{};
  return err(io_error_with_path(kStatLabel, path, st.error()));
}

PreviewKind preview_kind_for_name(const fs::path& path) {
  // Kept in a variable: the extension is a view into the name, which must outlive it.
  const std::string name = path.filename().native();
  const auto ext = extension_of(name);
  if (!ext || !is_valid_utf8(*ext)) return PreviewKind::Text;
  const std::string lower = assets_fs::ascii_lower(*ext);
  if (std::find(kImageExtensions.begin(), kImageExtensions.end(), lower) != kImageExtensions.end())
    return PreviewKind::Image;
  if (std::find(kTextExtensions.begin(), kTextExtensions.end(), lower) != kTextExtensions.end())
    return PreviewKind::Text;
  return PreviewKind::File;
}

std::optional<std::string> decode_preview_text(std::string_view bytes, bool truncated) {
  if (bytes.size() >= 2) {
    const auto a = static_cast<unsigned char>(bytes[0]);
    const auto b = static_cast<unsigned char>(bytes[1]);
    if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF)) return decode_utf16(bytes, truncated);
  }
  return decode_utf8(bytes, truncated);
}

Result<std::optional<std::string>, StorageError> read_preview_bytes(const fs::path& path) {
  // O_NONBLOCK: a FIFO put at the path since its metadata was read must not wait for a writer.
  using Out = std::optional<std::string>;
  auto opened = open_without_waiting(path);
  if (!opened) return err(io_error_with_path(kReadLabel, path, assets_fs::errno_code(opened.error().code)));
  if (!S_ISREG(opened->st.st_mode)) return Out{};
  const int fd = opened->fd.get();
  std::string bytes(kPreviewReadLimit, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(io_error_with_path(kReadLabel, path, assets_fs::errno_code(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return Out{std::move(bytes)};
}

Result<PathReferencePreview, StorageError> build_path_reference_preview(Storage& storage, std::string_view id) {
  TOVA_TRY(auto found, load_path_reference(storage, id));
  if (!found) return err(StorageError::not_found("文件引用", std::string(id)));
  const PathReferenceRow& row = *found;

  fs::path examined = row.original_path;
  bool from_backup = false;
  TOVA_TRY(auto meta, stat_path_reference_file(examined));
  if (!meta) {
    TOVA_TRY(auto backup, resolve_path_reference_backup(storage, row));
    if (backup) {
      TOVA_TRY(meta, stat_path_reference_file(*backup));
      if (meta) {
        examined = std::move(*backup);
        from_backup = true;
      }
    }
  }

  PathReferencePreview out;
  out.can_relocate = check_path_reference_relocatable(storage, row).ok();
  if (!meta) return out;  // missing

  out.path = assets_fs::lossy_text(examined);
  out.size = static_cast<std::int64_t>(meta->st_size);
  out.from_backup = from_backup;
  out.kind = PreviewKind::File;
  if (!S_ISREG(meta->st_mode)) return out;

  switch (preview_kind_for_name(examined)) {
    case PreviewKind::Image:
      out.kind = PreviewKind::Image;
      out.image_version = image_version(*out.path, *meta);
      return out;
    case PreviewKind::Text:
      break;
    default:
      return out;
  }

  TOVA_TRY(auto bytes, read_preview_bytes(examined));
  if (!bytes) return out;  // no longer a regular file: nothing was read
  const bool truncated = bytes->size() > kPreviewTextLimit;
  const std::string_view kept = std::string_view(*bytes).substr(0, kPreviewTextLimit);
  if (auto text = decode_preview_text(kept, truncated)) {
    out.kind = PreviewKind::Text;
    out.text = std::move(text);
    out.truncated = truncated;
  }
  return out;
}

}  // namespace tova
