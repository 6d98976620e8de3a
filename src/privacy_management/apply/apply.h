// Keeping a record's privacy state and its private tag in step with its content and tags, inside
// the writer's own transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "privacy_management/activity/activity.h"
#include "privacy_management/state/state.h"
#include "settings/privacy_settings.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova::db {
class Connection;
}

namespace tova::privacy {

// Brings one record's state up to date after a write: left alone, set aside as "unchecked", its
// redaction refreshed, or evaluated. `origin` is none or "clipboard".
Result<Unit, StorageError> apply_record_privacy_result(const db::Connection& conn, RecordKind kind,
                                                       std::string_view record_id,
                                                       const std::optional<std::string>& origin,
                                                       const PrivacyManagementSettings& settings,
                                                       const CompiledPrivacyRules& rules, bool force);
// The same under privacy_settings_snapshot, without force.
Result<Unit, StorageError> apply_current_record_privacy(const db::Connection& conn, RecordKind kind,
                                                        std::string_view record_id,
                                                        const std::optional<std::string>& origin);
// Recomputes the redaction part of a state that stays on a private record, and writes the state.
Result<Unit, StorageError> refresh_record_privacy_state(const db::Connection& conn, RecordKind kind,
                                                        std::string_view record_id, Metadata state,
                                                        const PrivacyManagementSettings& settings,
                                                        const CompiledPrivacyRules& rules, bool force);
// The user's adding or removing of "system:private": a "manual" or "dismissed" state.
Result<Unit, StorageError> apply_private_tag_change(const db::Connection& conn, RecordKind kind,
                                                    std::string_view record_id, bool was_private, bool is_private);
// Sets the record's tags on behalf of the privacy checks: recorded with the write source
// "privacy", and not taken for the user's tag change.
Result<Unit, StorageError> with_privacy_write_source(const db::Connection& conn, RecordKind kind,
                                                     std::string_view record_id,
                                                     const std::vector<std::string>& tag_ids);
// The LAN image path: apply_record_privacy_result for an OCR record, no origin, with force.
Result<Unit, StorageError> apply_ocr_record_privacy_forced(const db::Connection& conn, std::string_view record_id);

// What the evaluation of one record is given: the values the decision rests on, read once by
// apply_record_privacy_result.
struct PrivacyEvaluation {
  std::string origin;
  std::string text_hash;
  bool run_rules = false;
  const CompiledPrivacyRules* rules = nullptr;  // never null
  std::string_view text;
  PrivacyActivityHandle* activity = nullptr;    // none when the rules do not run
  bool incomplete = false;
  bool unreadable = false;
  const PrivacyManagementSettings* settings = nullptr;  // never null
  bool is_private = false;
  const Metadata* stored = nullptr;  // never null
  std::vector<std::string> tag_ids;
  RecordKind kind = RecordKind::Ocr;
  std::string_view record_id;
};
// Reaches the verdict, sets or removes "system:private" and writes the state.
Result<Unit, StorageError> evaluate_record_privacy(const db::Connection& conn, const PrivacyEvaluation& input);

// Installs the hooks of the lower modules: the store's privacy step, the edit refresh, the
// private-tag hook and the version mark. (Start-up installs the automation resolver and the LAN
// forced refresh with the functions above.)
void install_privacy_record_hooks();

}  // namespace tova::privacy
