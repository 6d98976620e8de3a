/*
 * Turns accelerator texts such as "Ctrl+Shift+K" into modifier flags and one key, and writes such
 * a set back in GTK's notation. Parsing settles on a single spelling for a key, letters in lower
 * case and function keys with a capital F, so the GTK name is a plain joining of the parts. The
 * refusal texts for tray operations are built here as well.
 */
#include "platform/tray_host.h"

#include "core/text_util.h"

#include <optional>
#include <string>

#include <fmt/format.h>

namespace tova {

namespace {

// "F1" ... "F12", in any case.
std::optional<std::string> function_key(std::string_view part) {
  if (part.size() < 2 || part.size() > 3 || (part[0] != 'F' && part[0] != 'f')) return std::nullopt;
  int n = 0;
  for (char c : part.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // The test on part[1] refuses a leading zero, since "F05" would otherwise pass as 5. At most two
  // digits get this far, so n cannot overflow.
  if (part[1] == '0' || n < 1 || n > 12) return std::nullopt;
  return "F" + std::to_string(n);
}

}  // namespace

Result<AcceleratorKeys> parse_accelerator(std::string_view text) {
  auto invalid = [&] { return err(fmt::format("invalid accelerator: {}", text)); };
  AcceleratorKeys keys;
  std::size_t start = 0;
  bool have_key = false;
  // The bound is <= so that a trailing '+' is noticed: for "Ctrl+" start becomes 5, the size of
  // the text, the next part is empty and the text is refused.
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    std::string_view part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    bool last = plus == std::string_view::npos;
    if (part.empty()) return invalid();
    if (!last) {
      bool* flag = nullptr;
      // These four names share one flag, so "CmdOrCtrl+Ctrl+Q" fails as a repeated modifier.
      if (equal_ignore_ascii_case(part, "CmdOrCtrl") || equal_ignore_ascii_case(part, "CommandOrControl") || equal_ignore_ascii_case(part, "Ctrl") ||
          equal_ignore_ascii_case(part, "Control"))
        flag = &keys.control;
      else if (equal_ignore_ascii_case(part, "Shift"))
        flag = &keys.shift;
      else if (equal_ignore_ascii_case(part, "Alt"))
        flag = &keys.alt;
      if (!flag || *flag) return invalid();  // unknown or repeated modifier
      *flag = true;
      start = plus + 1;
      continue;
    }
    if (part.size() == 1 && ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z') ||
                             (part[0] >= '0' && part[0] <= '9'))) {
      char c = part[0];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      keys.key = std::string(1, c);
    } else if (auto f = function_key(part)) {
      keys.key = *f;
    } else {
      return invalid();
    }
    have_key = true;
    break;
  }
  if (!have_key) return invalid();
  return keys;
}

std::string gtk_accelerator_name(const AcceleratorKeys& keys) {
  std::string out;
  if (keys.control) out += "<Control>";
  if (keys.shift) out += "<Shift>";
  if (keys.alt) out += "<Alt>";
  out += keys.key;
  return out;
}

std::string tray_not_created_text() { return "the tray has not been created"; }

std::string tray_item_not_found_text(std::string_view id) { return fmt::format("no tray item {}", id); }

}  // namespace tova
