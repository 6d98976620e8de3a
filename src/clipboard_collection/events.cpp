/*
 * Turns the outcome of a collection save into the messages other parts of the program receive. A
 * begin is emitted first and handed back to the caller; completing the save registers the pending
 * input and builds the saved event and completion; finishing then reuses the begin to emit
 * "complete" or "cancel". Building the saved event does not send it: emitting it and the workspace
 * notice are separate calls. Two process-wide atomic counters number the inputs and the saved
 * events, so ids stay distinct across threads.
 */
#include "clipboard_collection/events.h"

#include <unistd.h>

#include <atomic>
#include <limits>

#include "commands/managed_state.h"
#include "commands/shell_utils.h"
#include "core/events.h"
#include "records/history/clipboard_collection.h"
#include "screenshot_recording/hud_state.h"
#include "storage/record_rows.h"

namespace tova {

namespace {

std::atomic<std::uint64_t> g_input_sequence{0};
std::atomic<std::uint64_t> g_saved_sequence{0};

}  // namespace

Result<RecordingCompletion> build_recording_completion(Storage& storage, const CollectedRecords& records) {
  // Only text pastes are looked up in the storage, and only by their first id. The other kinds,
  // image pastes included, are described by their paths.
  if (records.kind == CollectedRecordKind::TextPaste) {
    if (records.ids.empty()) return err(std::string("Missing recorded text identity"));
    auto item = fetch_paste_item(storage, records.ids.front());
    if (!item) return err(item.error().display());
    // The fetch can succeed and still find no item, and an item can lack text, so both are checked
    // before the double dereference below.
    if (!*item || !(*item)->text_content) return err(std::string("Missing recorded text content"));
    return RecordingCompletion{*(*item)->text_content, "text", std::string(collected_kind_name(records.kind)),
                               records.ids};
  }
  // Paths "/a" and "/b" become "/a\n/b", without a trailing newline. An empty path list gives an
  // empty text, not an error.
  std::string joined;
  for (std::size_t i = 0; i < records.paths.size(); ++i) {
    if (i) joined += '\n';
    joined += records.paths[i];
  }
  return RecordingCompletion{std::move(joined), "path", std::string(collected_kind_name(records.kind)), records.ids};
}

CollectionSavedEvent make_collection_saved_event(std::string_view kind, std::uint64_t count,
                                                 std::vector<std::string> record_ids) {
  CollectionSavedEvent event;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // The sequence number keeps two events apart even when they read the same nanosecond. fetch_add
  // returns the old value, so the first event ends in "-1"; a clock before the epoch counts as 0.
  event.event_id = "clipboard-" + std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns) + "-" +
                   std::to_string(g_saved_sequence.fetch_add(1) + 1);
  event.saved_at = clock().now_ms();
  event.kind = std::string(kind);
  event.count = count;
  event.record_ids = std::move(record_ids);
  return event;
}

const json::Record<ContentRecordingInput>& describe(json::Tag<ContentRecordingInput>) {
  using R = ContentRecordingInput;
  static const auto& r = json::describe_record<R>("ContentRecordingInput", [](auto& r) {
    r.field("sessionId", &R::session_id).required();
    r.field("id", &R::id).required();
    r.field("action", &R::action).required();
    // Left optional because a begin and a cancel carry no text, and likewise no record kind.
    r.field("text", &R::text);
    r.field("format", &R::format).required();
    r.field("recordKind", &R::record_kind);
    r.field("recordIds", &R::record_ids).required();
  });
  return r;
}

const json::Record<CollectionSavedEvent>& describe(json::Tag<CollectionSavedEvent>) {
  using R = CollectionSavedEvent;
  static const auto& r = json::describe_record<R>("CollectionSavedEvent", [](auto& r) {
    r.field("eventId", &R::event_id).required();
    r.field("savedAt", &R::saved_at).required();
    r.field("kind", &R::kind).required();
    r.field("count", &R::count).required();
    r.field("recordIds", &R::record_ids);
  });
  return r;
}

