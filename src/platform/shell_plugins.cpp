/*
 * Answers the opener, dialog and autostart commands that arrive as plug-in calls.
 * register_shell_plugins binds a handler to each command key; a handler with arguments decodes
 * them through args_of, does the work and hands its answer to the reply callback. Opener and
 * autostart handlers reply before they return, while a dialog handler with valid arguments replies
 * when the dialog host calls back. Programs are started through a ProcessLauncher, so a
 * RecordingLauncher can take the system's place. Without a dialog host or an Autostart, those
 * commands are still registered and answer that they are not supported.
 */
#include "platform/shell_plugins.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "commands/command_dispatcher.h"
#include "core/fs_util.h"
#include "core/json_record.h"
#include "core/program_path.h"
#include "core/text_util.h"
#include "core/user_folders.h"
#include "platform/call_router.h"
#include "platform/plugins.h"
#include "platform/process_launch.h"

namespace tova {

namespace fs = std::filesystem;

// --- Launchers ----------------------------------------------------------------------------------

namespace {

class SystemLauncher : public ProcessLauncher {
 public:
  // Success means that the program was started, not that it did its work: launch returns without
  // waiting for the child to end.
  Status<> launch(const std::string& program, const std::vector<std::string>& args) override {
    // By convention the first element of argv is the program itself, so the caller's arguments
    // start at index 1.
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    auto spawned = spawn_program(program, argv, nullptr);
    // Without the system's opener nothing can be shown: said as what is missing.
    if (!spawned && spawned.error() == ENOENT && program == kOpenerProgram) return err(std::string(kSystemOpenerMissing));
    if (!spawned) return err(os_error_text(spawned.error()));
    const pid_t pid = *spawned;
    // The child's exit status is not observed; reaping it keeps it from lingering.
    std::thread([pid] {
      int status = 0;
      // Only an interrupted wait is repeated; another failure ends the thread, as there would be
      // nothing left to wait for.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return ok_status();
  }
};

}  // namespace

std::shared_ptr<ProcessLauncher> system_launcher() {
  // One launcher serves the whole program. It has no state, so callers on several threads can
  // share it, and the language makes the static's first construction happen once.
  static const auto launcher = std::make_shared<SystemLauncher>();
  return launcher;
}

Status<> RecordingLauncher::launch(const std::string& program, const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  // A set failure returns before the record is added, so launches() lists only the launches that
  // were reported as successful.
  if (failure_) return err(*failure_);
  launches_.push_back(LaunchRecord{program, args});
  return ok_status();
}

// The failure stays in force for later launches until this is called again; an empty optional
// makes them succeed.
void RecordingLauncher::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::vector<LaunchRecord> RecordingLauncher::launches() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller can walk it while other threads go on launching.
  return launches_;
}

// --- Opener -------------------------------------------------------------------------------------

Status<> open_url_with_opener(const CommandScope& scope, ProcessLauncher& launcher, std::string_view url,
                              const std::optional<std::string>& with) {
  // The scope check comes before any launch, so a refused URL starts nothing. It is also told
  // whether the caller named a program of its own.
  TOVA_CHECK(check_opener_url(scope, url, with.has_value()));
  // The named program takes the opener's place, and the URL is its single argument.
  if (with) return launcher.launch(*with, {std::string(url)});
  return launcher.launch(std::string(kOpenerProgram), {std::string(url)});
}

// Opens the folder around each item rather than the item. "/srv/a/x.txt" and "/srv/a/y.txt" open
// "/srv/a" once; an empty list opens nothing and succeeds.
Status<> reveal_items_in_folders(ProcessLauncher& launcher, const std::vector<std::string>& paths) {
  // Every path is checked before anything opens, so a bad list opens nothing.
  std::vector<std::string> folders;
  // The set only detects repeats; the vector keeps the folders in the order in which they first
  // appear.
  std::set<std::string> seen;
  for (const auto& path : paths) {
    if (path.empty() || path.front() != '/') return err(fmt::format("path must be absolute: {}", path));
    struct stat st {};
    // stat follows links, so a link that leads nowhere counts as not existing.
    if (::stat(path.c_str(), &st) != 0) return err(fmt::format("path does not exist: {}", path));
    // The folder that holds the item; the root is its own folder.
    fs::path p = fs::path(path).lexically_normal();
    // "/srv/a/" has no file name, and its parent_path is "/srv/a". This step removes the
    // separator, so the next one yields "/srv", the folder that holds the item, and not the item
    // itself.
    if (!p.has_filename() && p != p.root_path()) p = p.parent_path();  // a trailing separator
    fs::path folder = p == p.root_path() ? p : p.parent_path();
    std::string text = folder.string();
    if (seen.insert(text).second) folders.push_back(std::move(text));
  }
  // Folders open one by one, and the first failure ends the loop; those opened before it stay
  // open.
  for (const auto& folder : folders) TOVA_CHECK(launcher.launch(std::string(kOpenerProgram), {folder}));
  return ok_status();
}

bool is_opener_link(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

bool open_clicked_link(CallRouter& router, const std::string& label, const std::string& url,
                       std::optional<std::string> page_url) {
  // False leaves the click to the caller. True means that the link was handed to the router, not
  // that it opened.
  if (!is_opener_link(url)) return false;
  json::Object args;
  args.set("url", json::Value(url));
  Invocation invocation;
  // The click becomes the same command a page would send, so it takes the router's path with the
  // window's label and page URL instead of reaching the launcher directly.
  invocation.name = "plugin:opener|open_url";
  invocation.body = json::Value(std::move(args));
  invocation.caller.webview_label = label;
  // No page waits for this answer, so a failure is written to stderr and a success is dropped.
  invocation.reply = [](CommandResult result) {
    if (!result) std::fprintf(stderr, "opening a link failed: %s\n", result.error().text().c_str());
  };
  router.route(std::move(invocation), std::move(page_url));
  return true;
}

// --- Start at login -----------------------------------------------------------------------------

namespace {

// Characters that make an Exec argument need quotes.
bool is_reserved_in_exec(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<': case '~':
    case '|': case '&': case ';': case '$': case '*': case '?': case '#': case '(': case ')': case '`':
      return true;
    default:
      return false;
  }
}

// A desktop entry string value: backslash and the control characters that have escapes.
std::string escape_string_value(std::string_view text) {
  // Works on single characters and adds no quotes. A line break turns into the two characters \n,
  // so a value cannot spill into a new line of the entry.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Applies two layers in the reverse of the order a reader removes them: first the quoting of the
// Exec line, then the escapes of a string value. The argument a$b first becomes "a\$b" and then
// "a\\$b". Swapping the layers would leave the backslashes added by the quoting unescaped.
std::string desktop_exec_argument(std::string_view argument, bool always_quote) {
  // An empty argument must be written as a pair of quotes, or it would vanish between the spaces
  // of the command line.
  bool quote = always_quote || argument.empty();
  for (char c : argument) quote = quote || is_reserved_in_exec(c);
  std::string exec;
  if (quote) exec += '"';
  for (char c : argument) {
    // Doubled with or without quotes, and a percent sign alone does not call for them: 100%
    // becomes 100%%.
    if (c == '%') {
      exec += "%%";  // a literal percent sign, not a field code
      continue;
    }
    // Inside quotes only these four characters take a backslash; the other reserved ones are
    // covered by the quotes themselves.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    exec += c;
  }
  if (quote) exec += '"';
  return escape_string_value(exec);
}

// Checks all its inputs and returns either a complete entry or an error, never partial text. The
// program /opt/x/app with the argument --quiet gives the line Exec="/opt/x/app" --quiet.
Result<std::string> autostart_entry_text(std::string_view app_name, const fs::path& executable,
                                         const std::vector<std::string>& args) {
  const std::string& exe = executable.native();
  if (exe.empty() || exe.front() != '/')
    return err(fmt::format("the program's path is not absolute: {:?}", exe));
  // Desktop entries are UTF-8 text, but a Linux path may hold other bytes, so such a path is
  // refused rather than changed into one that names another file.
  if (!is_valid_utf8(exe)) return err(std::string("the program's path is not UTF-8 text"));
  if (!is_valid_utf8(app_name)) return err(std::string("the application name is not UTF-8 text"));
  std::string exec = desktop_exec_argument(exe, /*always_quote=*/true);
  for (const auto& a : args) {
    if (!is_valid_utf8(a)) return err(std::string("a launch argument is not UTF-8 text"));
    exec += ' ';
    exec += desktop_exec_argument(a, /*always_quote=*/false);
  }
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  // The name is plain text and not a command line, so it gets the string escapes but neither
  // quotes nor doubled percent signs.
  text += "Name=" + escape_string_value(app_name) + "\n";
  text += "Exec=" + exec + "\n";
  text += "Terminal=false\n";
  text += "StartupNotify=false\n";
  // autostart_entry_enabled reads this same key, and no Hidden key is written, so a fresh entry is
  // judged enabled.
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

std::optional<fs::path> default_autostart_folder() {
  // An unset, empty or relative XDG_CONFIG_HOME is ignored, and the .config folder under the home
  // folder is used instead.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return fs::path(config) / "autostart";
  auto home = user_home_folder();
  if (!home) return std::nullopt;
  return *home / ".config" / "autostart";
}

Autostart::Autostart(Options options) : options_(std::move(options)) {}

std::shared_ptr<Autostart> Autostart::for_this_program(std::string app_name) {
  Options o;
  o.app_name = std::move(app_name);
  std::error_code ec;
  // The kernel's link names the running program whatever argv[0] says. If it cannot be read,
  // executable stays empty: enable() then refuses, while is_enabled() and disable() do not need
  // it.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) o.executable = std::move(exe);
  o.folder = default_autostart_folder();
  return std::make_shared<Autostart>(std::move(o));
}

std::optional<fs::path> Autostart::entry_path() const {
  // No folder means no path, which the three operations each turn into the kNoAutostartFolder
  // error.
  if (!options_.folder) return std::nullopt;
  return *options_.folder / std::string(kAutostartFileName);
}

namespace {
constexpr std::string_view kNoAutostartFolder = "the autostart folder is unknown: the home folder cannot be determined";

// An entry is a few hundred bytes; a file far larger is not one this program would judge.
constexpr std::size_t kAutostartEntryBound = 1 << 20;

// Takes off spaces and tabs only; a carriage return is left, so the parser below removes it first.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// An entry counts as enabled unless one of two keys in its main group switches it off, so text
// with neither key is enabled. Unrecognised values switch nothing off: Hidden=yes leaves the entry
// enabled.
bool autostart_entry_enabled(std::string_view text) {
  bool in_entry_group = false;
  bool hidden = false;
  bool autostart_off = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a line break: find then gives npos, line takes all that is left, and
    // the empty view ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_blanks(line);
    // This also keeps line.front() below from being called on an empty line.
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // A group named twice is one group, as the session's own readers merge them.
      in_entry_group = line == "[Desktop Entry]";
      continue;
    }
    // Only the first equals sign splits the line, so a value may contain more of them.
    const std::size_t eq = line.find('=');
    if (!in_entry_group || eq == std::string_view::npos) continue;
    // Keys are case-sensitive and "Hidden[de]" is another key; a repeated key: the later wins.
    const std::string_view key = trim_blanks(line.substr(0, eq));
    const std::string_view value = trim_blanks(line.substr(eq + 1));
    // "1" and "0" are the old spellings of the two boolean words, still read by the session.
    if (key == "Hidden") hidden = value == "true" || value == "1";
    if (key == "X-GNOME-Autostart-enabled") autostart_off = value == "false" || value == "0";
  }
  return !hidden && !autostart_off;
}

// Answers false only where the entry is plainly absent or is not a regular file. Other failures,
// such as a denied read, come back as errors, so that an unknown state is not shown as switched
// off.
Result<bool> Autostart::is_enabled() const {
  auto path = entry_path();
  if (!path) return err(std::string(kNoAutostartFolder));
  std::lock_guard lock(mutex_);
  // Followed through links, as the session's autostart does; anything but a regular file (a
  // folder, a FIFO, a link to nothing) starts nothing.
  auto text = read_file_bounded(*path, kAutostartEntryBound, /*regular_only=*/true);
  if (text) return autostart_entry_enabled(*text);
  const FileReadError& e = text.error();
  if (e.kind == FileReadError::Kind::NotRegular) return false;
  // ENOTDIR means that a part of the path is not a folder, so no entry can exist there either.
  if (e.kind == FileReadError::Kind::Os && (e.os_code == ENOENT || e.os_code == ENOTDIR)) return false;
  // The path may hold bytes that are not UTF-8, so the error text gets a converted copy.
  const std::string shown = lossy_utf8(path->native());
  if (e.kind == FileReadError::Kind::TooLarge)
    return err(fmt::format("the autostart entry {} is larger than {} bytes", shown, kAutostartEntryBound));
  return err(fmt::format("cannot read the autostart entry {}: {}", shown, os_error_text(e.os_code)));
}

// Writes the whole entry anew, so an existing one that was switched off with Hidden=true becomes
// enabled, and enabling twice does no harm. The text is built before anything is written, so an
// unusable path or argument leaves the old entry alone.
Status<> Autostart::enable() {
  auto path = entry_path();
  if (!path) return err(std::string(kNoAutostartFolder));
  if (options_.executable.empty()) return err(std::string("the program's own path is unknown"));
  TOVA_TRY(auto text, autostart_entry_text(options_.app_name, options_.executable, options_.args));
  std::lock_guard lock(mutex_);
  AtomicWriteMode mode;
  mode.file_mode = 0644;  // read by the session's autostart, like any desktop entry
  return atomic_write_file(*path, text, kAutostartFileName, mode);
}

Status<> Autostart::disable() {
  auto path = entry_path();
  if (!path) return err(std::string(kNoAutostartFolder));
  std::lock_guard lock(mutex_);
  // An entry that is already gone counts as success, so disabling twice works. unlink removes a
  // link itself and not the file it leads to, although is_enabled() reads through links.
  if (::unlink(path->c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return ok_status();
  return err(os_error_text(errno));
}

// --- Plug-in arguments ----------------------------------------------------------------------------

// In the enumeration's own namespace, where the JSON reader looks for it.
static const json::Enum<MessageDialogKind>& describe(json::Tag<MessageDialogKind>) {
  // Built on first use and then shared. The strings are the words accepted in the JSON kind
  // argument.
  static const auto& e = json::describe_enum<MessageDialogKind>({{"info", MessageDialogKind::Info},
                                                                 {"warning", MessageDialogKind::Warning},
                                                                 {"error", MessageDialogKind::Error}});
  return e;
}

namespace {

struct OpenUrlArgs {
  std::string url;
  std::optional<std::string> with;
};

const json::Record<OpenUrlArgs>& describe(json::Tag<OpenUrlArgs>) {
  static const auto& r = json::describe_record<OpenUrlArgs>("OpenUrlArgs", [](auto& r) {
    r.field("url", &OpenUrlArgs::url).required();
    // Not required: without it the value stays empty and open_url_with_opener uses the system's
    // opener.
    r.field("with", &OpenUrlArgs::with);
  });
  return r;
}

struct RevealArgs {
  std::vector<std::string> paths;
};

const json::Record<RevealArgs>& describe(json::Tag<RevealArgs>) {
  static const auto& r = json::describe_record<RevealArgs>("RevealArgs", [](auto& r) {
    r.field("paths", &RevealArgs::paths).required();
  });
  return r;
}

// The buttons of a message dialog: what each shows, and what choosing it answers.
struct DialogButtons {
  // The order matters: the dialog host answers with an index into this list, and the label at that
  // index is the reply.
  std::vector<std::string> labels;
};

// Appends to out, which callers pass in empty. A failure halfway can leave some labels there, so
// out counts only on success.
Status<> read_text_list(const json::Value& v, std::size_t count, std::vector<std::string>& out) {
  if (!v.is_array() || v.as_array().size() != count)
    return err(fmt::format("expected a list of {} button labels", count));
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return err(std::string("expected a button label text"));
    out.push_back(e.as_string());
  }
  return ok_status();
}

// The `buttons` argument; null or absent is the one Ok button.
Status<> read_buttons(const json::Value& v, std::optional<DialogButtons>& out) {
  // With no set given here, the message handler falls back to okButtonLabel and then to "Ok".
  if (v.is_null()) {
    out.reset();
    return ok_status();
  }
  DialogButtons b;
  if (v.is_string()) {
    const std::string& s = v.as_string();
    // The named sets are spelled out as labels because the reply is the label itself: choosing the
    // second button of YesNo answers "No".
    if (s == "Ok") b.labels = {"Ok"};
    else if (s == "OkCancel") b.labels = {"Ok", "Cancel"};
    else if (s == "YesNo") b.labels = {"Yes", "No"};
    else if (s == "YesNoCancel") b.labels = {"Yes", "No", "Cancel"};
    else return err(fmt::format("unknown variant `{}`, expected one of `Ok`, `OkCancel`, `YesNo`, `YesNoCancel`", s));
    out = std::move(b);
    return ok_status();
  }
  // The custom sets are objects with exactly one key, as in {"OkCancelCustom": ["Save",
  // "Discard"]}, which yields those two labels. An object with no key or several falls through to
  // the error at the end.
  if (v.is_object() && v.as_object().size() == 1) {
    const auto& [key, value] = *v.as_object().begin();
    if (key == "OkCustom") {
      if (!value.is_string()) return err(std::string("expected a button label text"));
      b.labels = {value.as_string()};
    } else if (key == "OkCancelCustom") {
      TOVA_CHECK(read_text_list(value, 2, b.labels));
    } else if (key == "YesNoCancelCustom") {
      TOVA_CHECK(read_text_list(value, 3, b.labels));
    } else {
      return err(fmt::format("unknown variant `{}`, expected one of `OkCustom`, `OkCancelCustom`, `YesNoCancelCustom`", key));
    }
    // out is assigned only after the whole set was read, so a failure leaves it as it was.
    out = std::move(b);
    return ok_status();
  }
  return err(std::string("invalid type: expected a button set"));
}

struct MessageArgs {
  std::string message;
  std::optional<std::string> title;
  std::optional<MessageDialogKind> kind;
  std::optional<std::string> ok_button_label;
  std::optional<json::Value> buttons;  // read by read_buttons
};

const json::Record<MessageArgs>& describe(json::Tag<MessageArgs>) {
  static const auto& r = json::describe_record<MessageArgs>("MessageArgs", [](auto& r) {
    r.field("message", &MessageArgs::message).required();
    r.field("title", &MessageArgs::title);
    r.field("kind", &MessageArgs::kind);
    r.field("okButtonLabel", &MessageArgs::ok_button_label);
    r.field("buttons", &MessageArgs::buttons);
  });
  return r;
}

struct FilterArg {
  std::string name;
  std::vector<std::string> extensions;
};

const json::Record<FilterArg>& describe(json::Tag<FilterArg>) {
  static const auto& r = json::describe_record<FilterArg>("DialogFilter", [](auto& r) {
    r.field("name", &FilterArg::name).required();
    r.field("extensions", &FilterArg::extensions).required();
  });
  return r;
}

struct FileDialogOptions {
  std::optional<std::string> title;
  std::vector<FilterArg> filters;
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> default_path;
  // Optional rather than a plain bool because the two dialogs differ when it is absent: open takes
  // false, save takes true.
  std::optional<bool> can_create_directories;
};

const json::Record<FileDialogOptions>& describe(json::Tag<FileDialogOptions>) {
  static const auto& r = json::describe_record<FileDialogOptions>("DialogOptions", [](auto& r) {
    r.field("title", &FileDialogOptions::title);
    r.field("filters", &FileDialogOptions::filters);
    r.field("multiple", &FileDialogOptions::multiple);
    r.field("directory", &FileDialogOptions::directory);
    r.field("defaultPath", &FileDialogOptions::default_path);
    r.field("canCreateDirectories", &FileDialogOptions::can_create_directories);
  });
  return r;
}

struct FileDialogArgs {
  // A call may leave the options out; the handlers then use a default FileDialogOptions.
  std::optional<FileDialogOptions> options;
};

const json::Record<FileDialogArgs>& describe(json::Tag<FileDialogArgs>) {
  static const auto& r = json::describe_record<FileDialogArgs>("FileDialogArgs", [](auto& r) {
    r.field("options", &FileDialogArgs::options);
  });
  return r;
}

// Turns a call's body into T, or into an error that names the command. The body can also be raw
// bytes, so its kind is tested before std::get, which would throw on the wrong one.
template <typename T>
Result<T, CommandError> args_of(const PluginCall& call) {
  if (!std::holds_alternative<json::Value>(call.body))
    return err(CommandError(fmt::format("invalid args for command {}: expected a JSON object, not bytes", call.key)));
  auto r = json::decode<T>(std::get<json::Value>(call.body));
  if (!r) return err(CommandError(fmt::format("invalid args for command {}: {}", call.key, r.error())));
  return std::move(r).value();
}

// Commands with nothing to report answer JSON null on success.
CommandResult null_or_error(Status<> s) {
  if (!s) return err(CommandError(std::move(s).error()));
  return Reply(json::Value(nullptr));
}

std::vector<DialogFileFilter> filters_of(const std::vector<FilterArg>& in) {
  std::vector<DialogFileFilter> out;
  for (const auto& f : in) out.push_back(DialogFileFilter{f.name, f.extensions});
  return out;
}

using SyncBody = std::function<CommandResult(const PluginCall&)>;

// Wraps a body that has its result at once: it runs on the calling thread, and the reply is given
// before the handler returns. Work that must wait for the user needs a handler that keeps the
// reply, as the dialogs do.
PluginHandler sync_handler(SyncBody body) {
  return [body = std::move(body)](PluginCall call, PluginReply reply) { reply(body(call)); };
}

// Gives a known but unavailable command an answer that carries its key.
PluginHandler not_supported() {
  return [](PluginCall call, PluginReply reply) { reply(err(CommandError(plugin_not_supported_text(call.key)))); };
}

// The commands of the two plug-ins the pages never call.
constexpr std::string_view kUnsupportedKeys[] = {
    "plugin:clipboard-manager|clear",       "plugin:clipboard-manager|read_image",
    "plugin:clipboard-manager|read_text",   "plugin:clipboard-manager|write_html",
    "plugin:clipboard-manager|write_image", "plugin:clipboard-manager|write_text",
    "plugin:global-shortcut|is_registered", "plugin:global-shortcut|register",
    "plugin:global-shortcut|register_all",  "plugin:global-shortcut|unregister",
    "plugin:global-shortcut|unregister_all"};

void register_opener(CorePlugins& plugins, const ShellPluginServices& services) {
  // The handlers own the scope and launcher through shared pointers. They must not refer to
  // services, which belongs to register_shell_plugins and ends when that returns.
  auto scope = std::make_shared<const CommandScope>(services.opener_scope);
  auto launcher = services.launcher ? services.launcher : system_launcher();
  plugins.register_command("plugin:opener|open_url", sync_handler([scope, launcher](const PluginCall& call) -> CommandResult {
    auto a = args_of<OpenUrlArgs>(call);
    if (!a) return err(std::move(a).error());
    return null_or_error(open_url_with_opener(*scope, *launcher, a->url, a->with));
  }));
  plugins.register_command("plugin:opener|reveal_item_in_dir", sync_handler([launcher](const PluginCall& call) -> CommandResult {
    auto a = args_of<RevealArgs>(call);
    if (!a) return err(std::move(a).error());
    return null_or_error(reveal_items_in_folders(*launcher, a->paths));
  }));
}

void register_dialog(CorePlugins& plugins, const ShellPluginServices& services) {
  if (!services.dialogs) {
    // The keys stay registered without a host, so a call still gets an answer.
    for (const char* key : {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"})
      plugins.register_command(key, not_supported());
    return;
  }
  std::shared_ptr<DialogHost> host = services.dialogs;
  auto grants = std::make_shared<const DialogGrantHooks>(services.grants);

  plugins.register_command("plugin:dialog|message", [host](PluginCall call, PluginReply reply) {
    auto a = args_of<MessageArgs>(call);
    if (!a) return reply(err(std::move(a).error()));
    std::optional<DialogButtons> buttons;
    if (a->buttons) {
      // The buttons value is kept as raw JSON by the record and read here, so its errors need the
      // same "invalid args" prefix that args_of adds.
      if (auto read = read_buttons(*a->buttons, buttons); !read)
        return reply(err(CommandError(fmt::format("invalid args for command {}: {}", call.key, read.error()))));
    }
    MessageDialogRequest request;
    request.parent_label = call.window_label;
    request.title = a->title.value_or("");
    request.message = std::move(a->message);
    request.kind = a->kind.value_or(MessageDialogKind::Info);
    // A button set wins over okButtonLabel, which is used only when no set was given.
    if (buttons)
      request.buttons = std::move(buttons->labels);
    else
      request.buttons = {a->ok_button_label.value_or("Ok")};
    // Copied before the request is moved away, because the callback needs the labels after this
    // handler has returned.
    auto labels = request.buttons;
    host->show_message(std::move(request), [labels, reply](std::optional<std::size_t> choice) {
      // Closed without a choice, or an index the dialog never offered: the last button.
      const std::size_t at = choice && *choice < labels.size() ? *choice : labels.size() - 1;
      reply(Reply(json::Value(labels[at])));
    });
  });

  plugins.register_command("plugin:dialog|open", [host, grants](PluginCall call, PluginReply reply) {
    auto a = args_of<FileDialogArgs>(call);
    if (!a) return reply(err(std::move(a).error()));
    FileDialogOptions o = a->options.value_or(FileDialogOptions{});
    OpenDialogRequest request;
    request.parent_label = call.window_label;
    request.title = o.title.value_or("");
    request.filters = filters_of(o.filters);
    request.multiple = o.multiple;
    request.directory = o.directory;
    request.default_path = o.default_path;
    request.can_create_directories = o.can_create_directories.value_or(false);
    // The callback may run after o is gone, so it keeps its own copy of the flag.
    const bool multiple = o.multiple;
    host->show_open(std::move(request), [grants, multiple, reply](std::vector<std::string> picked) {
      // Nothing picked means that the dialog was cancelled, and the answer is null even when
      // several files were allowed.
      if (picked.empty()) return reply(Reply(json::Value(nullptr)));
      // Cut to one path before the grants, so a single choice never grants more than the path that
      // is returned.
      if (!multiple) picked.resize(1);
      // Access is granted before the reply, so a page can read the files as soon as it has their
      // paths.
      if (grants->grant_read)
        for (const auto& p : picked) grants->grant_read(p);
      // The flag decides the shape of the answer, not the number of paths: one file picked with
      // multiple set still comes back as a list of one.
      if (!multiple) return reply(Reply(json::Value(picked.front())));
      json::Array list;
      // The paths can be moved out here because the grants above have already used them.
      for (auto& p : picked) list.emplace_back(std::move(p));
      reply(Reply(json::Value(std::move(list))));
    });
  });

  plugins.register_command("plugin:dialog|save", [host, grants](PluginCall call, PluginReply reply) {
    auto a = args_of<FileDialogArgs>(call);
    if (!a) return reply(err(std::move(a).error()));
    FileDialogOptions o = a->options.value_or(FileDialogOptions{});
    SaveDialogRequest request;
    request.parent_label = call.window_label;
    request.title = o.title.value_or("");
    request.filters = filters_of(o.filters);
    request.default_path = o.default_path;
    request.can_create_directories = o.can_create_directories.value_or(true);
    host->show_save(std::move(request), [grants, reply](std::optional<std::string> chosen) {
      if (!chosen) return reply(Reply(json::Value(nullptr)));
      // The grant comes before the reply here too, so the page can write as soon as it learns the
      // path.
      if (grants->grant_write) grants->grant_write(*chosen);
      reply(Reply(json::Value(*chosen)));
    });
  });
}

void register_autostart(CorePlugins& plugins, const ShellPluginServices& services) {
  if (!services.autostart) {
    for (const char* key : {"plugin:autostart|is_enabled", "plugin:autostart|enable", "plugin:autostart|disable"})
      plugins.register_command(key, not_supported());
    return;
  }
  // The three handlers share one Autostart, so its mutex keeps their file operations from
  // overlapping.
  std::shared_ptr<Autostart> autostart = services.autostart;
  plugins.register_command("plugin:autostart|is_enabled", sync_handler([autostart](const PluginCall&) -> CommandResult {
    auto enabled = autostart->is_enabled();
    if (!enabled) return err(CommandError(std::move(enabled).error()));
    return Reply(json::Value(*enabled));
  }));
  plugins.register_command("plugin:autostart|enable", sync_handler([autostart](const PluginCall&) -> CommandResult {
    return null_or_error(autostart->enable());
  }));
  plugins.register_command("plugin:autostart|disable", sync_handler([autostart](const PluginCall&) -> CommandResult {
    return null_or_error(autostart->disable());
  }));
}

}  // namespace

// Takes the services by value, and the handlers keep copies or shared pointers of what they need,
// so the caller need not keep its own alive.
void register_shell_plugins(CorePlugins& plugins, ShellPluginServices services) {
  register_opener(plugins, services);
  register_dialog(plugins, services);
  register_autostart(plugins, services);
  for (std::string_view key : kUnsupportedKeys) plugins.register_command(std::string(key), not_supported());
}

}  // namespace tova
