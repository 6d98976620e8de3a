#include "image_assets/file_writing.h"
#include "core/text_util.h"
#include "image_assets/path_grants.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_diagnostics/app_diagnostics.h"
#include "app_diagnostics/commands.h"
#include "commands/command_registry.h"
#include "core/fs_util.h"
#include "core/path_components.h"
#include "app_diagnostics/command_failure.h"
#include "storage/config_dir.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

Status<> write_file_atomically(const fs::path& path, std::span<const std::uint8_t> bytes,
                               std::optional<mode_t> mode) {
  // The root alone (or nothing) names no file inside a folder.
  if (path.empty() || path.relative_path().empty()) return err(std::string("目标文件缺少父目录"));
  AtomicWriteMode how;
  if (mode) {
    how.file_mode = *mode;
    how.keep_existing_mode = true;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return atomic_write_file(path, text, "asset", how);
}

Status<> write_chosen_file_atomically(const fs::path& path, std::span<const std::uint8_t> bytes) {
  if (path.empty() || path.relative_path().empty()) return err(std::string("目标文件缺少父目录"));
  AtomicWriteMode how;
  how.file_mode = kExportFileMode;
  how.keep_existing_mode = true;
  how.regular_target_only = true;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return atomic_write_file(path, text, "asset", how);
}

std::string strip_unsafe_filename_chars(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        break;
      default:
        kept += c;
    }
  }
  std::string out(trim_white_space(kept));
  if (out.empty()) return "file";
  return out;
}

namespace {

constexpr std::string_view kRefusedLocation = "write_file: refusing to write to this location";

std::string failed_to_write(int error_number) {
  return fmt::format("Failed to write file: {}", os_error_text(error_number));
}

// The folder with links resolved when it exists, else its normalised text.
fs::path canonical_or_lexical(const fs::path& p) {
  if (char* real = ::realpath(p.c_str(), nullptr)) {
    fs::path out(real);
    std::free(real);
    return out;
  }
  return p.lexically_normal();
}

bool export_path_same_or_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

bool has_hidden_component(const fs::path& p) {
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.size() > 1 && s[0] == '.' && s != "..") return true;
  }
  return false;
}

// The folders write_file keeps out of, with the data directory read under a shared hold of its own.
std::vector<fs::path> write_file_protected_folders(const std::shared_ptr<StorageState>& storage) {
  std::optional<fs::path> data_directory;
  if (storage) {
    if (auto guard = read_storage_state(*storage); guard.ok()) data_directory = (*guard)->data_directory();
  }
  return protected_folders(data_directory);
}

Status<> run_write_file(const std::string& path, const std::string& contents,
                        const std::shared_ptr<StorageState>& storage) {
  if (path.empty() || path[0] != '/') return err(std::string("write_file: path must be absolute"));

  // The component walk: empty and "." parts drop out, ".." is refused.
  std::vector<std::string> parts;
  for (const auto& c : split_path_components(path)) {
    if (c.kind == PathComponent::Kind::Parent) return err(std::string("write_file: path must not contain '..' segments"));
    if (c.kind == PathComponent::Kind::Normal) parts.emplace_back(c.text);
  }

  static const std::string kExtensionRefused = "write_file: only .json/.txt/.md exports are allowed";
  if (parts.empty()) return err(kExtensionRefused);
  const std::string& name = parts.back();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return err(kExtensionRefused);
  std::string extension = name.substr(dot + 1);
  if (extension.empty() || !is_valid_utf8(extension)) return err(kExtensionRefused);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (extension != "json" && extension != "txt" && extension != "md") return err(kExtensionRefused);

  // Exports go where the user keeps documents: never into hidden folders (dotfiles, other
  // programs' settings) or the program's own folders.
  fs::path given = "/";
  for (const auto& p : parts) given /= p;
  const auto roots = write_file_protected_folders(storage);
  if (has_hidden_component(given) || inside_any(given, roots)) return err(std::string(kRefusedLocation));

  // A name with a trailing separator names a folder, never a file to create.
  if (path.back() == '/' || path.ends_with("/.")) return err(non_regular_target_code(EISDIR));

  // The folder must already exist; judged again once its links are resolved.
  const fs::path parent = given.parent_path();
  char* real = ::realpath(parent.c_str(), nullptr);
  if (!real) return err(failed_to_write(errno));
  const fs::path canonical_parent(real);
  std::free(real);
  const fs::path target = canonical_parent / name;
  if (has_hidden_component(target) || inside_any(target, roots)) return err(std::string(kRefusedLocation));
  // A page writes only where the user chose in a save dialog in this run.
  if (!PathGrants::instance().is_save_target(target)) return err(std::string(kRefusedLocation));

  // A link as the file itself is never followed or replaced; an existing file we may not write
  // stays as it is, as it would under an in-place write. Nor is a folder, device, FIFO or socket
  // replaced. Each such refusal is a code the window words as what the target is.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (const int e = non_regular_target_error(target)) return err(non_regular_target_code(e));
    if (::access(target.c_str(), W_OK) != 0) return err(failed_to_write(errno));
  } else if (errno != ENOENT) {
    return err(failed_to_write(errno));
  }

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(contents.data());
  if (auto written = write_chosen_file_atomically(target, {bytes, contents.size()}); !written) {
    if (is_non_regular_target_code(written.error())) return err(std::move(written).error());
    return err(fmt::format("Failed to write file: {}", written.error()));
  }
  return ok_status();
}

}  // namespace

std::vector<fs::path> protected_folders(const std::optional<fs::path>& data_directory) {
  std::vector<fs::path> roots = {resolve_config_dir(), default_config_dir()};
  if (data_directory) roots.push_back(*data_directory);
  std::vector<fs::path> out;
  for (const auto& r : roots) {
    out.push_back(r.lexically_normal());
    out.push_back(canonical_or_lexical(r));
  }
  return out;
}

bool inside_any(const fs::path& target, const std::vector<fs::path>& roots) {
  for (const auto& r : roots)
    if (export_path_same_or_inside(target, r)) return true;
  return false;
}

void register_file_writing_commands(CommandRegistry& registry) {
  registry.bind("write_file", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto path, ctx.arg<std::string>("path"));
    TOVA_TRY(auto contents, ctx.arg<std::string>("contents"));
    auto storage = ctx.states().try_get<StorageState>();
    const auto start = std::chrono::steady_clock::now();
    return ctx.run_blocking([path = std::move(path), contents = std::move(contents), storage,
                             start]() -> CommandResult {
      Status<> result = ok_status();
      try {
        result = run_write_file(path, contents, storage);
      } catch (...) {
        report_boundary_panic(std::current_exception(), SourceLocation::current());
        result = err(fmt::format("write_file task failed: {}", exception_text(std::current_exception())));
      }
      if (!result) {
        record_command_failure(AppDiagnosticOperation::FileWrite, result.error(), start);
        return err(std::move(result).error());
      }
      return json::Value();
    });
  });
}

}  // namespace tova
