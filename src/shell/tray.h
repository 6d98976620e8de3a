// The tray: a status icon whose menu shows the main window, switches clipboard collection, keeping
// the main window on top and start at login, and quits through the quit guard. Built once by the
// setup step; two commands translate it (with the application menu) and set the start-at-login mark.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/app_menu.h"

namespace tova {

class CommandRegistry;
class NotificationCenter;

inline constexpr std::string_view kTrayShowId = "show";
inline constexpr std::string_view kTrayClipboardCollectionId = "clipboard_collection";
inline constexpr std::string_view kTrayTopmostId = "topmost";
inline constexpr std::string_view kTrayAutostartId = "autostart";
inline constexpr std::string_view kTrayQuitId = "quit";

// The tray's items, registered as a managed state object when the tray is built. Whoever changes an
// item looks it up and skips the change when it is absent (no tray).
class TrayMenuState {
 public:
  explicit TrayMenuState(TrayHost& host) : host_(host) {}

  // The ids of the five items, in the order topmost, show, autostart, clipboard_collection, quit.
  static const std::array<std::string_view, 5>& items();

  // Each fails for an id that is not one of the five items (nothing changes).
  Status<> set_text(std::string_view id, std::string_view text);
  Status<> set_checked(std::string_view id, bool checked);
  Result<bool> checked(std::string_view id) const;
  Status<> set_enabled(std::string_view id, bool enabled);
  // The icon's short sign (TrayHost::show_sign).
  Status<> show_sign(std::string_view text, std::chrono::milliseconds duration);

 private:
  TrayHost& host_;
};

// The text of an item in `language` ("show" → "tray_show", ...); an empty text for another id.
std::string tray_item_text(std::string_view language, std::string_view id);

// The embedded icon as a PNG file in `folder` (written when missing or different); its path.
Result<std::filesystem::path> write_tray_icon(const std::filesystem::path& folder);
// $XDG_CACHE_HOME/com.pelkaro.desktop/tray, or ~/.cache/... when the variable is unset or not
// absolute; none without a home folder.
std::optional<std::filesystem::path> default_tray_icon_folder();

// Builds the tray in `language`, registers TrayMenuState, and installs the menu handler. Fails with
// the first error of the icon or the tray host; a second build fails and leaves the first in place.
Status<> build_tray(ShellMenuServices& services, std::string_view language);

// The tray's menu handler (the menu's thread); unknown ids do nothing.
void handle_tray_event(ShellMenuServices& services, std::string_view id);

// Restores the main window once its page has loaded for the first time; before that, nothing.
// A failure goes to standard error as "Failed to restore the main window: " and the error.
void restore_main_window_if_ready(ShellMenuServices& services);

// The clipboard switch started from the tray (off the menu's thread): switches collection to
// `wanted`; on failure reports it, puts the mark back from the settings, restores the main window
// and emits "clipboard-collection-toggle-failed". The item is enabled again in every case.
void toggle_clipboard_collection_from_tray(ShellMenuServices& services, bool wanted);

// The clipboard collection switch the tray calls: stores `clipboard_collection_enabled`, applies
// it to the collector and tells the windows. Installed at start-up by the clipboard collection
// subsystem; until then every switch fails with clipboard_collection_unavailable_text().
using ClipboardCollectionToggle = std::function<Status<>(StateRegistry& states, bool wanted)>;
void set_clipboard_collection_toggle_hook(ClipboardCollectionToggle toggle);
std::string clipboard_collection_unavailable_text();

// The always-on-top mark of the tray, for the window command that keeps "main" on top: set when
// the tray exists, nothing otherwise.
void set_tray_topmost_check(StateRegistry& states, bool topmost);

// How long the tray says that a capture was kept.
inline constexpr std::chrono::seconds kCaptureKeptSignTime{10};

// The sign's text in `language`: "截图已保存到历史记录", "Screenshot saved to history" in English.
std::string_view capture_kept_sign_text(std::string_view language);

// After a capture kept while the main window stays hidden, where the desktop's notification did
// not reach the person: when no notification service answers `center` (none on the session bus, no
// answer in time), the tray's tooltip and its attention state say capture_kept_sign_text(`language`)
// for kCaptureKeptSignTime. True when the tray shows it; false
// when a service answered or there is no tray; the tray's failure otherwise.
Result<bool> sign_capture_kept_in_tray(StateRegistry& states, NotificationCenter& center, std::string_view language);

// Binds `update_tray_language`, `sync_tray_autostart` and `sign_capture_kept` (the sign above, in
// the language of the settings, from the blocking pool: the service may take its time).
void register_tray_commands(CommandRegistry& registry);

}  // namespace tova
