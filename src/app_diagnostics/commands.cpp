// Commands of the application error log and the switches of both diagnostics logs.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "app_diagnostics/app_diagnostics.h"
#include "app_diagnostics/commands.h"
#include "app_diagnostics/files.h"
#include "commands/command_registry.h"
#include "core/fs_util.h"
#include "core/json_record.h"
#include "settings/settings.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

// Limits the reported copy only; the counter itself keeps counting. 2^53 - 1 is the top of the
// range in which a double holds every integer exactly.
std::uint64_t capped(const std::atomic<std::uint64_t>& v) { return std::min(v.load(), kMaxDiagnosticCounter); }

}  // namespace

const json::Record<AppDiagnosticsStatus>& describe(json::Tag<AppDiagnosticsStatus>) {
  using S = AppDiagnosticsStatus;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const auto& r = json::describe_record<S>("AppDiagnosticsStatus", [](auto& r) {
    r.field("enabled", &S::enabled);
    r.field("writerReady", &S::writer_ready);
    r.field("queuedEvents", &S::queued_events);
    r.field("droppedEvents", &S::dropped_events);
    r.field("suppressedEvents", &S::suppressed_events);
    r.field("ioFailures", &S::io_failures);
    r.field("retentionDays", &S::retention_days);
    r.field("maxBytes", &S::max_bytes);
  });
  return r;
}

