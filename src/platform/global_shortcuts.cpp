// The shortcut text parser, the canonical text, the backend of runs without a display and the
// process's backend slot.
#include "platform/global_shortcuts.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/linux/x11/x11_global_shortcuts.h"

namespace tova {

namespace {

// Every key a shortcut may name, by its W3C UI Events code. Its position (from 1) is the key's part
// of the shortcut's id, so the list only grows at its end.
const std::vector<std::string>& key_codes() {
  // Built once, on first use, and shared by the parser and the lookup table. KeyA to KeyZ take
  // positions 1 to 26, Digit0 to Digit9 take 27 to 36 and F1 to F24 take 37 to 60, so an entry
  // inserted in the middle would change the ids of those after it.
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> out;
    for (char c = 'A'; c <= 'Z'; ++c) out.push_back(std::string("Key") + c);
    for (char c = '0'; c <= '9'; ++c) out.push_back(std::string("Digit") + c);
    for (int n = 1; n <= 24; ++n) out.push_back(fmt::format("F{}", n));
    for (char c = '0'; c <= '9'; ++c) out.push_back(std::string("Numpad") + c);
    for (const char* name :
         {"Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "Minus", "Period", "Quote",
          "Semicolon", "Slash", "IntlBackslash", "Backspace", "Enter", "Space", "Tab", "Delete", "End", "Home",
          "Insert", "PageDown", "PageUp", "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "Escape",
          "PrintScreen", "ScrollLock", "Pause", "ContextMenu", "NumpadAdd", "NumpadDecimal", "NumpadDivide",
          "NumpadEnter", "NumpadEqual", "NumpadMultiply", "NumpadSubtract", "AudioVolumeDown", "AudioVolumeMute",
          "AudioVolumeUp", "MediaPlayPause", "MediaStop", "MediaTrackNext", "MediaTrackPrevious"})
      out.emplace_back(name);
    return out;
  }();
  return codes;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Folds ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 text, pass
  // unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // The result is a view into the caller's text, and a token of nothing but blanks comes back
  // empty, which parse_shortcut refuses.
  return text;
}

// Synonyms map to the same bit, so "Ctrl+Control+C" counts as a repeated modifier. Expects a
// lower-cased token.
std::optional<std::uint32_t> modifier_bit(const std::string& token) {
  if (token == "shift") return kShortcutShift;
  if (token == "control" || token == "ctrl") return kShortcutControl;
  if (token == "alt" || token == "option") return kShortcutAlt;
  if (token == "super" || token == "cmd" || token == "command" || token == "meta") return kShortcutSuper;
  return std::nullopt;
}

// The key's index in key_codes() for a lower-cased token: a code name, a lone letter or digit, or
// an alias.
std::optional<std::size_t> key_index(const std::string& token) {
  std::string code = token;
  if (token.size() == 1 && token[0] >= 'a' && token[0] <= 'z')
    code = std::string("key") + token;
  else if (token.size() == 1 && token[0] >= '0' && token[0] <= '9')
    code = std::string("digit") + token;
  else if (token == "esc")
    code = "escape";
  else if (token == "return")
    code = "enter";
  else if (token == "up" || token == "down" || token == "left" || token == "right")
    code = "arrow" + token;
  else if (token == "print")
    code = "printscreen";
  // Keyed by the lower-cased code names, so the rewrites above must give lower-case names too: "c"
  // becomes "keyc" and finds index 2.
  static const std::unordered_map<std::string, std::size_t> by_folded_name = [] {
    std::unordered_map<std::string, std::size_t> out;
    const auto& codes = key_codes();
    for (std::size_t i = 0; i < codes.size(); ++i) out.emplace(lower(codes[i]), i);
    return out;
  }();
  auto it = by_folded_name.find(code);
  if (it == by_folded_name.end()) return std::nullopt;
  return it->second;
}

class NoDisplayShortcuts final : public GlobalShortcutBackend {
 public:
  Status<> register_shortcut(const ParsedShortcut&) override { return err("global shortcuts need an X11 display"); }
  Status<> unregister_shortcut(const ParsedShortcut&) override {
    return err("global shortcuts need an X11 display");
  }
  bool is_registered(const ParsedShortcut&) const override { return false; }
  // The handler is dropped: nothing can be registered here, so there is never a press to report.
  void set_handler(Handler) override {}
};

std::mutex g_backend_mutex;
std::shared_ptr<GlobalShortcutBackend> g_backend;

}  // namespace

