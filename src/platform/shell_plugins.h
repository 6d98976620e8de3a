// The feature plug-ins the application shell adds to the core ones, reached as "plugin:" keys
// through the access check and the call router:
//
//   plugin:opener|open_url            {url: text, with?: text}      → null
//   plugin:opener|reveal_item_in_dir  {paths: [text]}               → null
//   plugin:dialog|message   {message, title?, kind?: "info" | "warning" | "error", okButtonLabel?,
//                            buttons?: "Ok" | "OkCancel" | "YesNo" | "YesNoCancel"
//                                      | {OkCustom: text} | {OkCancelCustom: [ok, cancel]}
//                                      | {YesNoCancelCustom: [yes, no, cancel]}}
//                           → the chosen button: "Ok", "Cancel", "Yes", "No" or a custom label
//   plugin:dialog|open      {options?: {title?, filters?: [{name, extensions}], multiple?,
//                            directory?, defaultPath?, canCreateDirectories?}}
//                           → null (cancelled), a path, or a list of paths when `multiple`
//   plugin:dialog|save      {options?: {title?, filters?, defaultPath?, canCreateDirectories?}}
//                           → null (cancelled) or a path
//   plugin:autostart|is_enabled → boolean;  enable, disable → null
//   plugin:clipboard-manager|…, plugin:global-shortcut|…  → "{key} is not supported on this
//                           platform": the pages never call them; the native side owns the
//                           clipboard and the system-wide shortcuts.
//
// The opener opens a URL only when the opener's URL scope admits it ("Not allowed to open url "
// + the URL otherwise), with xdg-open found on PATH and the URL as its one argument, not waited
// for. Paths the user picks in a dialog are handed to the grant hooks: picks of the open dialog
// may be read, the save dialog's location may be written.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/access_table.h"
#include "core/result.h"
#include "platform/dialog_host.h"

