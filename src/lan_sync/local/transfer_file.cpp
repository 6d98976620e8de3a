/*
 * Decides which file names, digests and sizes may take part in a transfer, and turns a local path
 * into a SyncFile. Names pass a chain of checks from cheap to specific, and
 * describe_local_sync_file ends in the same validation, so a local file meets the limits applied
 * to any other SyncFile. Nothing here keeps state or reads file contents.
 */
#include "lan_sync/local/transfer_file.h"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "lan_sync/codes.h"

namespace tova::lan_sync {
namespace {

bool transfer_name_has_forbidden_character(std::string_view name) {
  if (has_sync_control_character(name)) return true;
  for (const char c : name) {
    switch (c) {
      case '"': case '<': case '>': case ':': case '/': case '\\': case '|': case '?': case '*':
        return true;
      default:
        break;
    }
  }
  return false;
}

// Names that stand for devices on some systems, whatever follows the first ".".
bool transfer_name_is_reserved(std::string_view name) {
  // With no "." find gives npos and the whole name is the stem. "con.tar.gz" gives "CON" and is
  // refused, while ".con" gives an empty stem and passes.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (auto word : kPlain)
    if (stem == word) return true;
  // The length test comes first because it guards stem[3]; it also lets "COM10" through, while
  // "com1.txt" is refused.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

bool transfer_name_is_valid(std::string_view name) {
  if (name.empty() || name.size() > kMaxTransferFileNameBytes) return false;
  if (!is_valid_utf8(name)) return false;
  if (transfer_name_has_forbidden_character(name)) return false;
  // back() needs a non-empty name, which the first check ensures.
  if (name.back() == ' ' || name.back() == '.') return false;
  return !transfer_name_is_reserved(name);
}

bool is_sendable_location(std::string_view path) {
  return path.starts_with('/') && !path.starts_with("//") && path.find("://") == std::string_view::npos;
}

}  // namespace

// In valid UTF-8 0xC2 occurs only as a lead byte, so the two-byte match cannot start inside
// another character.
bool has_sync_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080-U+009F: the C1 controls, 0xC2 followed by 0x80-0x9F in UTF-8.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

Status<> validate_transfer_file(std::string_view name, std::string_view sha256, std::uint64_t size) {
  // Lower case only: digests name files and references, so "AB" and "ab" must not both pass.
  if (!transfer_name_is_valid(name) || !is_lower_hex(sha256, 64)) return err(std::string(kSyncFileInvalid));
  // Exactly 8,589,934,592 bytes still passes. A bad name or digest is reported first, even when
  // the size is also too large.
  if (size > kMaxTransferFileSize) return err(std::string(kSyncFileTooLarge));
  return ok_status();
}

Status<> validate_transfer_file(const SyncFile& file) { return validate_transfer_file(file.name, file.sha256, file.size); }

// The NUL test must precede stat, since c_str() would otherwise be read only up to that byte and a
// different, shorter path examined.
Result<SyncFile> describe_local_sync_file(std::string_view path) {
  if (!is_sendable_location(path)) return err(std::string(kSyncFileUnavailable));
  struct stat st {};
  // A path with a NUL byte names no file.
  if (path.find('\0') != std::string_view::npos || ::stat(std::string(path).c_str(), &st) != 0)
    return err(std::string(kSyncFileUnavailable));
  if (!S_ISREG(st.st_mode)) return err(std::string(kSyncFileNotRegular));
  auto name = last_normal_path_component(path);
  if (!name || !is_valid_utf8(*name)) return err(std::string(kSyncFileInvalid));
  SyncFile file{std::string(*name), static_cast<std::uint64_t>(st.st_size), std::string(kPlaceholderSha256)};
  TOVA_CHECK(validate_transfer_file(file));
  return file;
}

std::string local_path_display_name(std::string_view path) {
  if (auto name = last_normal_path_component(path)) return lossy_utf8(*name);
  return lossy_utf8(path);
}

}  // namespace tova::lan_sync
