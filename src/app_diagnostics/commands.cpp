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
#include "core/json.h"
#include "settings/settings.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

template <typename E, std::size_t N>
std::vector<std::string_view> all_words() {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < N; ++i) out.push_back(to_word(static_cast<E>(i)));
  return out;
}

template <typename E, std::size_t N>
Result<E> read_word(const json::Value& v, std::optional<E> (*parse)(std::string_view)) {
  if (!v.is_string()) return err(json::invalid_type(v, "variant identifier"));
  if (auto e = parse(v.as_string())) return *e;
  return err(json::unknown_variant(v.as_string(), all_words<E, N>()));
}

constexpr std::string_view kInputKeys[] = {"operation", "errorKind",   "durationMs",         "httpStatus",
                                           "osCode",    "ocrEngine",   "clientDroppedEvents"};

Status<> read_input_field(std::size_t index, const json::Value& v, AppDiagnosticInput& in) {
  switch (index) {
    case 0: {
      TOVA_TRY(in.operation, (read_word<AppDiagnosticOperation, kAppDiagnosticOperationCount>(
                                 v, parse_app_diagnostic_operation)));
      return Unit{};
    }
    case 1: {
      TOVA_TRY(in.error_kind, (read_word<AppDiagnosticErrorKind, kAppDiagnosticErrorKindCount>(
                                  v, parse_app_diagnostic_error_kind)));
      return Unit{};
    }
    default:
      break;
  }
  if (v.is_null()) return Unit{};
  switch (index) {
    case 2: {
      TOVA_TRY(in.duration_ms, json::read_u64(v));
      return Unit{};
    }
    case 3: {
      TOVA_TRY(in.http_status, json::read_u16(v));
      return Unit{};
    }
    case 4: {
      TOVA_TRY(in.os_code, json::read_i32(v));
      return Unit{};
    }
    case 5: {
      TOVA_TRY(in.ocr_engine, (read_word<AppDiagnosticOcrEngine, kAppDiagnosticOcrEngineCount>(
                                  v, parse_app_diagnostic_ocr_engine)));
      return Unit{};
    }
    case 6: {
      TOVA_TRY(in.client_dropped_events, json::read_u32(v));
      return Unit{};
    }
    default:
      return Unit{};
  }
}

std::uint64_t capped(const std::atomic<std::uint64_t>& v) { return std::min(v.load(), kMaxDiagnosticCounter); }

json::Value event_json(const AppDiagnosticEvent& e) {
  auto parsed = json::parse(serialize_app_diagnostic_event(e));
  return parsed.ok() ? std::move(parsed).value() : json::Value();
}