namespace tova {

class CallRouter;
class CorePlugins;

// --- Starting other programs --------------------------------------------------------------------

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `program` (looked up on PATH when it names no folder) with `args` as its arguments,
  // with the inherited standard streams, and does not wait for it. An error text when it cannot
  // be started.
  virtual Status<> launch(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The real launcher: posix_spawnp, never a shell; the child is reaped when it ends.
std::shared_ptr<ProcessLauncher> system_launcher();

struct LaunchRecord {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const LaunchRecord&) const = default;
};

// The twin: records each launch instead of starting anything; fails every launch while a failure
// text is set.
class RecordingLauncher : public ProcessLauncher {
 public:
  Status<> launch(const std::string& program, const std::vector<std::string>& args) override;
  void fail_with(std::optional<std::string> text);
  std::vector<LaunchRecord> launches() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<LaunchRecord> launches_;
};

// --- Opener -------------------------------------------------------------------------------------

inline constexpr std::string_view kOpenerProgram = "xdg-open";

// Opens `url` when `scope` admits it (`with` names an application to open it with; none leaves
// the choice to the system), else fails with "Not allowed to open url " + url.
Status<> open_url_with_opener(const CommandScope& scope, ProcessLauncher& launcher, std::string_view url,
                              const std::optional<std::string>& with);

// Shows each path in its folder: the folder holding it is opened, once per folder, in the order of
// the paths. Every path must be absolute and exist, else nothing is opened.
Status<> reveal_items_in_folders(ProcessLauncher& launcher, const std::vector<std::string>& paths);

// Whether a clicked link goes to the opener rather than into a new window of the program: its
// scheme is http, https, mailto or tel.
bool is_opener_link(std::string_view url);

// A left click on a link that targets a new window, or is made with Control or Shift held, in the
// web view `label`: a link of an opener scheme is handed to "plugin:opener|open_url" through the
// router, under the same access check and URL scope as a page's own call. `page_url` is the
// calling page's address (none: the application's own page). False when the link is not one for
// the opener; the GUI keeps such a navigation refused either way. A refusal or failure of the
// opener is written to standard error.
bool open_clicked_link(CallRouter& router, const std::string& label, const std::string& url,
                       std::optional<std::string> page_url = std::nullopt);

// --- Start at login -----------------------------------------------------------------------------

inline constexpr std::string_view kAutostartFileName = "com.pelkaro.desktop.desktop";
inline constexpr std::string_view kStartupArgument = "--startup";

// One argument of a desktop entry's Exec line: quoted when `always_quote` or when it holds a
// reserved character, with ", `, $ and \ escaped inside the quotes and % written %%, then escaped
// as a desktop entry string value (\ → \\, line break → \n, tab → \t, carriage return → \r).
std::string desktop_exec_argument(std::string_view argument, bool always_quote);

// The autostart entry: an application entry named `app_name` whose Exec is the quoted absolute
// `executable` followed by `args`. Fails for a relative path or a text that is not UTF-8.
Result<std::string> autostart_entry_text(std::string_view app_name, const std::filesystem::path& executable,
                                         const std::vector<std::string>& args);

// Whether a desktop entry's text leaves its program starting at login: its [Desktop Entry] group
// holds neither Hidden=true nor X-GNOME-Autostart-enabled=false. Read as desktop entries are:
// "key=value" lines with blanks allowed around the key and the value, lines starting with '#'
// and blank lines skipped, LF or CRLF line ends, keys case-sensitive ("Hidden[de]" is another
// key), the later of a repeated key wins, other groups and lines of no known form passed over.
// The values are boolean words: "true" or its old spelling "1", "false" or "0"; any other value
// leaves the key unset.
bool autostart_entry_enabled(std::string_view text);

// $XDG_CONFIG_HOME/autostart (when set and absolute), else ~/.config/autostart; none without a
// home folder.
std::optional<std::filesystem::path> default_autostart_folder();

// Start at login through an XDG autostart entry. Safe to use from several threads (the plug-in
// and the tray).
class Autostart {
 public:
  struct Options {
    std::string app_name;
    std::filesystem::path executable;              // absolute; empty when unknown
    std::vector<std::string> args{std::string(kStartupArgument)};
    std::optional<std::filesystem::path> folder;   // none when unknown
  };
  explicit Autostart(Options options);

  // This program, named `app_name`, started from its own executable with "--startup", in the
  // default autostart folder.
  static std::shared_ptr<Autostart> for_this_program(std::string app_name);

  // Whether the session will start the program: the entry, followed through links, is a regular
  // file that autostart_entry_enabled accepts. Nothing there, a dangling link, a folder or
  // anything else in its place: false. An entry that cannot be read (or is over 1 MiB): the
  // error, with the entry's path.
  Result<bool> is_enabled() const;
  // Writes the entry (replacing an earlier one) atomically.
  Status<> enable();
  // Removes the entry; an absent entry is already disabled.
  Status<> disable();

  std::optional<std::filesystem::path> entry_path() const;

 private:
  Options options_;
  mutable std::mutex mutex_;
};

// --- Registration -------------------------------------------------------------------------------

// Where the paths a user picks in a dialog go (the shell installs them; unset hooks grant nothing).
struct DialogGrantHooks {
  std::function<void(const std::string& path)> grant_read;   // every pick of the open dialog
  std::function<void(const std::string& path)> grant_write;  // the location chosen in the save dialog
};

struct ShellPluginServices {
  CommandScope opener_scope;                  // the access table's global scope of "opener"
  std::shared_ptr<ProcessLauncher> launcher;  // none: system_launcher()
  std::shared_ptr<DialogHost> dialogs;        // none: the dialog commands are not supported in this run
  DialogGrantHooks grants;
  std::shared_ptr<Autostart> autostart;       // none: the autostart commands are not supported
};

// Adds the handlers of the opener, dialog, autostart, clipboard-manager and global-shortcut
// commands. Call before calls arrive.
void register_shell_plugins(CorePlugins& plugins, ShellPluginServices services);

}  // namespace tova
