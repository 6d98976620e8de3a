/*
 * Builds the tray icon with its menu, carries out the clicks on it and keeps its marks and labels
 * in step with the application. build_tray writes the icon file, creates the tray with a callback
 * into handle_tray_event, and then puts a TrayMenuState into the state registry. Later changes,
 * from commands or from a finished clipboard switch, find the tray through that state and leave
 * the menu alone when there is none. The callback and the spawned tasks keep the address of the
 * ShellMenuServices, so that object must outlive them.
 */
#include "shell/tray.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "app_config/app_context.h"
#include "app_config/icon.h"
#include "app_services/ui_text.h"
#include "commands/command_registry.h"
#include "global_shortcuts/runtime_flags.h"
#include "commands/shell_utils.h"
#include "core/events.h"
#include "core/hook_slot.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "core/user_folders.h"
#include "platform/notification_center.h"
#include "platform/window_host.h"
#include "settings/settings.h"
#include "shell/window_control.h"

namespace tova {

namespace {

constexpr std::string_view kTrayIconFileName = "tovaline-tray.png";
// The largest icon file read back to compare with the embedded one.
constexpr std::size_t kMaxIconFileBytes = 16u << 20;

// The toggle is read at each switch, so it may be set after the tray has been built.
HookSlot<ClipboardCollectionToggle>& clipboard_toggle_slot() {
  static HookSlot<ClipboardCollectionToggle> toggle;
  return toggle;
}

ClipboardCollectionToggle clipboard_toggle() { return clipboard_toggle_slot().get(); }

// Null both without a registry and before build_tray has registered the state; callers treat the
// two alike.
std::shared_ptr<TrayMenuState> tray_state(const ShellMenuServices& services) {
  return services.states ? services.states->try_get<TrayMenuState>() : nullptr;
}

// `clipboard_collection_enabled` of the current settings; false when they cannot be read.
bool stored_clipboard_collection_enabled(const ShellMenuServices& services) {
  // A reader given by the services replaces the stored settings altogether: if it fails, the
  // answer is false and current_settings is not tried.
  if (services.clipboard_collection_enabled) {
    auto enabled = services.clipboard_collection_enabled();
    return enabled && *enabled;
  }
  auto settings = current_settings();
  return settings && settings->clipboard_collection_enabled;
}

Result<bool> start_at_login_enabled(const ShellMenuServices& services) {
  // Reported as an error, which both callers take as "off".
  if (!services.start_at_login.is_enabled) return err("start at login is not available");
  return services.start_at_login.is_enabled();
}

// Guards the methods of TrayMenuState, so an id outside items() is refused before it reaches the
// host.
bool is_tray_item(std::string_view id) {
  for (auto item : TrayMenuState::items())
    if (item == id) return true;
  return false;
}

}  // namespace

// --- TrayMenuState -------------------------------------------------------------------------------

const std::array<std::string_view, 5>& TrayMenuState::items() {
  // The list serves to recognise ids; the order of the menu is set in build_tray. A new item must
  // be added here too, or its label and mark cannot be changed later.
  static const std::array<std::string_view, 5> kItems = {kTrayTopmostId, kTrayShowId, kTrayAutostartId,
                                                         kTrayClipboardCollectionId, kTrayQuitId};
  return kItems;
}

Status<> TrayMenuState::set_text(std::string_view id, std::string_view text) {
  if (!is_tray_item(id)) return err(tray_item_not_found_text(id));
  return host_.set_item_label(id, text);
}

Status<> TrayMenuState::set_checked(std::string_view id, bool checked) {
  if (!is_tray_item(id)) return err(tray_item_not_found_text(id));
  return host_.set_item_checked(id, checked);
}

// Asks the host each time instead of keeping a copy, so the answer includes a mark that a click
// has just flipped.
Result<bool> TrayMenuState::checked(std::string_view id) const {
  if (!is_tray_item(id)) return err(tray_item_not_found_text(id));
  return host_.item_checked(id);
}

Status<> TrayMenuState::set_enabled(std::string_view id, bool enabled) {
  if (!is_tray_item(id)) return err(tray_item_not_found_text(id));
  return host_.set_item_enabled(id, enabled);
}

Status<> TrayMenuState::show_sign(std::string_view text, std::chrono::milliseconds duration) {
  return host_.show_sign(text, duration);
}

// --- texts and icon ------------------------------------------------------------------------------

std::string tray_item_text(std::string_view language, std::string_view id) {
  // An id without a key returns empty text and no lookup is made.
  std::string_view key;
  if (id == kTrayShowId)
    key = "tray_show";
  else if (id == kTrayQuitId)
    key = "tray_quit";
  else if (id == kTrayTopmostId)
    key = "tray_topmost";
  else if (id == kTrayAutostartId)
    key = "tray_autostart";
  else if (id == kTrayClipboardCollectionId)
    key = "tray_clipboard_collection";
  else
    return {};
  return std::string(lookup_ui_text(language, key));
}

std::optional<std::filesystem::path> default_tray_icon_folder() {
  const std::optional<std::filesystem::path> base = user_base_folder("XDG_CACHE_HOME", ".cache");
  if (!base) return std::nullopt;
  return *base / std::string(kApplicationIdentifier) / "tray";
}

Result<std::filesystem::path> write_tray_icon(const std::filesystem::path& folder) {
  auto png = application_icon_png();
  if (png.empty()) return err("failed to load tray icon");
  // Views the icon's bytes without copying them, so `png` must stay alive until the write is done.
  const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  const std::filesystem::path path = folder / std::string(kTrayIconFileName);
  // Written once: a file that already holds the icon is left alone.
  if (auto existing = read_file_bounded(path, kMaxIconFileBytes, /*regular_only=*/true);
      existing && *existing == bytes)
    return path;
  // Reached when the file is missing, cannot be read or holds other bytes, for instance an earlier
  // icon. The atomic write keeps a reader of the path from seeing half an icon.
  if (auto written = atomic_write_file(path, bytes, kTrayIconFileName); !written)
    return err(fmt::format("failed to write the tray icon {}: {}", lossy_utf8(path.string()), written.error()));
  return path;
}

// --- construction --------------------------------------------------------------------------------

Status<> build_tray(ShellMenuServices& services, std::string_view language) {
  if (!services.tray) return err("the tray is not available");
  auto check_item = [&](std::string_view id, bool checked) {
    TrayEntry e;
    e.kind = TrayEntryKind::CheckItem;
    e.id = std::string(id);
    e.label = tray_item_text(language, id);
    e.checked = checked;
    return e;
  };
  TrayEntry show;
  show.id = std::string(kTrayShowId);
  show.label = std::string(lookup_ui_text(language, "tray_show"));
  // Starts unticked without asking the window; set_tray_topmost_check can correct the mark
  // afterwards.
  TrayEntry topmost = check_item(kTrayTopmostId, false);
  auto autostart_enabled = start_at_login_enabled(services);
  TrayEntry autostart = check_item(kTrayAutostartId, autostart_enabled && *autostart_enabled);
  TrayEntry clipboard = check_item(kTrayClipboardCollectionId, stored_clipboard_collection_enabled(services));
  TrayEntry quit;
  quit.id = std::string(kTrayQuitId);
  quit.label = tray_item_text(language, kTrayQuitId);
  TrayEntry separator;
  separator.kind = TrayEntryKind::Separator;

  // A folder given by the services wins over the cache folder. With neither, the build fails here,
  // before a tray exists.
  std::filesystem::path folder = services.icon_folder;
  if (folder.empty()) {
    auto cache = default_tray_icon_folder();
    if (!cache) return err("failed to write the tray icon: no home folder");
    folder = *cache;
  }
  // The icon must be on disk before the tray is created, since the spec passes a file path and not
  // the image.
  TOVA_TRY(auto icon, write_tray_icon(folder));

  TraySpec spec;
  spec.id = "main";
  spec.title = std::string(kProductName);
  spec.icon_file = icon;
  // The entries are copied in, so one separator value serves twice. The menu reads: show, line,
  // clipboard collection, topmost, autostart, line, quit.
  spec.entries = {show, separator, clipboard, topmost, autostart, separator, quit};
  spec.secondary_item = std::string(kTrayShowId);
  // The callback keeps this address for as long as the tray can report clicks, well after
  // build_tray has returned.
  ShellMenuServices* target = &services;
  TOVA_TRY(auto created, services.tray->create_tray(spec, [target](const std::string& id) {
    handle_tray_event(*target, id);
  }));
  (void)created;
  // Registered only after the tray was created, so code that finds the state can count on a tray
  // behind it. A second build keeps the state that is already there.
  if (services.states && !services.states->has<TrayMenuState>())
    services.states->manage(std::make_shared<TrayMenuState>(*services.tray));
  return ok_status();
}

// --- events --------------------------------------------------------------------------------------

void restore_main_window_if_ready(ShellMenuServices& services) {
  // Until the ready flag is set, or when there are no flags at all, the request is dropped without
  // a message.
  auto flags = services.states ? services.states->try_get<RuntimeFlags>() : nullptr;
  if (!flags || !flags->main_window_ready.load()) return;
  // The services' own restore function comes first, then the window host; with neither, the "not
  // found" error is written to standard error.
  Status<> restored = services.restore_main_window ? services.restore_main_window()
                      : services.windows          ? restore_main_window(*services.windows)
                                                  : Status<>(err(std::string(kMainWindowNotFound)));
  if (!restored) std::fprintf(stderr, "Failed to restore the main window: %s\n", restored.error().c_str());
}

void handle_tray_event(ShellMenuServices& services, std::string_view id) {
  if (id == kTrayShowId) {
    restore_main_window_if_ready(services);
  } else if (id == kTrayQuitId) {
    if (services.request_quit) services.request_quit();
  } else if (id == kTrayTopmostId) {
    auto state = tray_state(services);
    if (!state) return;
    // The item has already flipped its own mark for this click.
    auto mark = state->checked(kTrayTopmostId);
    // A mark that cannot be read counts as unticked. The event is sent with this value even when
    // there is no main window or the window host refuses the change.
    const bool topmost = mark && *mark;
    if (services.windows && services.windows->has_window(kMainWindowLabel))
      (void)services.windows->set_keep_above(kMainWindowLabel, topmost);
    events().emit("topmost-changed", json::Value(topmost));
  } else if (id == kTrayAutostartId) {
    // The plug-in's state decides, not the item's mark.
    auto enabled = start_at_login_enabled(services);
    // With start at login on, `disable` runs and the page is told false; with it off, `enable`
    // runs and the page is told true. A state that cannot be read counts as off. The event goes
    // out only after the change succeeded.
    const bool was_enabled = enabled && *enabled;
    const auto& change = was_enabled ? services.start_at_login.disable : services.start_at_login.enable;
    if (!change) return;
    if (auto changed = change(); changed) events().emit("autostart-changed", json::Value(!was_enabled));
  } else if (id == kTrayClipboardCollectionId) {
    auto state = tray_state(services);
    if (!state) return;
    auto mark = state->checked(kTrayClipboardCollectionId);
    // As with topmost, the mark already shows what the user wants, so the switch is told the
    // target state and does not work it out from the settings.
    const bool wanted = mark && *mark;
    // Not to be chosen again while this switch runs.
    (void)state->set_enabled(kTrayClipboardCollectionId, false);
    ShellMenuServices* target = &services;
    auto task = [target, wanted] { toggle_clipboard_collection_from_tray(*target, wanted); };
    // Without a spawner the switch runs right here, and the click handler returns only when it is
    // done.
    if (services.spawn)
      services.spawn(std::move(task));
    else
      task();
  }
}

void toggle_clipboard_collection_from_tray(ShellMenuServices& services, bool wanted) {
  ClipboardCollectionToggle toggle = clipboard_toggle();
  // Starts as a failure, so a missing toggle or registry takes the same path as a switch that went
  // wrong.
  Status<> switched = err(clipboard_collection_unavailable_text());
  if (toggle && services.states) switched = toggle(*services.states, wanted);
  if (!switched) {
    std::fprintf(stderr, "clipboard collection toggle failed: %s\n", switched.error().c_str());
    // The click flipped the mark before the switch was tried, so after a failure it is set back to
    // what the settings hold. If they say off and the user ticked the item, the tick goes away
    // again.
    if (auto state = tray_state(services))
      (void)state->set_checked(kTrayClipboardCollectionId, stored_clipboard_collection_enabled(services));
    // The window is asked to come up before the event is sent, so that the page can show the
    // failure to the user.
    restore_main_window_if_ready(services);
    events().emit("clipboard-collection-toggle-failed", json::Value(nullptr));
  }
  // Runs after success and failure alike, and undoes the disabling in handle_tray_event; without
  // it the item could not be chosen again.
  if (auto state = tray_state(services)) (void)state->set_enabled(kTrayClipboardCollectionId, true);
}

void set_clipboard_collection_toggle_hook(ClipboardCollectionToggle toggle) {
  clipboard_toggle_slot().set(std::move(toggle));
}

std::string clipboard_collection_unavailable_text() { return "clipboard collection is not available"; }

// Changes the mark alone: the window is not touched and no "topmost-changed" event is sent from
// here. Without a tray it does nothing.
void set_tray_topmost_check(StateRegistry& states, bool topmost) {
  if (auto state = states.try_get<TrayMenuState>()) (void)state->set_checked(kTrayTopmostId, topmost);
}

// Any language that does not resolve to "en_US" gets the Chinese text.
std::string_view capture_kept_sign_text(std::string_view language) {
  // Kept here, beside the one sign that says it, out of the bundled table of the native texts.
  return resolve_ui_language(language) == "en_US" ? "Screenshot saved to history" : "截图已保存到历史记录";
}

// True means that the sign was shown. No tray, or a notification service that answers, gives
// false; a sign that the tray fails to show gives an error.
Result<bool> sign_capture_kept_in_tray(StateRegistry& states, NotificationCenter& center, std::string_view language) {
  auto state = states.try_get<TrayMenuState>();
  if (!state) return false;
  // A service that answers has shown the notification (or was told by the person not to).
  if (center.read_settings()) return false;
  TOVA_CHECK(state->show_sign(capture_kept_sign_text(language), kCaptureKeptSignTime));
  return true;
}

// --- commands ------------------------------------------------------------------------------------

void register_tray_commands(CommandRegistry& registry) {
  // Replies null even without a tray or when the mark cannot be set, so the caller does not learn
  // whether the item changed.
  registry.bind("sync_tray_autostart", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(bool checked, ctx.arg<bool>("checked"));
    if (auto state = ctx.states().try_get<TrayMenuState>()) (void)state->set_checked(kTrayAutostartId, checked);
    return json::Value(nullptr);
  });
  registry.bind("sign_capture_kept", [](CallContext& ctx) -> CommandResult {
    // The blocking job keeps this pointer beyond the handler's return, so the registry must
    // outlive the job.
    StateRegistry* states = &ctx.states();
    // A window on screen is sign enough.
    if (auto services = states->try_get<ShellMenuServices>(); services && services->windows) {
      // If the visibility cannot be read, the window counts as not on screen and the sign is still
      // considered.
      auto shown = services->windows->is_visible(kMainWindowLabel);
      if (shown && *shown) return json::Value(false);
    }
    // Asking the notification service may mean waiting for the session bus, so it is kept off the
    // calling thread.
    return ctx.run_blocking([states]() -> CommandResult {
      auto settings = current_settings();
      const std::string language = settings ? settings->language : default_settings().language;
      auto shown = sign_capture_kept_in_tray(*states, *notification_center(), language);
      if (!shown) return err(CommandError(std::move(shown).error()));
      return json::Value(*shown);
    });
  });
  registry.bind("update_tray_language", [](CallContext& ctx) -> CommandResult {
    // The language comes from the caller and not from the settings, so the texts do not depend on
    // the new choice having been saved.
    TOVA_TRY(std::string language, ctx.arg<std::string>("language"));
    if (auto state = ctx.states().try_get<TrayMenuState>()) {
      // The result of each label change is ignored, so one failing item stops neither the others
      // nor the menu below.
      static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
          {kTrayShowId, "tray_show"},
          {kTrayTopmostId, "tray_topmost"},
          {kTrayAutostartId, "tray_autostart"},
          {kTrayClipboardCollectionId, "tray_clipboard_collection"},
          {kTrayQuitId, "tray_quit"}};
      for (const auto& [id, key] : kTexts) (void)state->set_text(id, lookup_ui_text(language, key));
    }
    // The application menu follows the language; without the menu services there is nothing to
    // install it on.
    if (auto services = ctx.states().try_get<ShellMenuServices>()) {
      // A failed menu rebuild fails the whole command, although the tray labels have been dealt
      // with by then and are not set back.
      auto menu = rebuild_app_menu(*services, language);
      if (!menu) return err(std::move(menu).error());
    }
    return json::Value(nullptr);
  });
}

}  // namespace tova
