// The background privacy scan: one record per pass finishes the privacy work that record writers
// left for the privacy model (pending marks, pending redactions, failed and review states stored
// under an older configuration), repairs "unreadable" marks on blank texts and stops an idle model
// worker.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "privacy_management/reading/reading.h"
#include "storage/record_kind.h"

namespace tova {
class EventEmitter;
class Runtime;
class StorageState;
}  // namespace tova

namespace tova::privacy {

inline constexpr std::string_view kPrivacyChangedEvent = "privacy-management-changed";
inline constexpr std::string_view kPrivacyWriteFailed = "privacy_write_failed";

struct ScanChangedRecord {
  RecordKind kind = RecordKind::Ocr;
  std::string id;
  bool operator==(const ScanChangedRecord&) const = default;
};
// {"kind","id"}: the payload of the changed event.
json::Value scan_changed_payload(const ScanChangedRecord& change);

// One pass, blocking: the record it changed, nothing, or the failure text.
Result<std::optional<ScanChangedRecord>> privacy_scan_pass(const StorageState& storage);

// Before the first pass, the marks an earlier process's batch left behind are released, then the
// passes follow one another, each on the blocking pool, `pause` after the end of the one before.
// Pending pauses go with the runtime's shutdown.
void run_background_privacy_scan(EventEmitter& app, Runtime& runtime, const StorageState& storage,
                                 std::chrono::milliseconds pause = std::chrono::seconds(1));
// The same, once per process.
void start_background_privacy_scan(EventEmitter& app, Runtime& runtime, const StorageState& storage);
// Whether the process's scan was started.
bool background_privacy_scan_started();
// The exit's step, before the model worker is stopped: a waiting check ends as cancelled, nothing is
// written for it, and no further pass starts.
void stop_background_privacy_scan();

namespace scan_seam {
// Lets a test run passes again after it stopped the scan.
void reset_stop();
}  // namespace scan_seam

}  // namespace tova::privacy
