/*
 * Finds the application that clipboard content came from and applies the user's exclusion settings
 * to it. Evidence is tried in a fixed order: a declared marker, the process owning the clipboard,
 * then the frontmost process. A marker settles the question even when it yields no application; an
 * owner that can't be resolved falls through to the frontmost process. The evidence kind travels
 * with the result, since exclusion and the later change check treat a foreground guess
 * differently.
 */
#include "clipboard_collection/attribution.h"

#include <unistd.h>

#include <limits>
#include <utility>
#include <variant>

#include "clipboard_collection/pasteboard_access.h"
#include "clipboard_collection/snapshot.h"
#include "clipboard_collection/source_apps/application_info.h"
#include "clipboard_collection/source_apps/capture_sources.h"
#include "clipboard_collection/source_apps/registry.h"
#include "commands/shell_utils.h"
#include "core/hook_slot.h"
#include "storage/store.h"

namespace tova {

namespace {

// Holds the replaceable lookups; a member left empty makes the helpers below use the system's own
// lookup.
HookSlot<AttributionLookups>& lookups_slot() {
  static HookSlot<AttributionLookups> slot;
  return slot;
}

std::optional<ApplicationInfo> application_of_process(const AttributionLookups& lookups, std::int64_t pid) {
  // Rejects ids that are not positive or would be cut by the narrowing to int, so neither lookup
  // sees a wrong process.
  if (pid < 1 || pid > std::numeric_limits<int>::max()) return std::nullopt;
  if (lookups.application_of_process) return lookups.application_of_process(static_cast<int>(pid));
  return running_application_info(static_cast<int>(pid));
}

std::optional<ApplicationInfo> application_of_identifier(const AttributionLookups& lookups,
                                                         std::string_view identifier) {
  if (lookups.application_of_identifier) return lookups.application_of_identifier(identifier);
  return application_info_for_identifier(identifier);
}

std::optional<int> frontmost_process(const AttributionLookups& lookups) {
  if (lookups.frontmost_process_id) return lookups.frontmost_process_id();
  if (const auto source = window_list_source()) return source->frontmost_process_id();
  return std::nullopt;
}

// What the clipboard itself says of its source: its marker and the process owning it.
struct ClipboardSourceFacts {
  // An owner is recorded only when the marker is absent, so a set owner_pid implies there was no
  // marker.
  PasteboardSourceMarker marker = SourceMarkerAbsent{};
  std::optional<std::int64_t> owner_pid;
};

bool is_identifier_part_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

void set_attribution_lookups(AttributionLookups lookups) { lookups_slot().set(std::move(lookups)); }

// Accepts dotted identifiers of at most 255 bytes with no empty part: "com.example.app" passes,
// while "app" has no dot and "a..b" reaches its second dot with part_length 0.
bool is_valid_declared_source(std::string_view value) {
  if (value.empty() || value.size() > 255 || value.find('.') == std::string_view::npos) return false;
  std::size_t part_length = 0;
  for (const char c : value) {
    if (c == '.') {
      if (part_length == 0) return false;
      part_length = 0;
      continue;
    }
    if (!is_identifier_part_char(c)) return false;
    ++part_length;
  }
  // Zero here means the value ended in a dot, which the loop alone does not catch.
  return part_length > 0;
}

Result<bool, StorageError> read_source_capture_enabled(Storage& storage) {
  TOVA_TRY(auto conn, lock_read_connection(storage));
  TOVA_TRY(const auto enabled, (*conn).query_i64("SELECT enabled FROM source_app_settings WHERE singleton=1"));
  return enabled != 0;
}

std::optional<ObservedApplication> detect_clipboard_source_application() {
  // The clipboard is read on its own thread; the desktop entries are looked up here, so the
  // clipboard thread never waits on the file system.
  auto facts = run_on_main_thread<ClipboardSourceFacts>([](ClipboardHost& host) -> Result<ClipboardSourceFacts> {
    ClipboardSourceFacts out;
    out.marker = read_pasteboard_source_marker(host);
    if (std::holds_alternative<SourceMarkerAbsent>(out.marker)) out.owner_pid = host.owner_process_id();
    return out;
  });
  if (!facts) return std::nullopt;
  // One local copy serves the whole detection, even if the slot is set again meanwhile.
  const AttributionLookups lookups = lookups_slot().get();

  if (std::holds_alternative<SourceMarkerUndisclosed>(facts->marker)) return std::nullopt;
  if (const auto* declared = std::get_if<SourceMarkerDeclared>(&facts->marker)) {
    // A malformed declaration ends the search; falling back to the owner or foreground would
    // contradict what the source declared.
    if (!is_valid_declared_source(declared->value)) return std::nullopt;
    if (declared->value == kApplicationIdentifier) return std::nullopt;
    auto info = application_of_identifier(lookups, declared->value);
    if (!info) return std::nullopt;
    return ObservedApplication{std::move(*info), SourceEvidence::ApplicationDeclared};
  }

  const std::int64_t own_pid = ::getpid();
  if (facts->owner_pid) {
    // The program's own copy has no source application.
    if (*facts->owner_pid == own_pid) return std::nullopt;
    if (auto info = application_of_process(lookups, *facts->owner_pid))
      return ObservedApplication{std::move(*info), SourceEvidence::ClipboardOwner};
  }
  const auto front = frontmost_process(lookups);
  // With this program in front, the guess would name itself, so no source is reported.
  if (!front || *front == own_pid) return std::nullopt;
  auto info = application_of_process(lookups, *front);
  if (!info) return std::nullopt;
  return ObservedApplication{std::move(*info), SourceEvidence::Foreground};
}

Result<bool, StorageError> is_source_application_excluded(Storage& storage, const ObservedApplication& observed) {
  TOVA_TRY(auto conn, lock_read_connection(storage));
  // Firm evidence needs only the excluded flag; a foreground guess also needs both inference
  // flags. With excluded 1, allow_inferred 1, inference_confirmed 0 and ?2 'foreground', the
  // result is 1 AND (0 OR 0) = 0, so the application is not excluded.
  TOVA_TRY(const auto excluded,
           (*conn).query_optional<std::optional<std::int64_t>>(
               "SELECT excluded AND (?2 != 'foreground' OR (allow_inferred AND inference_confirmed)) FROM source_apps "
               "WHERE id=?1",
               {db::SqlValue(observed.application.id), db::SqlValue(std::string(source_evidence_text(observed.evidence)))},
               [](const db::Statement& s) { return s.get_opt_i64(0); }));
  // The outer optional is empty when no row matches the id, the inner one when the expression is
  // NULL; both count as not excluded.
  return excluded && *excluded && **excluded != 0;
}

// Detects afresh and compares ids only for a foreground guess, which can go stale as the user
// switches windows. Finding no application now counts as a change; the same id found through other
// evidence does not.
bool foreground_application_changed(const ObservedApplication& observed) {
  if (observed.evidence != SourceEvidence::Foreground) return false;
  const auto now = detect_clipboard_source_application();
  return !now || now->application.id != observed.application.id;
}

}  // namespace tova
