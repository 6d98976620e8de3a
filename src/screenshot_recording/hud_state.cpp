#include "screenshot_recording/hud_state.h"

#include <utility>

#include "core/json_record.h"
#include "screenshot_recording/hud_rules.h"

namespace tova {

const json::Record<RecordingItem>& describe(json::Tag<RecordingItem>) {
  static const auto& r = json::describe_record<RecordingItem>("RecordingItem", [](auto& r) {
    r.field("id", &RecordingItem::id).required();
    r.field("kind", &RecordingItem::kind).required();
    r.field("status", &RecordingItem::status).required();
    r.field("preview", &RecordingItem::preview).required();
    r.field("text", &RecordingItem::text);
    r.field("format", &RecordingItem::format).required();
  });
  return r;
}

const json::Record<RecordingHudSnapshot>& describe(json::Tag<RecordingHudSnapshot>) {
  using S = RecordingHudSnapshot;
  // `sources` goes through the settings' own RecordingSources record (snake_case keys, a missing
  // "screenshot" reads as true).
  static const auto& r = json::describe_record<S>("RecordingHudSnapshot", [](auto& r) {
    r.field("epoch", &S::epoch).required();
    r.field("revision", &S::revision).required();
    r.field("sessionId", &S::session_id);
    r.field("sources", &S::sources).required();
    r.field("items", &S::items).required();
    r.field("phase", &S::phase).required();
    r.field("mode", &S::mode);
    r.field("count", &S::count).required();
    r.field("readyCount", &S::ready_count).required();
    r.field("pendingCount", &S::pending_count).required();
    r.field("capturePending", &S::capture_pending).required();
    r.field("hudVisible", &S::hud_visible).required();
    r.field("hudExpanded", &S::hud_expanded).required();
    r.field("hideOnCapture", &S::hide_on_capture).required();
    r.field("showTooltips", &S::show_tooltips).required();
    r.field("language", &S::language).required();
    r.field("shortcut", &S::shortcut).required();
    r.field("theme", &S::theme).required();
  });
  return r;
}

Result<RecordingHudSnapshot> deserialize_recording_hud_snapshot(const json::Value& value) {
  return json::decode<RecordingHudSnapshot>(value);
}

Result<std::vector<RecordingItem>> deserialize_recording_items(const json::Value& value) {
  return json::decode<std::vector<RecordingItem>>(value);
}

std::string serialize_recording_hud_snapshot(const RecordingHudSnapshot& snapshot) {
  return json::encode_text(snapshot);
}

bool recording_hud_snapshot_supersedes(const RecordingHudSnapshot& stored,
                                       const RecordingHudSnapshot& incoming) {
  if (incoming.epoch != stored.epoch) return incoming.epoch > stored.epoch;
  return incoming.revision >= stored.revision;
}

Result<RecordingHudState::Update> RecordingHudState::update(RecordingHudSnapshot snapshot) {
  PoisonLock lock(mutex_);
  if (mutex_.poisoned()) return err(std::string(kRecordingHudPoisonedText));
  if (latest_ && !recording_hud_snapshot_supersedes(*latest_, snapshot)) return Update::Stale;
  latest_ = std::move(snapshot);
  return Update::Accepted;
}

Result<bool> RecordingHudState::acknowledge(std::uint64_t epoch, std::uint64_t revision) const {
  PoisonLock lock(mutex_);
  if (mutex_.poisoned()) return err(std::string(kRecordingHudPoisonedText));
  return latest_ && latest_->epoch == epoch && latest_->revision == revision && recording_hud_wants_shown(*latest_);
}

Result<std::optional<RecordingHudSnapshot>> RecordingHudState::latest() const {
  PoisonLock lock(mutex_);
  if (mutex_.poisoned()) return err(std::string(kRecordingHudPoisonedText));
  return latest_;
}

Result<std::string> RecordingHudState::latest_json() const {
  auto copy = latest();
  if (!copy) return err(std::move(copy).error());
  if (!*copy) return std::string("null");
  return serialize_recording_hud_snapshot(**copy);
}

}  // namespace tova
