// Application identity on Linux: an application is a desktop entry. Its identifier is the entry's
// file name without ".desktop", its id "linux:" + the lower-case hex SHA-256 of that identifier,
// its name the entry's `Name`, its path the canonical entry file. Finding the application of a
// running process (through the launcher's environment, else the program it runs), of an
// identifier, and of a file the user picked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "records/history/source_application.h"

namespace tova {

inline constexpr std::string_view kApplicationPlatform = "linux";
inline constexpr std::string_view kInvalidApplicationPath = "SOURCE_APP_INVALID_PATH";

const json::Record<ApplicationInfo>& describe(json::Tag<ApplicationInfo>);

// The record of an identifier: id from the identifier's bytes exactly (no folding, no trimming).
ApplicationInfo make_application_info(std::string_view identifier, std::string name, std::string path);

// The keys of a desktop entry's [Desktop Entry] group that identify it (unlocalised values).
struct DesktopEntry {
  std::optional<std::string> type;
  std::optional<std::string> name;
  std::optional<std::string> exec;
  std::optional<std::string> try_exec;
};
// Reads the [Desktop Entry] group of a desktop file's text; none when the text has no such group.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text);

// The program an Exec (or TryExec) value runs: its first word, quotes and escapes removed; empty
// when there is none.
std::string exec_program(std::string_view exec);

// For the canonical path of a file: a regular file named "<stem>.desktop" (extension exactly
// lower case, non-empty stem), valid UTF-8, holding a [Desktop Entry] with Type=Application and
// a Name. Otherwise none.
std::optional<ApplicationInfo> application_info_from_entry_path(const std::filesystem::path& path);

// The user's pick, an absolute path: canonicalised through the file system, then as above;
// SOURCE_APP_INVALID_PATH on any refusal.
Result<ApplicationInfo> preview_application_at_path(std::string_view path);

// Where desktop entries are looked for, in precedence order: $XDG_DATA_HOME (default
// ~/.local/share) then each of $XDG_DATA_DIRS (default /usr/local/share:/usr/share), each with
// "applications" appended.
std::vector<std::filesystem::path> desktop_entry_dirs();

// The installed entry `<identifier>.desktop` in the first folder that has it, accepted only when
// it yields exactly the identifier's id.
std::optional<ApplicationInfo> application_info_for_identifier(std::string_view identifier);

// What the lookup of a running process reads about it; the real one reads /proc.
class ProcessInspector {
 public:
  virtual ~ProcessInspector() = default;
  // The process's environment block (NUL-separated "KEY=value"), or none when unreadable.
  virtual std::optional<std::string> environment(int pid) const = 0;
  // The canonical path of the program the process runs, or none.
  virtual std::optional<std::filesystem::path> executable(int pid) const = 0;
};
const ProcessInspector& proc_process_inspector();

// The application of a running process: the entry named by GIO_LAUNCHED_DESKTOP_FILE when
// GIO_LAUNCHED_DESKTOP_FILE_PID is this process, else the first entry whose TryExec or Exec
// program (a bare name looked up in PATH) is the process's executable, canonical paths compared.
// A process id below 1 gives none.
std::optional<ApplicationInfo> running_application_info(int pid);
std::optional<ApplicationInfo> running_application_info(int pid, const ProcessInspector& inspector,
                                                        const std::vector<std::filesystem::path>& entry_dirs,
                                                        std::string_view path_variable);

}  // namespace tova
