// The screenshot-recording heads-up display's state: the snapshot the main window sends (one
// declarative JSON record, relayed unchanged), the ordering of snapshots by (epoch, revision) and
// the acknowledgement of a rendered snapshot. The process holds one store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "settings/settings.h"
#include "core/poison.h"

namespace tova {

inline constexpr std::string_view kRecordingHudPoisonedText = "poisoned lock: another task failed inside";

// One collected capture; the native side only counts items and relays them.
struct RecordingItem {
  std::string id;
  std::string kind;
  std::string status;
  std::string preview;
  std::optional<std::string> text;
  std::string format;
  bool operator==(const RecordingItem&) const = default;
};
const json::Record<RecordingItem>& describe(json::Tag<RecordingItem>);

// The whole state of the display as the main window sends it.
struct RecordingHudSnapshot {
  std::uint64_t epoch = 0;
  std::uint64_t revision = 0;
  std::optional<std::string> session_id;
  RecordingSources sources;
  std::vector<RecordingItem> items;
  std::string phase;
  std::optional<std::string> mode;
  std::uint64_t count = 0;
  std::uint64_t ready_count = 0;
  std::uint64_t pending_count = 0;
  bool capture_pending = false;
  bool hud_visible = false;
  bool hud_expanded = false;
  bool hide_on_capture = false;
  bool show_tooltips = false;
  std::string language;
  std::string shortcut;
  std::string theme;
  bool operator==(const RecordingHudSnapshot&) const = default;
};
const json::Record<RecordingHudSnapshot>& describe(json::Tag<RecordingHudSnapshot>);

// The reader's refusal texts are the record's ("missing field `phase`", "duplicate field `epoch`").
Result<RecordingHudSnapshot> deserialize_recording_hud_snapshot(const json::Value& value);
Result<std::vector<RecordingItem>> deserialize_recording_items(const json::Value& value);
// All 18 keys in declaration order; absent optional texts as null.
std::string serialize_recording_hud_snapshot(const RecordingHudSnapshot& snapshot);

// Whether `incoming` replaces `stored`: a greater epoch, or the same epoch with a revision not
// smaller (so a repeat of the stored pair is applied again).
bool recording_hud_snapshot_supersedes(const RecordingHudSnapshot& stored,
                                       const RecordingHudSnapshot& incoming);

class RecordingHudState {
 public:
  enum class Update { Accepted, Stale };

  // Keeps `snapshot` when it supersedes the stored one (or none is stored); a stale one is
  // dropped without error.
  Result<Update> update(RecordingHudSnapshot snapshot);
  // Whether a rendered (epoch, revision) counts: it names the stored snapshot exactly and that
  // snapshot wants the display shown.
  Result<bool> acknowledge(std::uint64_t epoch, std::uint64_t revision) const;
  // A copy of the stored snapshot, none before the first accepted update.
  Result<std::optional<RecordingHudSnapshot>> latest() const;
  // The stored snapshot as JSON text, or "null"; written after the lock is released.
  Result<std::string> latest_json() const;

  // Runs `f(session_id)` under the lock when the stored snapshot is a running session that takes
  // the clipboard ("recording", `sources.clipboard`, a session id); returns whether it ran. A
  // poisoned lock counts as no session; `f` failing by an exception poisons the lock.
  template <typename F>
  bool with_clipboard_session(F&& f) const {
    PoisonLock lock(mutex_);
    if (mutex_.poisoned() || !latest_) return false;
    if (latest_->phase != "recording" || !latest_->sources.clipboard || !latest_->session_id) return false;
    f(std::as_const(*latest_->session_id));
    return true;
  }

 private:
  mutable PoisonMutex mutex_;
  std::optional<RecordingHudSnapshot> latest_;
};

}  // namespace tova
