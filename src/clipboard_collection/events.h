// What is announced after collected content was saved: the content-recording input of a running
// screenshot-recording session (begin, then complete or cancel), the pending input that ties the
// clipboard change to its records, the saved event and the workspace notice, and the recently
// collected text fingerprints the transcript import compares against.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clipboard_collection/saving/save_content.h"
#include "core/clock.h"
#include "core/json_record.h"
#include "core/result.h"

namespace tova {

class StateRegistry;
class Storage;

// One input of a recording session; also the payload of content-recording-input.
struct ContentRecordingInput {
  std::string session_id;
  std::string id;      // "collection-{n}"
  std::string action;  // "begin", "complete" or "cancel"
  std::optional<std::string> text;
  std::string format = "text";  // "text" or "path"
  // What the session may group: the saved records' kind name ("ocr", "paste" or "path_ref") and
  // ids; null and empty on "begin" and "cancel".
  std::optional<std::string> record_kind;
  std::vector<std::string> record_ids;
  bool operator==(const ContentRecordingInput&) const = default;
};
const json::Record<ContentRecordingInput>& describe(json::Tag<ContentRecordingInput>);

// What a successful save contributes to a "complete".
struct RecordingCompletion {
  std::string text;
  std::string format;  // "text" or "path"
  std::string record_kind;  // collected_kind_name of the records
  std::vector<std::string> record_ids;
};

// The payload of clipboard-collection-saved.
struct CollectionSavedEvent {
  std::string event_id;  // "clipboard-{pid}-{ns}-{n}"
  std::int64_t saved_at = 0;
  std::string kind;  // "paste", "ocr" or "path_ref"
  std::uint64_t count = 0;
  // The records that hold the saved content, so the window can work on them (recognise a collected
  // image) without searching the store; a file list names the references it found existing too.
  std::vector<std::string> record_ids;
};
const json::Record<CollectionSavedEvent>& describe(json::Tag<CollectionSavedEvent>);

// The record kind name of saved records: "paste" for text and image pastes, "ocr", "path_ref".
std::string_view collected_kind_name(CollectedRecordKind kind);

// The saved event of `count` new records of `kind` held by the records `record_ids` (its id
// numbered process-wide).
CollectionSavedEvent make_collection_saved_event(std::string_view kind, std::uint64_t count,
                                                 std::vector<std::string> record_ids);
// What a recording session receives for saved records: the first paste item's text, or the paths
// one per line, with the records' kind name and ids; the error when the item's text cannot be read.
Result<RecordingCompletion> build_recording_completion(Storage& storage, const CollectedRecords& records);

// Emits content-recording-input to "main".
void emit_content_recording_input(const ContentRecordingInput& input);
// The begin of an input when the recording display records the clipboard; none otherwise.
std::optional<ContentRecordingInput> begin_collection_recording_input(StateRegistry& states);

struct RecordingSaveResult {
  std::optional<CollectionSavedEvent> saved_event;
  std::optional<RecordingCompletion> completion;
};
// Registers the pending input of a saved change (duplicates included) and builds the saved event
// and, with a begin, the completion. The caller holds the content write lock.
RecordingSaveResult complete_collection_recording_input(const std::optional<ContentRecordingInput>& begin,
                                                        const CollectionSaveOutcome& outcome, Storage& storage,
                                                        const std::string& key_text, std::uint64_t change_count);
// "complete" with the completion, else "cancel"; nothing without a begin.
void finish_content_recording_input(const std::optional<ContentRecordingInput>& begin,
                                    const std::optional<RecordingCompletion>& completion);

// workspace-content-added for the saved kind, from the background.
void notify_record_saved(std::string_view kind_name);
void emit_clipboard_collection_saved(const CollectionSavedEvent& event);

// The recently collected text fingerprints, oldest first, at most 64.
inline constexpr std::size_t kMaxCollectedFingerprints = 64;
using CollectedFingerprints = std::deque<std::pair<std::string, MonoInstant>>;
void remember_collected_text_fingerprint(CollectedFingerprints& list, const std::optional<std::string>& fingerprint,
                                         MonoInstant now);

}  // namespace tova