std::string_view collected_kind_name(CollectedRecordKind kind) {
  // notify_record_saved compares these names literally, so a renamed kind must change there as
  // well or its notice is silently dropped.
  switch (kind) {
    case CollectedRecordKind::OcrImage:
      return "ocr";
    case CollectedRecordKind::PathReference:
      return "path_ref";
    case CollectedRecordKind::TextPaste:
    case CollectedRecordKind::ImagePaste:
      break;
  }
  return "paste";
}

void emit_content_recording_input(const ContentRecordingInput& input) {
  events().emit_to("main", "content-recording-input", json::encode(input));
}

std::optional<ContentRecordingInput> begin_collection_recording_input(StateRegistry& states) {
  auto hud = states.try_get<RecordingHudState>();
  if (!hud) return std::nullopt;
  // Filled by the callback through the reference. The returned copy carries the session id and
  // input id that finish_content_recording_input must repeat, so each begin should be followed by
  // one finish.
  ContentRecordingInput input;
  // Emitted while the display's state is held, so a session that ends meanwhile gets no begin.
  const bool recording = hud->with_clipboard_session([&input](const std::string& session_id) {
    input.session_id = session_id;
    input.id = "collection-" + std::to_string(g_input_sequence.fetch_add(1) + 1);
    input.action = "begin";
    input.format = "text";
    emit_content_recording_input(input);
  });
  if (!recording) return std::nullopt;
  return input;
}

RecordingSaveResult complete_collection_recording_input(const std::optional<ContentRecordingInput>& begin,
                                                        const CollectionSaveOutcome& outcome, Storage& storage,
                                                        const std::string& key_text, std::uint64_t change_count) {
  RecordingSaveResult result;
  const auto* saved = std::get_if<CollectionSaved>(&outcome);
  // Any other outcome gives an empty result: no pending input, no event and no completion, which
  // makes a begun input end in a cancel.
  if (!saved) return result;
  // A duplicate has zero new records, so the session gets no completion, yet the pending input and
  // a saved event with count 0 are still produced below.
  if (saved->new_records > 0 && begin) {
    // A completion that cannot be built leaves the save as it is; the session gets a cancel.
    if (auto completion = build_recording_completion(storage, saved->records))
      result.completion = std::move(completion).value();
  }
  push_pending_recording_input(
      PendingRecordingInput{key_text, saved->dedup_key, record_file_match_of(saved->records), change_count});

  result.saved_event =
      make_collection_saved_event(collected_kind_name(saved->records.kind), saved->new_records, saved->records.ids);
  return result;
}

void finish_content_recording_input(const std::optional<ContentRecordingInput>& begin,
                                    const std::optional<RecordingCompletion>& completion) {
  if (!begin) return;
  // The copy keeps the ids of the begin. A cancel changes the action alone, so its text and record
  // ids stay empty.
  ContentRecordingInput input = *begin;
  if (completion) {
    input.action = "complete";
    input.text = completion->text;
    input.format = completion->format;
    input.record_kind = completion->record_kind;
    input.record_ids = completion->record_ids;
  } else {
    input.action = "cancel";
  }
  emit_content_recording_input(input);
}

void notify_record_saved(std::string_view kind_name) {
  // The announced name differs from the kind: "ocr" goes out as "image" and "path_ref" as "path".
  // An unknown kind sends nothing.
  if (kind_name == "ocr")
    emit_workspace_content_added("image", "background");
  else if (kind_name == "paste")
    emit_workspace_content_added("paste", "background");
  else if (kind_name == "path_ref")
    emit_workspace_content_added("path", "background");
}

void emit_clipboard_collection_saved(const CollectionSavedEvent& event) {
  events().emit("clipboard-collection-saved", json::encode(event));
}

void remember_collected_text_fingerprint(CollectedFingerprints& list, const std::optional<std::string>& fingerprint,
                                         MonoInstant now) {
  if (!fingerprint) return;
  // A fingerprint seen before is appended again with its new time, not moved, so repeats use up
  // places. The 65th entry pushes out the oldest.
  list.emplace_back(*fingerprint, now);
  while (list.size() > kMaxCollectedFingerprints) list.pop_front();
}

}  // namespace tova
