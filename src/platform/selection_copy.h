// What the clipboard shortcut actions need of the desktop to copy the user's selection in the
// application in front: the state of the keys that must be up before a copy keystroke, whether the
// program may send key events at all, the process in front, the copy request itself and the waits
// between checks. The X11 implementation (linux/x11/x11_selection_copy.cpp) asks the X server;
// MemorySelectionCopier (memory_selection_copy.h) plays the desktop for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tova {

// The keys that must all be up before the copy keystroke, in the order they are checked. On X11:
// Command is Super, Option is Alt; Function has no X key and always reads up.
enum class SelectionKey {
  RightCommand,
  Command,
  Shift,
  RightShift,
  Option,
  RightOption,
  Control,
  RightControl,
  Function,
  C,
};
inline constexpr SelectionKey kSelectionKeysInOrder[] = {
    SelectionKey::RightCommand, SelectionKey::Command,     SelectionKey::Shift,
    SelectionKey::RightShift,   SelectionKey::Option,      SelectionKey::RightOption,
    SelectionKey::Control,      SelectionKey::RightControl, SelectionKey::Function,
    SelectionKey::C,
};
std::string_view selection_key_name(SelectionKey key);

// What a copy request did.
enum class CopyRequestStatus {
  // The copy keystroke went to the target's focused window.
  KeystrokeSent,
  // The target is a terminal, which takes the copy keystroke as an interrupt: no key was sent and
  // `primary_text` holds the text of its selection (the PRIMARY selection), none when nothing is
  // selected. The caller puts that text on the clipboard itself.
  TerminalSelection,
  // The active window is not the target's, or the keyboard focus is not inside it.
  FocusChanged,
  // The key events could not be made or sent.
  Unavailable,
};

struct CopyRequest {
  CopyRequestStatus status = CopyRequestStatus::Unavailable;
  std::optional<std::string> primary_text;
};

class SelectionCopier {
 public:
  virtual ~SelectionCopier() = default;

  // Whether the program may send key events to other applications.
  virtual bool may_post_events() = 0;
  // Whether the key is held down now.
  virtual bool is_key_down(SelectionKey key) = 0;
  // The process id of the application in front; 0 when there is none.
  virtual std::uint64_t frontmost_process() = 0;
  // Checks, immediately before acting, that the active window belongs to `target` and holds the
  // keyboard focus, then sends the copy keystroke (press and release) to it; a terminal gets no
  // keystroke, its selected text is read instead.
  virtual CopyRequest request_copy(std::uint64_t target) = 0;
  // One wait between two checks of keys or clipboard.
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

// Installs the copier the shortcut actions use (tests install a twin; null goes back to the
// desktop's own, created on next use).
void install_selection_copier(std::shared_ptr<SelectionCopier> copier);
// The installed copier, or the desktop's own.
std::shared_ptr<SelectionCopier> selection_copier();

// The copier of the desktop this program runs on (X11); the display is opened on first use.
std::shared_ptr<SelectionCopier> make_system_selection_copier();

// Window classes (WM_CLASS, either part, ASCII case ignored) of terminal emulators: they read
// Control+C as an interrupt, so the copy takes their PRIMARY selection instead.
bool is_terminal_window_class(std::string_view window_class);

}  // namespace tova
