#include "clipboard_collection/source_apps/application_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "storage/assets_fs.h"
#include "core/crypto.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

// Desktop entries are a few kilobytes; a larger file picked by the user is not read into memory.
constexpr std::uintmax_t kMaxDesktopEntryBytes = 1024 * 1024;

std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxDesktopEntryBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The string escapes of desktop entry values: \s \n \t \r \\.
std::string unescape_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out.push_back(v[i]);
      continue;
    }
    const char c = v[++i];
    switch (c) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default:
        out.push_back('\\');
        out.push_back(c);
    }
  }
  return out;
}

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  return fallback;
}

std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// A program named by an Exec value, as a canonical path: absolute as given, a bare name through
// PATH (the first executable regular file); a relative path with a slash names nothing.
std::optional<fs::path> resolve_program(const std::string& program, std::string_view path_variable) {
  if (program.empty()) return std::nullopt;
  if (program.front() == '/') return canonical_or_none(program);
  if (program.find('/') != std::string::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= path_variable.size()) {
    const std::size_t end = std::min(path_variable.find(':', start), path_variable.size());
    const std::string_view dir = path_variable.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      const fs::path candidate = fs::path(std::string(dir)) / program;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
        return canonical_or_none(candidate);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> env_value(std::string_view block, std::string_view key) {
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\0', start);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view entry = block.substr(start, end - start);
    if (entry.size() > key.size() && entry.substr(0, key.size()) == key && entry[key.size()] == '=')
      return std::string(entry.substr(key.size() + 1));
    start = end + 1;
  }
  return std::nullopt;
}

class ProcInspector final : public ProcessInspector {
 public:
  std::optional<std::string> environment(int pid) const override {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return bytes;
  }
  std::optional<fs::path> executable(int pid) const override {
    return canonical_or_none("/proc/" + std::to_string(pid) + "/exe");
  }
};

}  // namespace

const json::Record<ApplicationInfo>& describe(json::Tag<ApplicationInfo>) {
  static const auto& r = json::describe_record<ApplicationInfo>("ApplicationInfo", [](auto& r) {
    r.field("id", &ApplicationInfo::id).required();
    r.field("name", &ApplicationInfo::name).required();
    r.field("path", &ApplicationInfo::path).required();
    r.field("platform", &ApplicationInfo::platform).required();
  });
  return r;
}

ApplicationInfo make_application_info(std::string_view identifier, std::string name, std::string path) {
  return ApplicationInfo{std::string(kApplicationPlatform) + ":" + sha256_hex_of(identifier),
                         std::move(name), std::move(path), std::string(kApplicationPlatform)};
}

std::optional<DesktopEntry> parse_desktop_entry(std::string_view text) {
  bool in_group = false;
  bool found = false;
  DesktopEntry entry;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Only the first group named [Desktop Entry] counts; any later group ends it.
      if (found) break;
      in_group = line == "[Desktop Entry]";
      found = in_group;
      continue;
    }
    if (!in_group) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string value = unescape_value(trim(line.substr(eq + 1)));
    std::optional<std::string>* slot = nullptr;
    if (key == "Type") slot = &entry.type;
    else if (key == "Name") slot = &entry.name;
    else if (key == "Exec") slot = &entry.exec;
    else if (key == "TryExec") slot = &entry.try_exec;
    // The first value of a key stays.
    if (slot && !*slot) *slot = value;
  }
  if (!found) return std::nullopt;
  return entry;
}

std::string exec_program(std::string_view exec) {
  std::size_t i = 0;
  while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
  std::string out;
  if (i < exec.size() && exec[i] == '"') {
    for (++i; i < exec.size(); ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) {
        out.push_back(exec[++i]);
      } else if (exec[i] == '"') {
        return out;
      } else {
        out.push_back(exec[i]);
      }
    }
    return {};  // an unterminated quote names no program
  }
  for (; i < exec.size() && exec[i] != ' ' && exec[i] != '\t'; ++i) out.push_back(exec[i]);
  return out;
}

std::optional<ApplicationInfo> application_info_from_entry_path(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const std::string file_name = path.filename().native();
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0 || file_name.substr(dot + 1) != "desktop") return std::nullopt;
  if (!is_valid_utf8(path.native())) return std::nullopt;
  const std::string identifier = file_name.substr(0, dot);
  const auto text = read_small_file(path);
  if (!text) return std::nullopt;
  const auto entry = parse_desktop_entry(*text);
  if (!entry || entry->type != "Application" || !entry->name || entry->name->empty()) return std::nullopt;
  return make_application_info(identifier, lossy_utf8(*entry->name), path.native());
}

