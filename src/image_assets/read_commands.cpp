/*
 * Reads image files for the UI and binds the commands that return them. A file is named either by
 * its asset key, where the store resolves the path under its read side, or by a path that has to
 * pass open_allowed_file. Each command takes its arguments first and does its file work inside
 * ctx.run_blocking, where run_task turns an escaping exception into an error result. The commands
 * that return image content also record their failures, with a start time taken before that work
 * is handed over.
 */
#include "image_assets/read_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "commands/command_registry.h"
#include "core/base64.h"
#include "core/fs_util.h"
#include "image_assets/commands.h"
#include "app_diagnostics/command_failure.h"
#include "image_assets/path_grants.h"
#include "storage/assets.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

std::string failed_to_read(std::string_view why) { return fmt::format("Failed to read image: {}", why); }

// Runs a blocking body; an exception escaping it becomes the command's task-failure text.
template <typename F>
auto run_task(std::string_view failure_format, F&& body) -> decltype(body()) {
  // The format arrives as a run-time string, so fmt cannot check it at compile time: it has to
  // hold a single {} for the reason. The body's own result, errors included, passes through
  // unchanged.
  try {
    return body();
  } catch (const std::exception& e) {
    return err(fmt::format(fmt::runtime(failure_format), e.what()));
  } catch (...) {
    return err(fmt::format(fmt::runtime(failure_format), "unknown failure"));
  }
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>> read_image_path(const StorageState* state, const fs::path& path) {
  using Out = std::optional<std::vector<std::uint8_t>>;
  using Kind = PathAccessError::Kind;
  auto file = open_allowed_file(state, path);
  if (!file) {
    const PathAccessError& e = file.error();
    switch (e.kind) {
      // Nothing at the path is a success without bytes, which leaves the answer to the caller:
      // read_image_file replies null, read_image_file_binary gives an error.
      case Kind::NotFound:
        return Out{};
      case Kind::Io:
        return err(failed_to_read(os_error_text(e.os_code)));
      case Kind::Storage:
        return err(failed_to_read(e.text));
      // This refusal goes out as it is, without the "Failed to read image" prefix the other errors
      // carry.
      case Kind::Relative:
        return err(e.text);
      case Kind::NotRegular:
        // A folder keeps the answer reading it would give; anything else that is not a regular
        // file is never read.
        if (e.is_directory) return err(failed_to_read(os_error_text(EISDIR)));
        return err(failed_to_read(kPathOutsideAllowedText));
      case Kind::Outside:
        break;
    }
    return err(failed_to_read(kPathOutsideAllowedText));
  }
  // The outer error is an errno, while an empty inner optional means the file is over the limit.
  // The limit itself still passes: 536,870,912 bytes are read, one more is refused. `file` owns
  // the descriptor, so it has to outlive this call.
  auto bytes = read_open_file(file->fd(), kMaxImageReadBytes);
  if (!bytes) return err(failed_to_read(os_error_text(bytes.error())));
  if (!*bytes) return err(failed_to_read(fmt::format("file is larger than {} bytes", kMaxImageReadBytes)));
  return Out{std::move(**bytes)};
}

Result<std::vector<std::uint8_t>> read_image_asset(const StorageState& state, std::int64_t asset_file_pk) {
  std::optional<fs::path> path;
  {
    // The read side is held only while the occurrence is verified; the file is read after it.
    auto guard = read_storage_state(state);
    if (!guard) return err(std::move(guard).error());
    auto resolved = resolve_asset_occurrence(**guard, asset_file_pk);
    if (!resolved) return err(resolved.error().display());
    path = std::move(*resolved);
  }
  if (!path) return err(fmt::format("Image asset not found: {}", asset_file_pk));
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return err(failed_to_read(os_error_text(errno)));
  // With the bound at the type's maximum, neither size test in read_open_file can be true, so the
  // inner optional is always filled. The unchecked `**bytes` below relies on that; a lower bound
  // here would need a test for nullopt first.
  auto bytes = read_open_file(fd, std::numeric_limits<std::uint64_t>::max());
  ::close(fd);
  if (!bytes) return err(failed_to_read(os_error_text(bytes.error())));
  return std::move(**bytes);
}

void register_image_read_commands(CommandRegistry& registry) {
  registry.bind("read_image_asset_binary", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto key, ctx.arg<std::int64_t>("assetFilePk"));
    const auto start = std::chrono::steady_clock::now();
    // An asset key means nothing without a store, so a missing state is an error here. It is
    // recorded on the spot because the blocking body is never reached.
    auto state = ctx.state<StorageState>("state");
    if (!state) {
      record_command_failure(AppDiagnosticOperation::FileRead, state.error(), start);
      return err(std::move(state).error());
    }
    return ctx.run_blocking([state = std::move(*state), key, start]() -> CommandResult {
      auto bytes = run_task("read image asset task failed: {}", [&] { return read_image_asset(*state, key); });
      if (!bytes) {
        record_command_failure(AppDiagnosticOperation::FileRead, bytes.error(), start);
        return err(std::move(bytes).error());
      }
      return Reply::bytes(std::move(*bytes));
    });
  });

  registry.bind("read_image_file_binary", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto path, ctx.arg<std::string>("path"));
    const auto start = std::chrono::steady_clock::now();
    // Null when there is no store, which is no error for the path readers: open_allowed_file then
    // accepts only files granted in this run.
    auto state = ctx.states().try_get<StorageState>();
    return ctx.run_blocking([state, path = std::move(path), start]() -> CommandResult {
      auto bytes = run_task("read image task failed: {}", [&]() -> Result<std::vector<std::uint8_t>> {
        TOVA_TRY(auto read, read_image_path(state.get(), path));
        if (!read) return err("Image file not found");
        return std::move(*read);
      });
      if (!bytes) {
        record_command_failure(AppDiagnosticOperation::FileRead, bytes.error(), start);
        return err(std::move(bytes).error());
      }
      return Reply::bytes(std::move(*bytes));
    });
  });

  registry.bind("read_image_file", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto path, ctx.arg<std::string>("path"));
    const auto start = std::chrono::steady_clock::now();
    auto state = ctx.states().try_get<StorageState>();
    return ctx.run_blocking([state, path = std::move(path), start]() -> CommandResult {
      auto text = run_task("read image task failed: {}", [&]() -> Result<json::Value> {
        TOVA_TRY(auto read, read_image_path(state.get(), path));
        if (!read) return json::Value(nullptr);
        // Base64 spends 4 characters on 3 bytes, so a file at the size limit becomes a string of
        // roughly 716 million characters.
        return json::Value(base64::encode(std::span<const std::uint8_t>(*read)));
      });
      if (!text) {
        record_command_failure(AppDiagnosticOperation::FileRead, text.error(), start);
        return err(std::move(text).error());
      }
      return std::move(*text);
    });
  });

  registry.bind("check_path_exists", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto path, ctx.arg<std::string>("path"));
    return ctx.run_blocking([path = std::move(path)]() -> CommandResult {
      return run_task("path check task failed: {}", [&]() -> CommandResult {
        // An empty path names nothing; any other relative one would be looked up in the working
        // directory.
        if (!path.empty()) TOVA_CHECK(require_absolute_path(path));
        // stat follows links, so a link whose target is gone counts as absent, and a folder counts
        // as present. Any failure of stat gives false rather than an error, and so does the empty
        // path.
        struct stat st {};
        return json::Value(::stat(path.c_str(), &st) == 0);
      });
    });
  });
}

}  // namespace tova