// The parent folder as written, its file name, and whether every lexical test passed.
}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<std::string> canonical_folder_of(int dir_fd, const std::string& as_written) {
  char buf[PATH_MAX + 1];
  const std::string proc = fmt::format("/proc/self/fd/{}", dir_fd);
  ssize_t n = readlink(proc.c_str(), buf, PATH_MAX);
  if (n > 0 && buf[0] == '/') return std::string(buf, static_cast<std::size_t>(n));
  // Without /proc: resolve the name and accept it only when it is the folder that is open.
  char* real = realpath(as_written.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  free(real);
  struct stat a{}, b{};
  if (fstat(dir_fd, &a) != 0 || stat(out.c_str(), &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
    return std::nullopt;
  return out;
}

bool is_same_or_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

Result<AppDiagnosticInput> decode_app_diagnostic_input(const json::Value& v) {
  AppDiagnosticInput in;
  if (v.is_object()) {
    bool have_operation = false, have_kind = false;
    for (const auto& [key, value] : v.as_object()) {
      std::size_t index = std::size(kInputKeys);
      for (std::size_t k = 0; k < std::size(kInputKeys); ++k)
        if (kInputKeys[k] == key) index = k;
      if (index == std::size(kInputKeys))
        return err(json::unknown_field(key, std::vector<std::string_view>(std::begin(kInputKeys), std::end(kInputKeys))));
      TOVA_CHECK(read_input_field(index, value, in));
      have_operation |= index == 0;
      have_kind |= index == 1;
    }
    if (!have_operation) return err(json::missing_field("operation"));
    if (!have_kind) return err(json::missing_field("errorKind"));
    return in;
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() < 2 || a.size() > std::size(kInputKeys))
      return err(json::invalid_length(a.size(), "struct AppDiagnosticInput with 7 elements"));
    for (std::size_t k = 0; k < a.size(); ++k) TOVA_CHECK(read_input_field(k, a[k], in));
    return in;
  }
  return err(json::invalid_type(v, "struct AppDiagnosticInput"));
}

json::Value app_diagnostics_status_json(AppDiagnostics& state) {
  auto& c = state.counters();
  json::Object o;
  o.append("enabled", json::Value(c.enabled.load()));
  o.append("writerReady", json::Value(c.writer_ready.load()));
  o.append("queuedEvents", json::Value(c.queued.load()));
  o.append("droppedEvents", json::Value(capped(c.dropped)));
  o.append("suppressedEvents", json::Value(capped(c.suppressed)));
  o.append("ioFailures", json::Value(capped(c.io_failures)));
  o.append("retentionDays", json::Value(c.retention_days.load()));
  o.append("maxBytes", json::Value(kAppLogMaxBytes));
  return json::Value(std::move(o));
}

Result<json::Value> get_app_diagnostics_events(AppDiagnostics& state, std::optional<std::uint64_t> limit) {
  const std::uint64_t effective = !limit ? 100 : *limit == 0 ? 1 : std::min<std::uint64_t>(*limit, 200);
  TOVA_TRY(auto read, fetch_app_diagnostic_events(state));
  const std::uint64_t total = read.events.size();
  json::Array events;
  for (auto it = read.events.rbegin(); it != read.events.rend() && events.size() < effective; ++it)
    events.push_back(event_json(*it));
  json::Object o;
  o.append("events", json::Value(std::move(events)));
  o.append("totalEvents", json::Value(total));
  o.append("malformedLines", json::Value(read.malformed_lines));
  o.append("status", app_diagnostics_status_json(state));
  return json::Value(std::move(o));
}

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
  char* real_log = realpath(folder->c_str(), nullptr);
  if (!real_log) return err(kInvalid);
  const fs::path canonical_log(real_log);
  free(real_log);
  if (is_same_or_inside(*canonical_parent, canonical_log)) return err(kInvalid);
  const diag::DirRef at{dir.get()};
  struct stat st{};
  if (fstatat(dir.get(), dest->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return err(kInvalid);
  } else if (!diag::open_app_log_file_at(at, dest->name, diag::AppLogOpenMode::Read).ok()) {
    return err(kInvalid);
  }
  TOVA_TRY(auto read, fetch_app_diagnostic_events(state));
  std::string buffer;
  for (const auto& e : read.events) {
    buffer += serialize_app_diagnostic_event(e);
    buffer += '\n';
  }
  if (!diag::write_private_file_atomically_at(at, dest->name, buffer).ok()) return err("app_diagnostics_io_failed");
  return json::Value(static_cast<std::uint64_t>(read.events.size()));
}

Status<> clear_app_diagnostics(AppDiagnostics& state) {
  TOVA_CHECK(clear_app_diagnostic_files(state));
  state.clear_repeat_suppression();
  return Unit{};
}

namespace {

// The common frame of the switches: under the settings write lock, read, change one key, save, and
// apply to the running log only after the save succeeded.
template <typename Change, typename Apply>
Status<> save_setting(Change change, Apply apply) {
  std::lock_guard lock(settings_write_lock());
  TOVA_TRY(AppSettings settings, current_settings());
  change(settings);
  TOVA_CHECK(persist_settings(settings));
  apply();
  return Unit{};
}

}  // namespace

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
  const auto started = std::chrono::steady_clock::now();
  Status<> result = Unit{};
  try {
    result = save_setting([&](AppSettings& s) { s.app_diagnostics_enabled = enabled; },
                          [&] { state.set_enabled(enabled); });
  } catch (...) {
    result = err("diagnostics toggle task failed: " + exception_text(std::current_exception()));
  }
  if (!result.ok()) {
    AppDiagnosticInput input = classify_error_kind(AppDiagnosticOperation::SettingsSave, result.error());
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    input.duration_ms = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                                                kMaxDiagnosticDurationMs);
    record_app_diagnostic_event(input);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------

namespace {

CommandResult to_null(Status<> s) {
  if (!s.ok()) return err(std::move(s).error());
  return json::Value();
}

}  // namespace

void register_app_diagnostics_commands(CommandRegistry& registry) {
  registry.bind("record_app_diagnostic", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const json::Value* raw, ctx.member("event", true));
    auto input = decode_app_diagnostic_input(*raw);
    if (!input.ok()) return err(ctx.invalid_args("event", input.error()));
    TOVA_TRY(auto state, ctx.state<AppDiagnostics>("diagnostics"));
    return json::Value(submit_app_diagnostic_event(*state, *input, AppDiagnosticSource::Frontend, std::nullopt));
  });
  registry.bind("get_app_diagnostics_status", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto state, ctx.state<AppDiagnostics>("diagnostics"));
    return app_diagnostics_status_json(*state);
  });
  registry.bind("get_app_diagnostics_events", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto limit, ctx.opt_arg<std::uint64_t>("limit"));
    TOVA_TRY(auto state, ctx.state<AppDiagnostics>("diagnostics"));
    auto r = guard_panic([&] { return get_app_diagnostics_events(*state, limit); });
    if (!r) return err("app_diagnostics_unavailable");
    return std::move(*r);
  });
  registry.bind("export_app_diagnostics", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto destination, ctx.arg<std::string>("destinationPath"));
    TOVA_TRY(auto state, ctx.state<AppDiagnostics>("diagnostics"));
    auto r = guard_panic([&] { return export_app_diagnostics(*state, destination); });
    if (!r) return err("app_diagnostics_unavailable");
    return std::move(*r);
  });
  registry.bind("clear_app_diagnostics", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto state, ctx.state<AppDiagnostics>("diagnostics"));
    auto r = guard_panic([&] { return clear_app_diagnostics(*state); });
    if (!r) return err("app_diagnostics_unavailable");
    return to_null(std::move(*r));
  });
  registry.bind("set_app_diagnostics_enabled", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(bool enabled, ctx.arg<bool>("enabled"));
    TOVA_TRY(auto state, ctx.state<AppDiagnostics>("diagnostics"));
    return to_null(set_app_diagnostics_enabled(*state, enabled));
  });
}

}  // namespace tova