Result<ParsedShortcut> parse_shortcut(std::string_view text) {
  std::uint32_t modifiers = 0;
  std::optional<std::size_t> key;
  std::string key_token;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    // For the last token there is no "+", and npos makes substr take the rest of the text.
    const std::size_t length = plus == std::string_view::npos ? std::string_view::npos : plus - start;
    const std::string_view token = trim_blanks(text.substr(start, length));
    // Catches an empty text as well as a leading, doubled or trailing "+": in "Ctrl+" the second
    // round starts at the end of the text and finds nothing.
    if (token.empty()) return err(fmt::format("empty token in shortcut \"{}\"", text));
    const std::string folded = lower(token);
    if (const auto bit = modifier_bit(folded)) {
      if (modifiers & *bit) return err(fmt::format("modifier \"{}\" repeated in shortcut \"{}\"", token, text));
      modifiers |= *bit;
    } else if (const auto index = key_index(folded)) {
      if (key) return err(fmt::format("second key \"{}\" after \"{}\" in shortcut \"{}\"", token, key_token, text));
      key = index;
      // The key as the caller wrote it, kept for the message about a second key.
      key_token = std::string(token);
    } else {
      return err(fmt::format("unknown key \"{}\" in shortcut \"{}\"", token, text));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Reached by texts made of modifiers alone, such as "Ctrl+Shift".
  if (!key) return err(fmt::format("no key in shortcut \"{}\"", text));
  ParsedShortcut parsed;
  parsed.modifiers = modifiers;
  parsed.key = key_codes()[*key];
  // Modifiers in the high half, the key's position in the low half: distinct shortcuts never share
  // an id.
  parsed.identity = (modifiers << 16) | static_cast<std::uint32_t>(*key + 1);
  return parsed;
}

// The order of modifiers is fixed, whatever order was typed: "C+Ctrl+Shift" gives
// "shift+control+KeyC". Parsing that text again yields an equal shortcut.
std::string canonical_shortcut_text(const ParsedShortcut& shortcut) {
  std::string out;
  if (shortcut.modifiers & kShortcutShift) out += "shift+";
  if (shortcut.modifiers & kShortcutControl) out += "control+";
  if (shortcut.modifiers & kShortcutAlt) out += "alt+";
  if (shortcut.modifiers & kShortcutSuper) out += "super+";
  return out + shortcut.key;
}

std::shared_ptr<GlobalShortcutBackend> open_desktop_global_shortcuts() { return make_x11_global_shortcuts(); }

std::shared_ptr<GlobalShortcutBackend> make_no_display_global_shortcuts() {
  return std::make_shared<NoDisplayShortcuts>();
}

std::shared_ptr<GlobalShortcutBackend> global_shortcut_backend() {
  std::lock_guard lock(g_backend_mutex);
  // The lock stays held while the backend is made, so concurrent first callers share one. The
  // mutex is not recursive, so making a backend must not call back into this function.
  if (!g_backend) {
    g_backend = open_desktop_global_shortcuts();
    // The fallback is stored like a real backend, so a display that opens later is not tried until
    // null is installed.
    if (!g_backend) g_backend = make_no_display_global_shortcuts();
  }
  return g_backend;
}

void install_global_shortcut_backend(std::shared_ptr<GlobalShortcutBackend> backend) {
  std::lock_guard lock(g_backend_mutex);
  // Callers that already hold the earlier backend keep it alive through their own pointer; only
  // later calls see the new one.
  g_backend = std::move(backend);
}

}  // namespace tova
