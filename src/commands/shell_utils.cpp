/*
 * Gathers helpers that turn a path, a command body, the clock or the environment into a value,
 * with an error or nothing when the input does not allow one. The capture functions differ: they
 * share one process-wide record in which an id can be pending, active and bound to a change count.
 * A binding is accepted only while its id is pending, and forgetting an id removes all three
 * traces. Whoever needs several of the record's mutexes takes slot, then set, then binding.
 */
#include "commands/shell_utils.h"

#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/events.h"
#include "core/json.h"
#include "core/path_components.h"
#include "core/user_folders.h"

namespace tova {

Result<std::string> normalize_path_lexically(std::string_view path) {
  if (path.empty() || path.front() != '/') return err("配置目录必须为绝对路径");
  std::vector<std::string_view> parts;
  for (const auto& c : split_path_components(path)) {
    if (c.kind == PathComponent::Kind::Parent) {
      // Each ".." cancels the last kept part: "/a/b/../c" becomes "/a/c", while "/a/../.." finds
      // nothing to cancel at its second ".." and fails.
      if (parts.empty()) return err("配置目录不能越过文件系统根目录");
      parts.pop_back();
    } else if (c.kind == PathComponent::Kind::Normal) {
      parts.push_back(c.text);
    }
  }
  std::string out = "/";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty() || out.front() != '/') return err("无法规范化配置目录");
  return out;
}

Result<Bytes> raw_ipc_body(const CallBody& body) {
  static constexpr const char* kExpected = "expected a raw binary IPC body";
  if (const auto* bytes = std::get_if<Bytes>(&body)) return *bytes;
  const auto& value = std::get<json::Value>(body);
  if (!value.is_array()) return err(kExpected);
  Bytes out;
  out.reserve(value.as_array().size());
  for (const auto& e : value.as_array()) {
    // The range is checked before the cast below, which would otherwise turn 256 into 0.
    if (!e.is_uint() || e.as_uint() > 255) return err(kExpected);
    out.push_back(static_cast<std::uint8_t>(e.as_uint()));
  }
  return out;
}

CaptureBookkeeping& capture_bookkeeping() {
  // Never destroyed: a command still running at exit may reach it.
  static auto* bookkeeping = new CaptureBookkeeping();
  return *bookkeeping;
}

// All three locks are held until the return, so no other holder of the slot lock sees the id half
// forgotten. An unknown id changes nothing.
void forget_capture_id(std::string_view capture_id) {
  auto& b = capture_bookkeeping();
  std::lock_guard slot(b.slot_mutex);
  if (b.pending_capture && *b.pending_capture == capture_id) b.pending_capture.reset();
  std::lock_guard set(b.set_mutex);
  b.active_capture_ids.erase(std::string(capture_id));
  std::lock_guard binding(b.binding_mutex);
  b.change_counts.erase(std::string(capture_id));
}

void bind_capture_change_count(std::string_view capture_id, std::uint64_t change_count) {
  auto& b = capture_bookkeeping();
  // Held across the check and the store: otherwise forget_capture_id could run between them, and
  // the binding would outlive its capture.
  std::lock_guard slot(b.slot_mutex);
  if (!b.pending_capture || *b.pending_capture != capture_id) return;
  std::lock_guard binding(b.binding_mutex);
  if (b.change_counts.size() >= 64) b.change_counts.clear();
  b.change_counts[std::string(capture_id)] = change_count;
}

std::optional<std::uint64_t> capture_change_count(std::string_view capture_id) {
  auto& b = capture_bookkeeping();
  std::lock_guard binding(b.binding_mutex);
  const auto it = b.change_counts.find(std::string(capture_id));
  if (it == b.change_counts.end()) return std::nullopt;
  return it->second;
}

void emit_workspace_content_added(std::string_view workspace, std::string_view source) {
  json::Object payload;
  payload.set("workspace", json::Value(workspace));
  payload.set("source", json::Value(source));
  events().emit_to("main", "workspace-content-added", json::Value(std::move(payload)));
}

namespace {
std::atomic<std::uint64_t> g_log_sequence{0};
}

std::string timestamped_log_file_name(std::string_view prefix) {
  const std::int64_t ms = clock().now_ms();
  std::int64_t secs = ms / 1000;
  std::int64_t millis = ms % 1000;
  // Division rounds towards zero, so a time before 1970 needs a borrow: -1 ms gives 0 s and -1 ms,
  // corrected to -1 s and 999 ms.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  const time_t t = static_cast<time_t>(secs);
  tm local{};
  localtime_r(&t, &local);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  // Keeps names apart when two calls fall in the same millisecond or the wall clock steps back.
  const std::uint64_t sequence = g_log_sequence.fetch_add(1);
  return fmt::format("{}-{}.{:03}-{}-{}.jsonl", prefix, stamp, millis, static_cast<long>(getpid()),
                     sequence);
}

std::optional<std::filesystem::path> state_folder() {
  const std::filesystem::path id(kApplicationIdentifier);
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
    return std::filesystem::path(state) / id;
  const auto home = user_home_folder();
  if (!home) return std::nullopt;
  return *home / ".local" / "state" / id;
}

std::optional<std::filesystem::path> log_folder() {
  auto state = state_folder();
  if (!state) return std::nullopt;
  return *state / "logs";
}

}  // namespace tova
