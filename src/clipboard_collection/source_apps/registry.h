// The source-application registry: the evidence vocabulary, the application entries and their
// listing, the upsert of an observed application, and attaching a saved record to its
// application (link, last evidence, the application's tags or its automatic tag).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard_collection/source_apps/application_info.h"
#include "core/json_record.h"
#include "core/result.h"
#include "records/history/source_application.h"
#include "records/tags_pins/tag_catalogue.h"  // normalize_tag_name, which the automatic tags use
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"
#include "storage/store.h"

namespace tova {

inline constexpr std::string_view kSourceAppConflict = "SOURCE_APP_CONFLICT";
inline constexpr std::string_view kSourceAppInvalidTag = "SOURCE_APP_INVALID_TAG";
inline constexpr std::string_view kSourceApplicationsChanged = "source-applications-changed";

// Evidence as its stored text; `parse_source_evidence` reads every unknown text (and
// "foreground") as Foreground.
std::string_view source_evidence_text(SourceEvidence evidence);
SourceEvidence parse_source_evidence(std::string_view text);
const json::Enum<SourceEvidence>& describe(json::Tag<SourceEvidence>);

const json::Record<ObservedApplication>& describe(json::Tag<ObservedApplication>);

// One application row as the UI sees it; `allow_inferred` is the effective value
// (allow_inferred AND inference_confirmed).
struct SourceApplication {
  std::string id;
  std::string name;
  std::string path;
  std::string platform;
  std::optional<std::int64_t> last_seen_at;
  std::optional<SourceEvidence> last_evidence;
  bool excluded = false;
  bool allow_inferred = false;
  std::vector<std::string> tag_ids;
  std::int64_t row_version = 0;
};
const json::Record<SourceApplication>& describe(json::Tag<SourceApplication>);

struct SourceApplicationListing {
  bool enabled = false;           // source-application capture
  bool auto_tag_enabled = false;  // automatic application tags
  bool handy_enabled = false;     // the outside transcription app's integration
  std::vector<SourceApplication> applications;  // by name (ASCII case ignored), then id
};

// Inserts the application or refreshes its name and path; `stamp` sets last_seen_at to now,
// otherwise the stored time stays. The platform is written only with a new row.
Result<Unit, StorageError> upsert_source_application(const db::Connection& conn, const ApplicationInfo& info,
                                                     bool stamp);
// One entry; a missing row is SQLite's no-rows error.
Result<SourceApplication, StorageError> load_source_application(const db::Connection& conn, std::string_view id);
// The switches and every entry in one read transaction on a pooled connection; the caller holds
// the storage read guard.
Result<SourceApplicationListing, StorageError> load_source_application_listing(Storage& storage);

// The LAN mark step for one newly linked tag: only while the running synchronisation tracks the
// record on this connection.
Result<Unit, StorageError> note_lan_tracked_record_tag(const db::Connection& conn, RecordKind kind,
                                                       std::string_view record_id, std::int64_t tag_pk);

// The work of attaching a saved record to its observed application, inside the caller's write
// transaction on the writer connection (see attach_source_application).
Result<Unit, StorageError> attach_observed_application(const db::Connection& conn, RecordKind kind,
                                                       std::string_view record_id,
                                                       const ObservedApplication& observed);

// Emits `source-applications-changed` with a null payload; emitting never fails the caller.
void emit_source_applications_changed();

}  // namespace tova
