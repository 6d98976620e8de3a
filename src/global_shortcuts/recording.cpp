/*
 * Gives one shortcut recorder at a time a token and a lease that it must renew. begin_recording
 * hands out the token and may register PrintScreen for the duration, renew_recording moves the
 * expiry forward, and end_recording releases that key and clears the token. The state sits in
 * ShortcutRegistry, where token zero means that nobody is recording. An expired lease is not ended
 * by a timer here: the next begin, or a renewal with its token, releases the key and clears it.
 * The commands at the end turn token text into numbers and call these functions.
 */
#include "global_shortcuts/recording.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "commands/command_registry.h"
#include "core/clock.h"
#include "global_shortcuts/registry.h"
#include "platform/global_shortcuts.h"

namespace tova {
namespace {

constexpr std::string_view kInvalidToken = "Invalid shortcut recording token";

// The wall clock in milliseconds; none when it reads before the epoch.
std::optional<std::uint64_t> now_ms() {
  const std::int64_t now = clock().now_ms();
  if (now < 0) return std::nullopt;
  return static_cast<std::uint64_t>(now);
}

// The sum stops at the largest value instead of wrapping, since a wrapped expiry would lie in the
// past and end the lease at once. When the clock gives no time, the lease is counted from zero.
std::uint64_t new_expiry() {
  const auto now = now_ms();
  const std::uint64_t base = now.value_or(0);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return base > kMax - kShortcutRecordingLeaseMs ? kMax : base + kShortcutRecordingLeaseMs;
}

// An active recording whose lease ran out; without a current time nothing has expired.
bool recording_expired(const ShortcutRegistry& registry) {
  if (registry.recording_token.load() == 0) return false;
  const auto now = now_ms();
  // The comparison is strict: a lease is still alive in the very millisecond of its expiry.
  return now && *now > registry.recording_expires_at_ms.load();
}

// Token before expiry, so a reader that sees no token never sees a stale expiry.
void clear_recording(ShortcutRegistry& registry) {
  registry.recording_token.store(0);
  registry.recording_expires_at_ms.store(0);
}

// The frame every recording command works in: the operation lock, and a change under way so the
// event handler keeps out until the command is done.
struct RecordingWriteSection {
  // Members are built in declaration order and destroyed in reverse, so the change scope opens
  // after the lock is taken and closes before it is released. Swapping the two declarations would
  // break that.
  explicit RecordingWriteSection(ShortcutRegistry& registry) : lock(registry.operation_lock), change(registry) {}
  std::lock_guard<std::mutex> lock;
  ShortcutChangeScope change;
};

Result<std::uint64_t> begin_recording(ShortcutRegistry& registry, GlobalShortcutBackend& backend,
                                      bool capture_print_screen) {
  RecordingWriteSection section(registry);

  if (recording_expired(registry)) {
    // Released before the token is cleared: if the release fails, the expired recording stays in
    // place and the next begin tries again.
    TOVA_CHECK(release_temporary_shortcut(registry, backend, std::nullopt));
    clear_recording(registry);
  }
  if (registry.recording_token.load() != 0) return err(std::string("Another shortcut recorder is already active"));

  std::uint64_t token = registry.last_token.fetch_add(1) + 1;
  // Zero stands for no recording, so when the counter wraps round to it the next number is taken.
  if (token == 0) token = registry.last_token.fetch_add(1) + 1;
  // Expiry before token, the reverse of clear_recording, so a reader that sees the new token also
  // finds its expiry.
  registry.recording_expires_at_ms.store(new_expiry());
  registry.recording_token.store(token);

  if (capture_print_screen) {
    TOVA_TRY(const ParsedShortcut print_screen, parse_shortcut("PrintScreen"));
    // A configured PrintScreen already reaches the handler.
    if (!find_registered_binding(registry, print_screen)) {
      auto registered = backend.register_shortcut(print_screen);
      if (!registered.ok()) {
        std::uint64_t expected = token;
        // Withdraws the recording just started, since the caller gets no token and could not end
        // it; left active, it would block other recorders until the lease ran out. The exchange
        // clears the token only if it is still this one.
        if (registry.recording_token.compare_exchange_strong(expected, 0)) registry.recording_expires_at_ms.store(0);
        return err(fmt::format("PRINT_SCREEN_CAPTURE_UNAVAILABLE: failed to temporarily register PrintScreen: {}",
                               registered.error()));
      }
      set_temporary_shortcut(registry, TemporaryShortcut{token, print_screen});
    }
  }
  return token;
}

// True means the lease was extended; false means the recorder no longer holds one, which is an
// answer and not an error.
Result<bool> renew_recording(ShortcutRegistry& registry, GlobalShortcutBackend& backend, std::uint64_t token) {
  RecordingWriteSection section(registry);
  const std::uint64_t active = registry.recording_token.load();
  // Zero needs its own test because it would equal the stored value whenever nobody is recording.
  if (token == 0 || token != active) return false;
  if (!recording_expired(registry)) {
    // Counted from now, not added to the old expiry, so frequent renewals do not pile up time.
    registry.recording_expires_at_ms.store(new_expiry());
    return true;
  }
  // The lease ran out: the renewal ends the recording instead, unless a fresh reading of the
  // clock (one set back meanwhile) no longer says so.
  if (!recording_expired(registry)) return false;
  TOVA_CHECK(release_temporary_shortcut(registry, backend, std::nullopt));
  clear_recording(registry);
  return false;
}

Status<> end_recording(ShortcutRegistry& registry, GlobalShortcutBackend& backend, std::uint64_t token) {
  RecordingWriteSection section(registry);
  // An old or already ended token succeeds without effect, so ending twice does no harm and a late
  // call cannot stop someone else's recording.
  if (token != registry.recording_token.load()) return ok_status();
  // On failure the token stays active, so the caller can end the recording again with the same
  // one.
  TOVA_CHECK(release_temporary_shortcut(registry, backend, token));
  std::uint64_t expected = token;
  if (registry.recording_token.compare_exchange_strong(expected, 0)) registry.recording_expires_at_ms.store(0);
  return ok_status();
}

}  // namespace

// Accepts decimal digits after at most one plus sign: "+42" and "042" both give 42, while "+",
// "++1", "-1" and " 1" give none.
std::optional<std::uint64_t> parse_recording_token(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, as unsigned arithmetic would wrap unnoticed. With value
    // 1844674407370955161, digit 5 gives a limit of that same number and passes, reaching the
    // 64-bit maximum 18446744073709551615; digit 6 lowers the limit by one and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void register_shortcut_recording_commands(CommandRegistry& registry) {
  registry.bind("begin_shortcut_recording", [](CallContext& ctx) -> CommandResult {
    auto capture = ctx.arg<bool>("capturePrintScreen");
    if (!capture) return err(std::move(capture).error());
    auto shortcuts = ctx.state<ShortcutRegistry>("registry");
    if (!shortcuts) return err(std::move(shortcuts).error());
    auto backend = global_shortcut_backend();
    auto token = begin_recording(*shortcuts.value(), *backend, capture.value());
    if (!token) return err(std::move(token).error());
    // Sent as text because a reader that holds JSON numbers as doubles cannot represent every
    // integer above 2^53 exactly.
    return json::Value(std::to_string(token.value()));
  });

  registry.bind("renew_shortcut_recording", [](CallContext& ctx) -> CommandResult {
    auto text = ctx.arg<std::string>("token");
    if (!text) return err(std::move(text).error());
    const auto token = parse_recording_token(text.value());
    if (!token) return err(std::string(kInvalidToken));
    auto shortcuts = ctx.state<ShortcutRegistry>("registry");
    if (!shortcuts) return err(std::move(shortcuts).error());
    auto backend = global_shortcut_backend();
    auto renewed = renew_recording(*shortcuts.value(), *backend, *token);
    if (!renewed) return err(std::move(renewed).error());
    // A token of zero parses and is answered with false here, whereas the end command refuses it.
    return json::Value(renewed.value());
  });

  registry.bind("end_shortcut_recording", [](CallContext& ctx) -> CommandResult {
    auto text = ctx.arg<std::string>("token");
    if (!text) return err(std::move(text).error());
    const auto token = parse_recording_token(text.value());
    // Zero must not get through: with nobody recording it would equal the stored token in
    // end_recording and pass as a match.
    if (!token || *token == 0) return err(std::string(kInvalidToken));
    auto shortcuts = ctx.state<ShortcutRegistry>("registry");
    if (!shortcuts) return err(std::move(shortcuts).error());
    auto backend = global_shortcut_backend();
    auto ended = end_recording(*shortcuts.value(), *backend, *token);
    if (!ended) return err(std::move(ended).error());
    return json::Value(nullptr);
  });
}

}  // namespace tova
