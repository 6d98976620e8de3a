/*
 * Holds the one copier the shortcut actions share, and names keys and recognises terminals for
 * them. install_selection_copier and selection_copier work on the same pointer under one mutex;
 * the desktop's own copier is made only when one is asked for and none is installed.
 */
#include "platform/selection_copy.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace tova {

namespace {

std::mutex g_copier_mutex;
std::shared_ptr<SelectionCopier> g_copier;  // guarded by g_copier_mutex

// Class and instance names of the common terminal emulators.
constexpr std::string_view kTerminalClasses[] = {
    "xterm",
    "uxterm",
    "urxvt",
    "rxvt",
    "urxvt-unicode",
    "eterm",
    "aterm",
    "st",
    "st-256color",
    "gnome-terminal",
    "gnome-terminal-server",
    "org.gnome.terminal",
    "org.gnome.console",
    "kgx",
    "org.gnome.ptyxis",
    "ptyxis",
    "konsole",
    "org.kde.konsole",
    "xfce4-terminal",
    "mate-terminal",
    "lxterminal",
    "qterminal",
    "terminator",
    "tilix",
    "com.gexperts.tilix",
    "guake",
    "tilda",
    "yakuake",
    "sakura",
    "terminology",
    "alacritty",
    "kitty",
    "foot",
    "footclient",
    "wezterm",
    "org.wezfurlong.wezterm",
    "cool-retro-term",
    "termite",
    "roxterm",
    "deepin-terminal",
    "io.elementary.terminal",
    "blackbox",
    "com.raggesilver.blackbox",
    "contour",
    "ghostty",
    "com.mitchellh.ghostty",
    "warp",
    "tabby",
    "hyper",
    "zutty",
    "x-terminal-emulator",
};

}  // namespace

std::string_view selection_key_name(SelectionKey key) {
  switch (key) {
    case SelectionKey::RightCommand:
      return "right command";
    case SelectionKey::Command:
      return "command";
    case SelectionKey::Shift:
      return "shift";
    case SelectionKey::RightShift:
      return "right shift";
    case SelectionKey::Option:
      return "option";
    case SelectionKey::RightOption:
      return "right option";
    case SelectionKey::Control:
      return "control";
    case SelectionKey::RightControl:
      return "right control";
    case SelectionKey::Function:
      return "function";
    case SelectionKey::C:
      return "c";
  }
  return "";
}

bool is_terminal_window_class(std::string_view window_class) {
  return std::any_of(std::begin(kTerminalClasses), std::end(kTerminalClasses), [&](std::string_view known) {
    // The sizes are compared first because std::equal is given no end for window_class. Whole
    // names must match, so "st" does not match "last".
    return known.size() == window_class.size() &&
           std::equal(known.begin(), known.end(), window_class.begin(), [](char a, char b) {
             // Only the window's letter is lowered, so the table's entries must be lower case:
             // "XTerm" finds "xterm". The cast is needed because tolower does not take negative
             // char values.
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

void install_selection_copier(std::shared_ptr<SelectionCopier> copier) {
  std::lock_guard lock(g_copier_mutex);
  g_copier = std::move(copier);
}

std::shared_ptr<SelectionCopier> selection_copier() {
  std::lock_guard lock(g_copier_mutex);
  // Made under the lock, so two first callers get the same copier. The returned pointer shares
  // ownership, so a caller's copier lives on when another is installed meanwhile.
  if (!g_copier) g_copier = make_system_selection_copier();
  return g_copier;
}

}  // namespace tova
