// Which application a clipboard change came from, before the content is read: the application the
// clipboard declares, else the process that owns the clipboard, else the process in front; the
// user's exclusion rule for it; and whether a guess from the front process still holds after the
// content was read. The program never attributes content to itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "records/history/source_application.h"
#include "storage/errors.h"

namespace tova {

class Storage;

// Whether source-application capture is switched on; a missing settings row or any database
// failure is an error.
Result<bool, StorageError> read_source_capture_enabled(Storage& storage);

// The application of the current clipboard content, or none; never fails (a clipboard that cannot
// be reached gives none).
std::optional<ObservedApplication> detect_clipboard_source_application();

// Whether a change attributed to the application is to be skipped: an excluded application blocks
// every attribution except one from the front process, which it blocks only when inferred
// attribution is allowed and confirmed. An application without a row is never excluded.
Result<bool, StorageError> is_source_application_excluded(Storage& storage, const ObservedApplication& observed);

// Whether an attribution from the front process no longer holds (another application, or none, is
// now the source). Other evidence always holds.
bool foreground_application_changed(const ObservedApplication& observed);

// A declared source identifier: 1 to 255 bytes, at least one '.', every '.'-separated part
// non-empty and made of ASCII letters, digits, '_' and '-'.
bool is_valid_declared_source(std::string_view value);

// How processes and identifiers become applications; unset members use the desktop entries and the
// window list source.
struct AttributionLookups {
  std::function<std::optional<ApplicationInfo>(int pid)> application_of_process;
  std::function<std::optional<ApplicationInfo>(std::string_view identifier)> application_of_identifier;
  std::function<std::optional<int>()> frontmost_process_id;
};
void set_attribution_lookups(AttributionLookups lookups);

}  // namespace tova
