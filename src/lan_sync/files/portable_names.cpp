/*
 * A name passes only if every check clears, cheapest first: length and encoding, last byte,
 * forbidden characters, then the reserved stem. That order matters, because the stem step decodes
 * UTF-8 without handling errors itself.
 */
#include "lan_sync/files/portable_names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/local/transfer_file.h"
#include "storage/assets.h"

namespace tova::lan_sync {
namespace {

bool portable_forbidden_character(std::string_view name) {
  if (has_sync_control_character(name)) return true;
  return name.find_first_of("<>:/\\|?*\"") != std::string_view::npos;
}

// The stem before the first "." with every letter upper-cased by its Unicode mapping, so that
// e.g. a dotless "ı" cannot sneak "CONIN$" past the check.
std::string portable_upper_stem(std::string_view name) {
  // Without a dot `find` gives npos and the whole name is the stem; "nul.tar.gz" gives "nul", and
  // ".nul" gives an empty stem, which is not reserved.
  const std::string_view stem = name.substr(0, name.find('.'));
  std::string upper;
  upper.reserve(stem.size());
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(stem.size());
  while (i < length) {
    UChar32 c = 0;
    // U8_NEXT advances `i` past the whole sequence and sets a negative `c` on malformed input,
    // which the caller's UTF-8 check has already ruled out.
    U8_NEXT(stem.data(), i, length, c);
    append_utf8(upper, static_cast<char32_t>(u_toupper(c)));
  }
  return upper;
}

bool portable_reserved_stem(std::string_view stem) {
  static constexpr std::array<std::string_view, 6> kWords = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const auto word : kWords)
    if (stem == word) return true;
  if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
  // "COM1" leaves "1" and is refused; "COM10" and plain "COM" pass. The superscript digits take
  // two bytes each in UTF-8, so they miss the one-byte test and are compared whole.
  const std::string_view rest = stem.substr(3);
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

}  // namespace

bool is_portable_file_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxPortableFileNameBytes || !is_valid_utf8(name)) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  if (portable_forbidden_character(name)) return false;
  return !portable_reserved_stem(portable_upper_stem(name));
}

Result<std::string> normalize_receive_managed_path(const std::filesystem::path& relative) {
  auto normalized = normalize_managed_path(relative);
  if (!normalized) return err(std::string(kSyncFileInvalid));
  return std::move(normalized).value();
}

}  // namespace tova::lan_sync