const json::Record<AppDiagnosticEventsPage>& describe(json::Tag<AppDiagnosticEventsPage>) {
  using P = AppDiagnosticEventsPage;
  static const auto& r = json::describe_record<P>("AppDiagnosticEventsPage", [](auto& r) {
    r.field("events", &P::events);
    r.field("totalEvents", &P::total_events);
    r.field("malformedLines", &P::malformed_lines);
    r.field("status", &P::status);
  });
  return r;
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string> canonical_folder_of(int dir_fd, const std::string& as_written) {
  char buf[PATH_MAX + 1];
  const std::string proc = fmt::format("/proc/self/fd/{}", dir_fd);
  // readlink writes no terminating zero, so the string is built from the returned length. The
  // check for a leading slash refuses link texts that are not absolute paths.
  ssize_t n = readlink(proc.c_str(), buf, PATH_MAX);
  if (n > 0 && buf[0] == '/') return std::string(buf, static_cast<std::size_t>(n));
  // Without /proc: resolve the name and accept it only when it is the folder that is open.
  char* real = realpath(as_written.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  free(real);
  struct stat a{}, b{};
  // Device and inode together identify a folder. If the name now leads to another one, the two
  // differ and the answer is empty.
  if (fstat(dir_fd, &a) != 0 || stat(out.c_str(), &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
    return std::nullopt;
  return out;
}

// Compares whole path components, not characters: with outer /d/logs, /d/logs and /d/logs/x match,
// while /d/logs-old fails at the third component. The file system is not consulted, so links and
// ".." must be resolved by the caller beforehand.
bool is_same_or_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Each counter is loaded on its own, so a status taken while events arrive may mix slightly
// different moments.
AppDiagnosticsStatus app_diagnostics_status(AppDiagnostics& state) {
  auto& c = state.counters();
  AppDiagnosticsStatus s;
  s.enabled = c.enabled.load();
  s.writer_ready = c.writer_ready.load();
  s.queued_events = c.queued.load();
  s.dropped_events = capped(c.dropped);
  s.suppressed_events = capped(c.suppressed);
  s.io_failures = capped(c.io_failures);
  s.retention_days = c.retention_days.load();
  return s;
}

Result<AppDiagnosticEventsPage> get_app_diagnostics_events(AppDiagnostics& state, std::optional<std::uint64_t> limit) {
  // No limit gives 100, 0 gives 1, and 500 gives 200.
  const std::uint64_t effective = !limit ? 100 : *limit == 0 ? 1 : std::min<std::uint64_t>(*limit, 200);
  TOVA_TRY(auto read, fetch_app_diagnostic_events(state));
  AppDiagnosticEventsPage page;
  // Counts everything read, before the limit applies: with 350 stored events and a limit of 100,
  // the page holds 100 and the total says 350.
  page.total_events = read.events.size();
  page.malformed_lines = read.malformed_lines;
  // The events come oldest first, so walking backwards puts the newest first and drops the oldest
  // when the limit is reached. Moving them out is fine because the read result is local.
  for (auto it = read.events.rbegin(); it != read.events.rend() && page.events.size() < effective; ++it)
    page.events.push_back(std::move(*it));
  page.status = app_diagnostics_status(state);
  return page;
}

// Checks the destination completely before asking the writer for events, so a refused path costs
// no wait. On success the value is the number of exported events.
Result<json::Value> export_app_diagnostics(AppDiagnostics& state, const std::string& destination_path) {
  static constexpr const char* kInvalid = "app_diagnostics_destination_invalid";
  auto folder = state.log_folder();
  if (!folder) return err("app_diagnostics_unavailable");
  auto dest = diag::jsonl_export_destination(destination_path);
  if (!dest) return err(kInvalid);
  // The destination folder is opened once; every later step works relative to this handle, so a
  // folder swapped for a link after the checks cannot redirect the write.
  diag::FileHandle dir(open(dest->parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return err(kInvalid);
  auto canonical_parent = canonical_folder_of(dir.get(), dest->parent);
  if (!canonical_parent) return err(kInvalid);
  // The log folder is resolved as well, so that both sides of the comparison are free of links.
  // This fails when the folder does not exist.
  char* real_log = realpath(folder->c_str(), nullptr);
  if (!real_log) return err(kInvalid);
  const fs::path canonical_log(real_log);
  free(real_log);
  // Only this direction is refused: with logs in /d/logs, exporting to /d/logs/sub fails, but
  // exporting to /d is allowed.
  if (is_same_or_inside(*canonical_parent, canonical_log)) return err(kInvalid);
  const diag::DirRef at{dir.get()};
  // A folder, link, device, FIFO or socket the person picked stays as it is, and the refusal says
  // which it is.
  if (const int e = non_regular_target_error_at(dir.get(), dest->name.c_str())) return err(non_regular_target_code(e));
  struct stat st{};
  // A missing file is the normal case of a new export; any other lookup error refuses. An existing
  // file must also pass the log file opener; that handle only serves as a test and is not used for
  // writing.
  if (fstatat(dir.get(), dest->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return err(kInvalid);
  } else if (!diag::open_app_log_file_at(at, dest->name, diag::AppLogOpenMode::Read).ok()) {
    return err(kInvalid);
  }
  TOVA_TRY(auto read, fetch_app_diagnostic_events(state));
  std::string buffer;
  // One JSON object per line, the last one ended by a newline too. An empty log still writes an
  // empty file and returns 0; malformed lines are not exported or counted here.
  for (const auto& e : read.events) {
    json::encode_into(buffer, e);
    buffer += '\n';
  }
  if (!diag::write_private_file_atomically_at(at, dest->name, buffer).ok()) return err("app_diagnostics_io_failed");
  return json::Value(static_cast<std::uint64_t>(read.events.size()));
}

Status<> clear_app_diagnostics(AppDiagnostics& state) {
  TOVA_CHECK(clear_app_diagnostic_files(state));
  // Runs only after the files were cleared. Otherwise an error repeated after the clear could be
  // suppressed as a repeat of an event that is no longer stored.
  state.clear_repeat_suppression();
  return Unit{};
}

namespace {

// The common frame of the switches: under the settings write lock, read, change one key, save, and
// apply to the running log only after the save succeeded.
template <typename Change, typename Apply>
Status<> save_setting(Change change, Apply apply) {
  // Held until apply has run, so two concurrent switches reach the running log in the same order
  // as they were saved.
  std::lock_guard lock(settings_write_lock());
  TOVA_TRY(AppSettings settings, current_settings());
  change(settings);
  TOVA_CHECK(persist_settings(settings));
  apply();
  return Unit{};
}

}  // namespace

// Rethrowing is how the stored exception's type is reached. The pointer must hold an exception;
// types outside std::exception give the fixed text.
std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

Status<> set_app_diagnostics_enabled(AppDiagnostics& state, bool enabled) {
  // Taken before the settings lock, so the recorded duration includes any wait for it.
  const auto started = std::chrono::steady_clock::now();
  Status<> result = Unit{};
  try {
    result = save_setting([&](AppSettings& s) { s.app_diagnostics_enabled = enabled; },
                          [&] { state.set_enabled(enabled); });
  } catch (...) {
    // An exception becomes an ordinary error here, so it is recorded and returned the same way as
    // a failed save.
    result = err("diagnostics toggle task failed: " + exception_text(std::current_exception()));
  }
  if (!result.ok()) {
    AppDiagnosticInput input = classify_error_kind(AppDiagnosticOperation::SettingsSave, result.error());
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Negative values are raised to 0 before the unsigned cast; -5 would otherwise wrap to a huge
    // number and be recorded as seven days.
    input.duration_ms = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                                                kMaxDiagnosticDurationMs);
    record_app_diagnostic_event(input);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Success carries no data, so the command answers with an empty JSON value; an error text passes
// through unchanged.
CommandResult to_null(Status<> s) {
  if (!s.ok()) return err(std::move(s).error());
  return json::Value();
}

}  // namespace

void register_app_diagnostics_commands(CommandRegistry& registry) {
  registry.bind("record_app_diagnostic", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto input, ctx.arg<AppDiagnosticInput>("event"));
    TOVA_TRY(auto state, ctx.state<AppDiagnostics>("diagnostics"));
    // The source is fixed here, so the caller cannot present its event as a backend one.
    // Submitting never waits, hence no blocking pool; the answer tells whether the event was
    // queued.
    return json::Value(submit_app_diagnostic_event(*state, input, AppDiagnosticSource::Frontend, std::nullopt));
  });
  registry.bind("get_app_diagnostics_status", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto state, ctx.state<AppDiagnostics>("diagnostics"));
    return json::encode(app_diagnostics_status(*state));
  });
  // The asynchronous commands wait for the writer thread or the disk: on the blocking pool.
  registry.bind("get_app_diagnostics_events", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto limit, ctx.opt_arg<std::uint64_t>("limit"));
    TOVA_TRY(auto state, ctx.state<AppDiagnostics>("diagnostics"));
    return ctx.run_blocking([state, limit]() -> CommandResult {
      // Two layers of failure: an empty outer result means an exception escaped and was recorded,
      // while the inner result carries the ordinary error text.
      auto r = guard_panic([&]() -> Result<json::Value> {
        TOVA_TRY(auto page, get_app_diagnostics_events(*state, limit));
        return json::encode(page);
      });
      if (!r) return err("app_diagnostics_unavailable");
      return std::move(*r);
    });
  });
  registry.bind("export_app_diagnostics", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto destination, ctx.arg<std::string>("destinationPath"));
    TOVA_TRY(auto state, ctx.state<AppDiagnostics>("diagnostics"));
    return ctx.run_blocking([state, destination]() -> CommandResult {
      // The guard takes its location from this call, so a panic is recorded with this line and not
      // with the place of the throw.
      auto r = guard_panic([&] { return export_app_diagnostics(*state, destination); });
      if (!r) return err("app_diagnostics_unavailable");
      return std::move(*r);
    });
  });
  registry.bind("clear_app_diagnostics", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto state, ctx.state<AppDiagnostics>("diagnostics"));
    return ctx.run_blocking([state]() -> CommandResult {
      auto r = guard_panic([&] { return clear_app_diagnostics(*state); });
      if (!r) return err("app_diagnostics_unavailable");
      return to_null(std::move(*r));
    });
  });
  registry.bind("set_app_diagnostics_enabled", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(bool enabled, ctx.arg<bool>("enabled"));
    TOVA_TRY(auto state, ctx.state<AppDiagnostics>("diagnostics"));
    // No guard around this one: the function itself turns exceptions from saving into an error
    // result.
    return ctx.run_blocking([state, enabled]() -> CommandResult { return to_null(set_app_diagnostics_enabled(*state, enabled)); });
  });
}

}  // namespace tova