Result<ApplicationInfo> preview_application_at_path(std::string_view path) {
  const auto refuse = [] { return Result<ApplicationInfo>(err(std::string(kInvalidApplicationPath))); };
  // A path that is not absolute would name an entry in the working directory, not the one picked.
  if (!require_absolute_path(path) || path.find('\0') != std::string_view::npos) return refuse();
  const auto canonical = canonical_or_none(fs::path(std::string(path)));
  if (!canonical) return refuse();
  auto info = application_info_from_entry_path(*canonical);
  if (!info) return refuse();
  return std::move(*info);
}

std::vector<fs::path> desktop_entry_dirs() {
  std::vector<fs::path> dirs;
  const char* home = std::getenv("HOME");
  std::string data_home = env_or("XDG_DATA_HOME", "");
  if (data_home.empty() && home && *home) data_home = std::string(home) + "/.local/share";
  // Relative entries in the XDG variables are invalid and ignored.
  if (!data_home.empty() && data_home.front() == '/') dirs.push_back(fs::path(data_home) / "applications");
  const std::string data_dirs = env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  std::size_t start = 0;
  while (start <= data_dirs.size()) {
    const std::size_t end = std::min(data_dirs.find(':', start), data_dirs.size());
    const std::string dir = data_dirs.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') dirs.push_back(fs::path(dir) / "applications");
    start = end + 1;
  }
  return dirs;
}

std::optional<ApplicationInfo> application_info_for_identifier(std::string_view identifier) {
  if (identifier.empty() || identifier.find('/') != std::string_view::npos ||
      identifier.find('\0') != std::string_view::npos || identifier == "." || identifier == "..")
    return std::nullopt;
  const std::string expected = make_application_info(identifier, "", "").id;
  for (const auto& dir : desktop_entry_dirs()) {
    const fs::path candidate = dir / (std::string(identifier) + ".desktop");
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    // The first folder holding the name decides, as the desktop does.
    const auto canonical = canonical_or_none(candidate);
    if (!canonical) return std::nullopt;
    auto info = application_info_from_entry_path(*canonical);
    if (!info || info->id != expected) return std::nullopt;
    return info;
  }
  return std::nullopt;
}

const ProcessInspector& proc_process_inspector() {
  static const ProcInspector inspector;
  return inspector;
}

std::optional<ApplicationInfo> running_application_info(int pid) {
  return running_application_info(pid, proc_process_inspector(), desktop_entry_dirs(), env_or("PATH", ""));
}

std::optional<ApplicationInfo> running_application_info(int pid, const ProcessInspector& inspector,
                                                        const std::vector<fs::path>& entry_dirs,
                                                        std::string_view path_variable) {
  if (pid < 1) return std::nullopt;
  if (const auto environment = inspector.environment(pid)) {
    const auto file = env_value(*environment, "GIO_LAUNCHED_DESKTOP_FILE");
    const auto launched_pid = env_value(*environment, "GIO_LAUNCHED_DESKTOP_FILE_PID");
    if (file && launched_pid && *launched_pid == std::to_string(pid) && !file->empty() && file->front() == '/') {
      if (const auto canonical = canonical_or_none(*file)) {
        if (auto info = application_info_from_entry_path(*canonical)) return info;
      }
    }
  }
  const auto exe = inspector.executable(pid);
  if (!exe) return std::nullopt;
  std::set<std::string> seen;  // an identifier in an earlier folder hides later ones
  for (const auto& dir : entry_dirs) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto& p = it->path();
      if (p.extension() == ".desktop") files.push_back(p);
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      if (!seen.insert(file.filename().native()).second) continue;
      const auto text = read_small_file(file);
      if (!text) continue;
      const auto entry = parse_desktop_entry(*text);
      if (!entry || entry->type != "Application") continue;
      bool matches = false;
      for (const auto* value : {&entry->try_exec, &entry->exec}) {
        if (!*value) continue;
        const auto program = resolve_program(exec_program(**value), path_variable);
        if (program && *program == *exe) matches = true;
      }
      if (!matches) continue;
      const auto canonical = canonical_or_none(file);
      if (!canonical) continue;
      if (auto info = application_info_from_entry_path(*canonical)) return info;
    }
  }
  return std::nullopt;
}

}  // namespace tova
