/*
 * Keeps the state of clipboard collection: the configuration in force, the published status, the
 * pasteboard baseline and a per-day count of saves stored in a file. A settings change is
 * persisted first, then applied to the ClipboardCollector, which gets a new configuration,
 * baseline and generation before its worker is woken. Status changes go through one publishing
 * function, which merges in the daily count and emits an event when the result differs. A retry
 * queues a StatusWaiter, wakes the worker and blocks until the waiter is answered, closed or timed
 * out. The collector guards each group of fields with its own mutex.
 */
#include "clipboard_collection/collector.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "core/events.h"
#include "core/fs_util.h"
#include "core/hook_slot.h"
#include "image_assets/file_writing.h"
#include "settings/settings.h"
#include "storage/config_dir.h"

namespace tova {

namespace {

// Built on first use, so the slot is ready no matter which caller gets here first.
HookSlot<CollectorHooks>& hooks_slot() {
  static HookSlot<CollectorHooks> slot;
  return slot;
}

// A counter file is a few dozen bytes; anything past this is not one.
constexpr std::size_t kMaxDailyFileBytes = 1 << 16;

}  // namespace

// Turns epoch milliseconds into a day in the machine's local time zone, so the count rolls over at
// local midnight rather than UTC. For tm_year 124, tm_mon 2 and tm_mday 9 the text is
// "2024-03-09".
std::string collection_local_day(std::int64_t now_ms) {
  const time_t seconds = static_cast<time_t>(now_ms / 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return text;
}

namespace {

// Loads the counter file: a fresh counter when it is missing, none when it cannot be used.
std::optional<DailyTotal> load_daily_total(const std::filesystem::path& path) {
  auto text = read_file_bounded(path, kMaxDailyFileBytes, true);
  if (!text) {
    // A missing file is the normal first run and counts as zero saves. Any other read error gives
    // none, so the caller does not mistake an existing but unreadable file for an empty counter.
    if (text.error().kind == FileReadError::Kind::Os && text.error().os_code == ENOENT) return DailyTotal{};
    return std::nullopt;
  }
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  auto total = json::decode<DailyTotal>(*parsed);
  if (!total) return std::nullopt;
  return std::move(total).value();
}

// Replaces the file as a whole, so a reader does not meet a half-written counter. False means the
// total exists in memory but not on disk.
bool write_daily_total(const std::filesystem::path& path, const DailyTotal& total) {
  const std::string text = json::to_pretty(json::encode(total));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return write_file_atomically(path, {bytes, text.size()}, kExportFileMode).ok();
}

}  // namespace

// The field names are what the front end receives in the status event and the command replies, so
// they must not change on their own. errorCode and lastSavedAt may be absent.
const json::Record<ClipboardCollectionStatus>& describe(json::Tag<ClipboardCollectionStatus>) {
  using R = ClipboardCollectionStatus;
  static const auto& r = json::describe_record<R>("ClipboardCollectionStatus", [](auto& r) {
    r.field("enabled", &R::enabled).required();
    r.field("state", &R::state).required();
    r.field("errorCode", &R::error_code);
    r.field("savedCount", &R::saved_count).required();
    r.field("countAvailable", &R::count_available).required();
    r.field("lastSavedAt", &R::last_saved_at);
  });
  return r;
}

json::Value serialize_clipboard_collection_status(const ClipboardCollectionStatus& status) {
  return json::encode(status);
}

// The layout of the counter file on disk. Renaming a field makes existing files fail to decode,
// and load_daily_total then reports them as unusable.
const json::Record<DailyTotal>& describe(json::Tag<DailyTotal>) {
  static const auto& r = json::describe_record<DailyTotal>("DailyTotal", [](auto& r) {
    r.field("day", &DailyTotal::day).required();
    r.field("count", &DailyTotal::count).required();
    r.field("last_saved_at", &DailyTotal::last_saved_at);
    r.positional(true);
  });
  return r;
}

// ---------------------------------------------------------------------------------------------

void StatusWaiter::answer(const ClipboardCollectionStatus& status) {
  {
    std::lock_guard lock(mutex_);
    // The first answer wins, and an answer after close() is dropped, so the result a waiting
    // thread sees cannot change under it.
    if (status_ || closed_) return;
    status_ = status;
  }
  cv_.notify_all();
}

void StatusWaiter::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Three outcomes: a status; none with timed_out false, meaning closed without an answer; none with
// timed_out true. A status that arrived before close() is still returned.
std::optional<ClipboardCollectionStatus> StatusWaiter::wait(std::chrono::milliseconds timeout, bool& timed_out) {
  std::unique_lock lock(mutex_);
  timed_out = !cv_.wait_for(lock, timeout, [this] { return status_.has_value() || closed_; });
  return status_;
}

// Marks the waiter as no longer listened to. The collector drops it from its list when the next
// waiter is added.
void StatusWaiter::give_up() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
}

bool StatusWaiter::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

ClipboardCollector::ClipboardCollector(ClipboardCollectionStatus initial) : status_(std::move(initial)) {}

// Returns false when no worker is attached, so a caller about to block for an answer knows that
// none will come. The counter keeps a wake that arrives while the worker is busy: the next
// wait_for_wake returns at once.
bool ClipboardCollector::wake() {
  {
    std::lock_guard lock(wake_mutex_);
    if (!worker_attached_) return false;
    ++pending_wakes_;
  }
  wake_cv_.notify_all();
  return true;
}

void ClipboardCollector::attach_worker() {
  std::lock_guard lock(wake_mutex_);
  worker_attached_ = true;
}

void ClipboardCollector::detach_worker() {
  {
    std::lock_guard lock(wake_mutex_);
    worker_attached_ = false;
  }
  detached_cv_.notify_all();
}

// True as soon as no worker is attached, including when there was none to begin with; false when
// the worker is still attached after the time-out.
bool ClipboardCollector::wait_for_worker_end(std::chrono::milliseconds timeout) {
  std::unique_lock lock(wake_mutex_);
  return detached_cv_.wait_for(lock, timeout, [this] { return !worker_attached_; });
}

bool ClipboardCollector::wait_for_wake(std::chrono::milliseconds timeout) {
  std::unique_lock lock(wake_mutex_);
  if (!wake_cv_.wait_for(lock, timeout, [this] { return pending_wakes_ > 0; })) return false;
  // Wakes are merged: three calls to wake() before this point lead to one pass, not three.
  pending_wakes_ = 0;
  return true;
}

CollectionConfig ClipboardCollector::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

// Compares and stores under one lock. The false result for an equal configuration lets the caller
// skip the new baseline and generation.
bool ClipboardCollector::replace_config(const CollectionConfig& config) {
  std::lock_guard lock(config_mutex_);
  if (config_ == config) return false;
  config_ = config;
  return true;
}

ClipboardCollectionStatus ClipboardCollector::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// The result tells the publisher whether to emit an event, so publishing the same status twice
// sends one event.
bool ClipboardCollector::set_status(const ClipboardCollectionStatus& status) {
  std::lock_guard lock(status_mutex_);
  if (status_ == status) return false;
  status_ = status;
  return true;
}

std::optional<std::int64_t> ClipboardCollector::baseline() const {
  std::lock_guard lock(baseline_mutex_);
  return baseline_;
}

void ClipboardCollector::set_baseline(std::optional<std::int64_t> baseline) {
  std::lock_guard lock(baseline_mutex_);
  baseline_ = baseline;
}

void ClipboardCollector::add_waiter(std::shared_ptr<StatusWaiter> waiter) {
  std::lock_guard lock(waiter_mutex_);
  std::erase_if(waiters_, [](const auto& w) { return w->abandoned(); });
  waiters_.push_back(std::move(waiter));
}

// Empties the list in one step, so each waiter is handed out once and one added afterwards waits
// for the next round.
std::vector<std::shared_ptr<StatusWaiter>> ClipboardCollector::take_waiters() {
  std::lock_guard lock(waiter_mutex_);
  return std::exchange(waiters_, {});
}

// ---------------------------------------------------------------------------------------------

std::pair<std::string, std::optional<std::string>> configured_collection_state(bool enabled, bool text, bool images,
                                                                               bool files) {
  // Being switched off takes precedence: disabled with no content type chosen is "off", not
  // "blocked".
  if (!enabled) return {"off", std::nullopt};
  if (text || images || files) return {"watching", std::nullopt};
  return {"blocked", std::string("no_types")};
}

void publish_clipboard_collection_status(StateRegistry& states, std::string_view state,
                                         const std::optional<std::string>& error_code, std::uint64_t saved_increment) {
  auto collector = states.try_get<ClipboardCollector>();
  if (!collector) return;
  const bool enabled = collector->config().enabled;

  bool count_available = false;
  DailyTotal counted;
  {
    std::lock_guard lock(collector->daily_mutex);
    auto& cache = collector->daily;
    const std::filesystem::path path = resolve_config_dir() / std::string(kDailyCounterFileName);
    const std::int64_t now = clock().now_ms();
    const std::string today = collection_local_day(now);
    bool usable = true;
    // Same folder as last time, so memory is used instead of the disk. NotLoaded records that the
    // load failed; the block below is then skipped and the count is reported as unavailable.
    if (cache.path && *cache.path == path) {
      usable = cache.state != ClipboardCollector::DailyCache::State::NotLoaded;
    } else {
      auto loaded = load_daily_total(path);
      cache.path = path;
      cache.count_ok = loaded.has_value();
      // An unreadable file is neither retried nor overwritten while the folder stays the same.
      if (loaded) {
        cache.total = std::move(*loaded);
        cache.state = cache.total.last_saved_at ? ClipboardCollector::DailyCache::State::WithLastSave
                                                : ClipboardCollector::DailyCache::State::Fresh;
      } else {
        cache.total = {};
        cache.state = ClipboardCollector::DailyCache::State::NotLoaded;
      }
      usable = loaded.has_value();
    }
    if (usable) {
      // A new day starts from zero in memory. The file keeps the old day until the next save
      // writes it, and a restart before then resets it here again.
      if (cache.total.day != today) {
        cache.total.day = today;
        cache.total.count = 0;
        cache.total.last_saved_at.reset();
        cache.state = ClipboardCollector::DailyCache::State::Fresh;
      }
      if (saved_increment > 0) {
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        // Adds without wrapping. With a count of max - 2 and an increment of 5, max - 5 is below
        // the count, so the total stays at max.
        cache.total.count = cache.total.count > max - saved_increment ? max : cache.total.count + saved_increment;
        cache.total.last_saved_at = now;
        cache.state = ClipboardCollector::DailyCache::State::WithLastSave;
        // A failed write keeps the increment in memory for the next successful save.
        cache.count_ok = write_daily_total(path, cache.total);
      }
      count_available = cache.count_ok;
      counted = cache.total;
    }
  }

  // Starts from the current status so the last known count survives when the new one is
  // unavailable. If 7 was published and the write of 8 fails, the status still says 7 with
  // countAvailable false; the next successful save publishes 9.
  ClipboardCollectionStatus next = collector->status();
  next.enabled = enabled;
  next.state = std::string(state);
  next.error_code = error_code;
  next.count_available = count_available;
  if (count_available) {
    next.saved_count = counted.count;
    next.last_saved_at = counted.last_saved_at;
  }
  if (collector->set_status(next)) events().emit("clipboard-collection-status", serialize_clipboard_collection_status(next));
}

void set_collector_hooks(CollectorHooks hooks) { hooks_slot().set(std::move(hooks)); }

CollectorHooks collector_hooks_in_force() { return hooks_slot().get(); }

void apply_clipboard_collection_enabled(StateRegistry& states, const AppSettings& settings) {
  const CollectorHooks hooks = hooks_slot().get();
  std::unique_lock<std::mutex> content_lock;
  // Held until this function returns, so content writes that take the same lock cannot run between
  // the new configuration, the baseline and the generation.
  if (hooks.lock_content_writes) content_lock = hooks.lock_content_writes();
  auto collector = states.try_get<ClipboardCollector>();
  if (!collector) return;
  // Set before the comparison below, so the mark is refreshed even when the configuration is
  // unchanged.
  if (hooks.set_tray_mark) hooks.set_tray_mark(settings.clipboard_collection_enabled);
  const auto [state, code] =
      configured_collection_state(settings.clipboard_collection_enabled, settings.clipboard_collection_text,
                                  settings.clipboard_collection_images, settings.clipboard_collection_files);
  CollectionConfig config;
  config.enabled = settings.clipboard_collection_enabled;
  config.text = settings.clipboard_collection_text;
  config.images = settings.clipboard_collection_images;
  config.files = settings.clipboard_collection_files;
  // Must come before publishing, which reads the enabled flag back from the collector's
  // configuration.
  if (!collector->replace_config(config)) return;
  // What is on the pasteboard now counts as handled.
  std::optional<std::int64_t> baseline;
  if (hooks.current_clipboard_sequence) {
    if (auto sequence = hooks.current_clipboard_sequence()) baseline = *sequence;
  }
  // Without a hook or a readable sequence the baseline is cleared rather than left at a stale
  // value.
  collector->set_baseline(baseline);
  collector->generation.fetch_add(1);
  publish_clipboard_collection_status(states, state, code, 0);
  (void)collector->wake();
}

Result<bool, CollectionSwitchFailure> change_clipboard_collection_enabled(StateRegistry& states,
                                                                         CollectionSwitch mode) {
  // Covers reading, saving and applying, so two toggles at once cannot both start from the same
  // value. The content lock is taken inside this one; taking them in the opposite order elsewhere
  // could deadlock.
  std::lock_guard settings_lock(settings_write_lock());
  auto settings = current_settings();
  if (!settings) return err(CollectionSwitchFailure{false, std::move(settings).error()});
  AppSettings next = *settings;
  const bool enabled = mode == CollectionSwitch::Toggle ? !next.clipboard_collection_enabled : mode == CollectionSwitch::On;
  // Checked for switching on; switching off works with no type selected. The true flag sets this
  // refusal apart from read and save errors.
  if (enabled && !next.clipboard_collection_text && !next.clipboard_collection_images && !next.clipboard_collection_files)
    return err(CollectionSwitchFailure{true, std::string(kNoContentTypeSelected)});
  next.clipboard_collection_enabled = enabled;
  // Saved before it is applied, so a failed save leaves the running collector as it was.
  if (auto saved = persist_settings(next); !saved) return err(CollectionSwitchFailure{false, std::move(saved).error()});
  apply_clipboard_collection_enabled(states, next);
  if (mode == CollectionSwitch::Toggle) events().emit("clipboard-collection-shortcut-toggled", json::Value(enabled));
  return enabled;
}

Result<ClipboardCollectionStatus> retry_clipboard_collection(StateRegistry& states, std::chrono::milliseconds timeout) {
  auto collector = states.try_get<ClipboardCollector>();
  if (!collector || collector->shutdown.load()) return err(std::string(kCollectionUnavailable));
  auto waiter = std::make_shared<StatusWaiter>();
  // Queued before the wake, so the pass that the wake starts can find it. The list and this
  // function share ownership, so an answer after the time-out still reaches a live object.
  collector->add_waiter(waiter);
  if (!collector->wake()) {
    waiter->close();
    waiter->give_up();
    return err(std::string(kCollectionUnavailable));
  }
  bool timed_out = false;
  auto status = waiter->wait(timeout, timed_out);
  if (status) return *status;
  if (timed_out) {
    // The worker drops it as abandoned.
    waiter->give_up();
    return err(std::string("clipboard collection check timed out"));
  }
  return err(std::string(kCollectionUnavailable));
}

void register_collection_status_commands(CommandRegistry& registry) {
  registry.bind("get_clipboard_collection_status", [](CallContext& ctx) -> CommandResult {
    auto collector = ctx.states().try_get<ClipboardCollector>();
    if (!collector) return err(CommandError(std::string(kCollectionUnavailable)));
    return Reply(serialize_clipboard_collection_status(collector->status()));
  });
  registry.bind("set_clipboard_collection_enabled", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const bool enabled, ctx.arg<bool>("enabled"));
    StateRegistry* states = &ctx.states();
    // Saving settings and taking locks can block, so the work leaves the calling thread. The job
    // captures the registry pointer, not the call context, and the registry must outlive it.
    return ctx.run_blocking([states, enabled]() -> CommandResult {
      try {
        auto changed = change_clipboard_collection_enabled(*states, enabled ? CollectionSwitch::On : CollectionSwitch::Off);
        if (!changed) return err(CommandError(changed.error().text));
        return Reply(json::Value(nullptr));
      } catch (const std::exception& e) {
        // Exceptions become an ordinary command error instead of leaving the job.
        return err(CommandError(std::string("clipboard collection toggle failed: ") + e.what()));
      }
    });
  });
  registry.bind("retry_clipboard_collection", [](CallContext& ctx) -> CommandResult {
    StateRegistry* states = &ctx.states();
    return ctx.run_blocking([states]() -> CommandResult {
      auto status = retry_clipboard_collection(*states);
      if (!status) return err(CommandError(status.error()));
      return Reply(serialize_clipboard_collection_status(*status));
    });
  });
}

}  // namespace tova
