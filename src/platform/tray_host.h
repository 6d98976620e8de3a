// The status (tray) icon with its menu, and keyboard accelerators on a window. The GTK module
// implements it with an indicator (GuiWindowHost); the in-memory twin (MemoryTrayHost) serves the
// runs without a display and the tests.
//
// Items are addressed by their id. A check item flips its own mark when the user chooses it, before
// the menu handler hears of it; a mark set by the program does not reach the handler. A disabled
// item cannot be chosen. Every operation may be called from any thread; handlers run on the thread
// that owns the windows.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tova {

enum class TrayEntryKind { Item, CheckItem, Separator };

struct TrayEntry {
  TrayEntryKind kind = TrayEntryKind::Item;
  std::string id;  // empty for a separator
  std::string label;
  bool checked = false;  // check items only
  bool enabled = true;
};

struct TraySpec {
  std::string id;                   // the indicator's identifier
  std::string title;                // what the desktop shows as the indicator's name
  std::filesystem::path icon_file;  // a PNG file the indicator shows
  std::vector<TrayEntry> entries;   // in menu order
  // The item that a secondary activation of the icon (a middle click) chooses; empty: none.
  std::string secondary_item;
};

// What the icon shows now: its tooltip (empty: none) and whether it is in its attention state.
struct TrayLook {
  std::string tooltip;
  bool attention = false;
  bool operator==(const TrayLook&) const = default;
};

// One accelerator of a window: "CmdOrCtrl+Q", "Ctrl+Shift+K", "Alt+F4" (modifiers CmdOrCtrl,
// CommandOrControl, Ctrl, Control, Shift, Alt; a letter, a digit or F1 to F12 as the key).
struct WindowAccelerator {
  std::string id;
  std::string accelerator;
};

// The parts of an accelerator text; "CmdOrCtrl" is the Control key on this platform.
struct AcceleratorKeys {
  bool control = false;
  bool shift = false;
  bool alt = false;
  std::string key;  // lower-case letter or digit, or "F1" ... "F12"
  bool operator==(const AcceleratorKeys&) const = default;
};
// Fails with "invalid accelerator: {text}".
Result<AcceleratorKeys> parse_accelerator(std::string_view text);
// GTK's form of an accelerator: "<Control>q", "<Control><Shift>k", "<Alt>F4".
std::string gtk_accelerator_name(const AcceleratorKeys& keys);

// The texts of the host's refusals, the same for every implementation.
std::string tray_not_created_text();
std::string tray_item_not_found_text(std::string_view id);

class TrayHost {
 public:
  virtual ~TrayHost() = default;

  // Builds the indicator and its menu once; a second call fails. `on_item` receives the id of each
  // chosen item.
  virtual Status<> create_tray(const TraySpec& spec, std::function<void(const std::string& id)> on_item) = 0;
  virtual bool has_tray() const = 0;
  virtual Status<> set_item_label(std::string_view id, std::string_view label) = 0;
  virtual Status<> set_item_checked(std::string_view id, bool checked) = 0;
  virtual Result<bool> item_checked(std::string_view id) const = 0;
  virtual Status<> set_item_enabled(std::string_view id, bool enabled) = 0;
  // Chooses the item as the user's click does (a check item flips first, then the handler hears).
  virtual Status<> choose_item(std::string_view id) = 0;

  // A short sign on the icon: for `duration` its tooltip says `text` and it shows its attention
  // state (the icon with a check mark), then both go back to the usual. A sign meanwhile replaces
  // the one showing, and its time starts anew. Fails without a tray.
  virtual Status<> show_sign(std::string_view text, std::chrono::milliseconds duration) = 0;
  virtual Result<TrayLook> look() const = 0;

  // Replaces the accelerators this host installed on the window before; `on_activate` receives the
  // id of the accelerator pressed. An accelerator text that does not parse fails the whole set and
  // leaves the earlier one in place.
  virtual Status<> install_accelerators(std::string_view window_label,
                                        const std::vector<WindowAccelerator>& accelerators,
                                        std::function<void(const std::string& id)> on_activate) = 0;
};

}  // namespace tova
