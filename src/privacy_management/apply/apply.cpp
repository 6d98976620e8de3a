/*
 * Decides whether a record must carry the private tag and stores the privacy state that explains
 * the decision. The apply functions read the record's text, stored state, tags and settings, then
 * leave the record alone, set it aside as unchecked, refresh its redaction spans or evaluate it.
 * Evaluation picks a reason, edits the tag and writes the state. Tag edits made here go through
 * with_privacy_write_source, which mutes the private-tag hook, so that apply_private_tag_change
 * does not turn them into manual or dismissed states. The last function connects these steps to
 * the record code.
 */
#include "privacy_management/apply/apply.h"

#include <utility>

#include "core/clock.h"
#include "core/private_tags.h"
#include "paste_snippets/text_edit.h"
#include "privacy_management/redaction/view.h"
#include "privacy_management/rules/config_hash.h"
#include "privacy_management/rules/detection.h"
#include "records/history/record_services.h"
#include "records/tags_pins/tag_edit.h"
#include "settings/settings.h"
#include "storage/assets.h"
#include "storage/db.h"

namespace tova::privacy {

namespace {

// A mark is provisional when it was set automatically and its reason is still a pending one.
// Lifting the tag in this code depends on this test; manual and settled marks stay.
bool apply_is_pending_automatic(const Metadata& state) {
  return state.automatic && is_pending_privacy_reason(state.reason);
}

// The origin that selects the mode setting; first match wins.
std::string record_origin(RecordKind kind, std::string_view record_id, const std::optional<std::string>& given,
                          const Metadata& stored, const json::Value& unknown_json) {
  // A given origin wins even over the stored source. Further down, clipboard_collection counts by
  // its mere presence, while lanSyncClipboardCollected must be true. A non-paste record
  // "clipboard-7" with neither member and no known origin yields "clipboard"; "ocr-7" yields
  // "screenshot".
  if (given) return *given;
  if (!stored.source.empty()) return stored.source;
  if (kind == RecordKind::Paste) return "clipboard";
  if (unknown_json.is_object() && unknown_json.as_object().contains("clipboard_collection")) return "clipboard";
  if (json::member_is_true(unknown_json, "lanSyncClipboardCollected")) return "clipboard";
  if (record_id.rfind("paste-", 0) == 0 || record_id.rfind("clipboard-", 0) == 0) return "clipboard";
  return "screenshot";
}

// Every origin other than "clipboard" falls under the screenshot mode. The result refers into
// settings, which must outlive it.
const std::string& origin_mode(const PrivacyManagementSettings& settings, std::string_view origin) {
  return origin == "clipboard" ? settings.clipboard_mode : settings.screenshot_mode;
}

// Two absent fingerprints compare as equal, so a record that has none and stored none counts as
// unchanged.
bool fingerprint_unchanged(const std::optional<std::string>& current, const std::optional<std::string>& stored) {
  return current == stored;
}

// While the record's text still hashes to awaiting_text_hash, apply_record_privacy_result keeps it
// aside; nullopt sets no such wait.
Metadata unchecked_state(const std::string& origin, std::optional<std::string> fingerprint,
                         std::optional<std::string> awaiting_text_hash, bool incomplete) {
  Metadata state;
  state.reason = "unchecked";
  state.source = origin;
  state.content_hash = std::move(fingerprint);
  state.awaiting_text_hash = std::move(awaiting_text_hash);
  state.ocr_incomplete = incomplete;
  return state;
}

Metadata clear_state(const std::string& origin, std::optional<std::string> fingerprint, std::string config_hash,
                     bool incomplete) {
  Metadata state;
  state.reason = "clear";
  state.source = origin;
  state.content_hash = std::move(fingerprint);
  state.config_hash = std::move(config_hash);
  state.ocr_incomplete = incomplete;
  return state;
}

// Works on its own copy of the tags, so the caller's list still holds the private tag afterwards.
Result<Unit, StorageError> lift_private_mark(const db::Connection& conn, RecordKind kind, std::string_view record_id,
                                             std::vector<std::string> tag_ids) {
  remove_private_tag(tag_ids);
  return with_privacy_write_source(conn, kind, record_id, tag_ids);
}

// Puts the thread's private-tag guard back on every way out, unwinding included.
class PrivateTagHookSuppression {
 public:
  // Saves the former value instead of assuming false, so that an inner suppression does not end an
  // outer one.
  PrivateTagHookSuppression() : previous_(private_tag_hook_suppressed()) { private_tag_hook_suppressed() = true; }
  ~PrivateTagHookSuppression() { private_tag_hook_suppressed() = previous_; }
  PrivateTagHookSuppression(const PrivateTagHookSuppression&) = delete;
  PrivateTagHookSuppression& operator=(const PrivateTagHookSuppression&) = delete;

 private:
  bool previous_;
};

// Puts the write context's source back; done explicitly on the ordinary way out so that its
// failure can be reported, and by the destructor when the tag edit unwinds.
class WriteSourceRestore {
 public:
  WriteSourceRestore(const db::Connection& conn, std::string source) : conn_(conn), source_(std::move(source)) {}
  ~WriteSourceRestore() {
    if (!done_) (void)restore();
  }
  WriteSourceRestore(const WriteSourceRestore&) = delete;
  WriteSourceRestore& operator=(const WriteSourceRestore&) = delete;
  Result<std::int64_t, StorageError> restore() {
    // Set before the update runs, so that the destructor does not repeat a restore whose failure
    // was already returned.
    done_ = true;
    return conn_.execute("UPDATE ai_write_context SET source=?1 WHERE singleton=1", {source_});
  }

 private:
  const db::Connection& conn_;
  std::string source_;
  bool done_ = false;
};

}  // namespace

// Sets the context's source to 'privacy' for the tag edit only. If the row held 'user', it reads
// 'privacy' while the tags change and 'user' is written back afterwards, even when the edit fails.
Result<Unit, StorageError> with_privacy_write_source(const db::Connection& conn, RecordKind kind,
                                                     std::string_view record_id,
                                                     const std::vector<std::string>& tag_ids) {
  TOVA_TRY(std::string previous, conn.query_text("SELECT source FROM ai_write_context WHERE singleton=1"));
  auto switched = conn.execute("UPDATE ai_write_context SET source='privacy' WHERE singleton=1");
  if (!switched) return err(std::move(switched).error());
  // Created only after the switch succeeded; before that there is nothing to put back.
  WriteSourceRestore restore(conn, std::move(previous));
  // An edit error is kept here rather than returned at once, so that the source is restored first.
  Result<Unit, StorageError> edited = Unit{};
  {
    PrivateTagHookSuppression suppressed;
    auto outcome = tags_pins::apply_record_tag_edit(conn, kind, record_id, tag_ids);
    if (!outcome) edited = err(std::move(outcome).error());
  }
  auto restored = restore.restore();
  // A failed restore takes precedence over a failed edit, because the shared row may then still
  // say 'privacy' for later writes.
  if (!restored) return err(std::move(restored).error());
  return edited;
}

Result<Unit, StorageError> refresh_record_privacy_state(const db::Connection& conn, RecordKind kind,
                                                        std::string_view record_id, Metadata state,
                                                        const PrivacyManagementSettings& settings,
                                                        const CompiledPrivacyRules& rules, bool force) {
  TOVA_TRY(auto fingerprint, record_privacy_fingerprint(conn, kind, record_id));
  // Spans already checked for this fingerprint are kept and nothing is written. The test for a
  // present fingerprint matters: without it, a record with no fingerprint and no earlier check
  // would compare as equal and be skipped.
  if (!force && fingerprint && state.redaction_checked == fingerprint) return Unit{};
  // Old spans go first, so that a text which turns out blank, too long or incomplete does not keep
  // spans of an earlier text.
  state.redaction.reset();
  state.redaction_pending = false;
  TOVA_TRY(auto text, read_record_text_for_privacy(conn, kind, record_id));
  if (force) {
    // A forced refresh leaves the spans to the background scan: the unset check makes it compute
    // them again for whatever text the record then holds.
    state.redaction_checked.reset();
    if (text && !is_blank_privacy_text(text->text)) {
      state.redaction_pending = true;
      state.token = next_redaction_token();
    }
    return write_record_privacy_state(conn, kind, record_id, state);
  }
  // Recorded even when no spans are computed below, so the next unforced refresh returns early
  // until the fingerprint changes.
  state.redaction_checked = fingerprint;
  if (text) {
    TOVA_TRY(bool incomplete, ocr_record_incomplete(conn, kind, record_id));
    if (!incomplete && !is_blank_privacy_text(text->text) && text->text.size() <= kPrivacyRuleTextLimit) {
      // With the model enabled no spans are computed here. The state is marked pending with a new
      // token, along with the hashes of the text and settings it was queued for.
      if (settings.model_enabled) {
        state.redaction_pending = true;
        state.content_hash = privacy_text_hash(text->text);
        state.config_hash = privacy_config_hash(settings);
        state.token = next_redaction_token();
      } else if (!rules.has_enabled_invalid_rule) {
        PrivacyDetection detection = detect_text_privacy(rules, text->text);
        TOVA_TRY(state.redaction, validate_redaction_spans(conn, kind, record_id, text->text, detection));
        // A manual mark gets spans but no matches, since matches explain why an automatic mark was
        // set.
        if (state.automatic && !detection.categories.empty()) state.matches = detection.matches;
      }
    }
  }
  return write_record_privacy_state(conn, kind, record_id, state);
}

// The settings, rules and stored pointers are dereferenced at once and must be set; activity may
// be null. Every reason except "clear" leaves the record with the private tag.
Result<Unit, StorageError> evaluate_record_privacy(const db::Connection& conn, const PrivacyEvaluation& input) {
  const PrivacyManagementSettings& settings = *input.settings;
  const CompiledPrivacyRules& rules = *input.rules;
  const Metadata& stored = *input.stored;
  PrivacyDetection detection;
  if (input.run_rules) detection = detect_text_privacy(rules, input.text);

  // The first fitting case wins, so the order matters. With the model off and one enabled rule
  // invalid, a hit by another rule still gives "rules", but no hit gives "review_required" and
  // never "clear", because the broken rule might have matched.
  std::string reason;
  if (input.incomplete)
    reason = "review_required";
  else if (input.unreadable)
    reason = "unreadable";
  else if (input.text.size() > kPrivacyRuleTextLimit)
    reason = "too_large";
  else if (!detection.categories.empty())
    reason = "rules";
  else if (!settings.model_enabled && rules.has_enabled_invalid_rule)
    reason = "review_required";
  else if (is_blank_privacy_text(input.text))
    reason = "unreadable";
  else if (settings.model_enabled)
    reason = "model_pending";
  else
    reason = "clear";

  if (input.activity) set_privacy_activity_stage(*input.activity, PrivacyActivityStage::Committing);
  const std::string config_hash = privacy_config_hash(settings);
  TOVA_TRY(auto fingerprint, record_privacy_fingerprint(conn, input.kind, input.record_id));

  if (reason == "clear") {
    // Only a provisional mark is lifted by a clear result.
    if (input.is_private && apply_is_pending_automatic(stored))
      TOVA_CHECK(lift_private_mark(conn, input.kind, input.record_id, input.tag_ids));
    return write_record_privacy_state(conn, input.kind, input.record_id,
                                      clear_state(input.origin, fingerprint, config_hash, input.incomplete));
  }

  std::vector<std::string> tags = input.tag_ids;
  // The tag is added only if missing, but the edit runs either way.
  if (!find_private_tag(tags)) tags.emplace_back(kPrivateTagId);
  TOVA_CHECK(with_privacy_write_source(conn, input.kind, input.record_id, tags));

  Metadata state;
  state.reason = reason;
  state.automatic = true;
  const bool now_pending = is_pending_privacy_reason(reason);
  // The mark's time restarts when the record was not private or when a pending reason gives way to
  // a final one. With a stored time of 1000 and the clock at 5000, such a step stores 5000, while
  // pending to pending keeps 1000.
  if (!input.is_private || (!now_pending && is_pending_privacy_reason(stored.reason)))
    state.marked_at_ms = clock().now_ms();
  else
    state.marked_at_ms = stored.marked_at_ms;
  if (!rules.has_enabled_invalid_rule) {
    TOVA_TRY(state.redaction, validate_redaction_spans(conn, input.kind, input.record_id, input.text, detection));
  }
  state.categories = detection.categories;
  if (!detection.matches.rules.empty() || !detection.matches.model_categories.empty())
    state.matches = detection.matches;
  state.source = input.origin;
  state.token = next_evaluation_token();
  // This is the hash of the text, whereas clear, unchecked and dismissed states keep the record
  // fingerprint in the same field. Check the reason before comparing it.
  state.content_hash = input.text_hash;
  state.redaction_checked = fingerprint;
  state.config_hash = config_hash;
  // Tests the caller's flag, not the reason: blank text also gets the reason "unreadable" but sets
  // no awaited hash here.
  if (input.unreadable && !input.incomplete) state.awaiting_text_hash = input.text_hash;
  state.ocr_incomplete = input.incomplete;
  return write_record_privacy_state(conn, input.kind, input.record_id, state);
}

// Handles one record in order: set aside blank or awaited text, refresh records with a lasting
// mark, respect dismissals, skip unchanged ones, and only then evaluate. Each stage relies on the
// earlier ones having returned, so moving one changes which records reach the rules.
Result<Unit, StorageError> apply_record_privacy_result(const db::Connection& conn, RecordKind kind,
                                                       std::string_view record_id,
                                                       const std::optional<std::string>& origin_given,
                                                       const PrivacyManagementSettings& settings,
                                                       const CompiledPrivacyRules& rules, bool force) {
  TOVA_TRY(auto text, read_record_text_for_privacy(conn, kind, record_id));
  if (!text) return Unit{};
  TOVA_TRY(Metadata stored, read_record_privacy_state(conn, kind, record_id));
  const std::string origin = record_origin(kind, record_id, origin_given, stored, text->unknown_json);
  const std::string& mode = origin_mode(settings, origin);
  TOVA_TRY(auto tag_ids, record_tag_ids(conn, kind, record_id));
  const bool is_private = find_private_tag(tag_ids);
  TOVA_TRY(bool incomplete, ocr_record_incomplete(conn, kind, record_id));
  const std::string text_hash = privacy_text_hash(text->text);
  const bool pending_automatic = apply_is_pending_automatic(stored);

  // Set aside: nothing is checked until the text is there (or changes from the awaited one).
  const bool waits_for_text = is_blank_privacy_text(text->text) || stored.awaiting_text_hash == text_hash;
  bool protected_record = false;
  if (force || waits_for_text) {
    // The present text becomes the awaited one. If it hashes to H, later calls end here again
    // until the text hashes to something else.
    if (!is_private) {
      TOVA_TRY(auto fingerprint, record_privacy_fingerprint(conn, kind, record_id));
      return write_record_privacy_state(conn, kind, record_id,
                                        unchecked_state(origin, std::move(fingerprint), text_hash, incomplete));
    }
    if (pending_automatic && waits_for_text) {
      TOVA_CHECK(lift_private_mark(conn, kind, record_id, tag_ids));
      TOVA_TRY(auto fingerprint, record_privacy_fingerprint(conn, kind, record_id));
      return write_record_privacy_state(conn, kind, record_id,
                                        unchecked_state(origin, std::move(fingerprint), text_hash, incomplete));
    }
    // A forced call does not lift a provisional mark: the record goes on as a protected one.
    if (!pending_automatic) return refresh_record_privacy_state(conn, kind, record_id, stored, settings, rules, true);
  }

  bool evaluate = false;
  Metadata evaluated_state = stored;
  if (is_private) {
    // A lasting mark is never re-evaluated; only its redaction spans are brought up to date.
    if (!pending_automatic) return refresh_record_privacy_state(conn, kind, record_id, stored, settings, rules, false);
    protected_record = true;
  } else if (stored.reason == "dismissed") {
    TOVA_TRY(auto fingerprint, record_privacy_fingerprint(conn, kind, record_id));
    // A dismissal holds for the content it was made on; once the fingerprint differs, the record
    // is open to checking again.
    if (fingerprint_unchanged(fingerprint, stored.content_hash)) return Unit{};
    // The dismissal is cleared before the mode is looked at, so it goes even when checking is off.
    TOVA_CHECK(write_record_privacy_state(conn, kind, record_id, std::nullopt));
    if (mode == "off") return Unit{};
    // Evaluation starts from an empty state, so nothing of the dismissal carries over. The origin
    // was already worked out from the stored source.
    evaluated_state = Metadata{};
    evaluate = true;
  }

  if (!evaluate) {
    const std::string& reason = stored.reason;
    // With checking off, existing marks stay and unmarked records are noted as unchecked with
    // their current fingerprint. No awaited hash is stored, so they are not held back as blank
    // text is.
    if (mode == "off") {
      if (protected_record) return Unit{};
      if (reason.empty() || reason == "clear" || reason == "unchecked") {
        TOVA_TRY(auto fingerprint, record_privacy_fingerprint(conn, kind, record_id));
        return write_record_privacy_state(conn, kind, record_id,
                                          unchecked_state(origin, std::move(fingerprint), std::nullopt, incomplete));
      }
      return Unit{};
    }
    const bool waits_for_batch = protected_record && reason == "batch_pending";
    const bool settled = !protected_record && (reason == "clear" || reason == "unchecked");
    // Unchanged content is not checked again, so switching the mode on does not by itself check
    // old records. A change in OCR completeness is enough to go on, even with the same
    // fingerprint.
    if ((waits_for_batch || settled) && stored.ocr_incomplete == incomplete) {
      TOVA_TRY(auto fingerprint, record_privacy_fingerprint(conn, kind, record_id));
      if (fingerprint_unchanged(fingerprint, stored.content_hash)) return Unit{};
    }
  }

  // Evaluation.
  if (kind == RecordKind::Paste && mode == "detect") {
    TOVA_TRY(auto fingerprint, record_privacy_fingerprint(conn, kind, record_id));
    const std::string config_hash = privacy_config_hash(settings);
    // A paste text already checked under the same settings hash skips the rules, so a settings
    // change that alters the hash makes this shortcut miss.
    TOVA_TRY(bool known_clean, paste_text_privacy_checked(conn, record_id, fingerprint, config_hash));
    if (known_clean) {
      if (protected_record) TOVA_CHECK(lift_private_mark(conn, kind, record_id, tag_ids));
      return write_record_privacy_state(conn, kind, record_id,
                                        clear_state(origin, std::move(fingerprint), config_hash, false));
    }
  }
  // A text exactly at the limit still runs through the rules; one larger is reported as
  // "too_large". With the model enabled the rules do not run here and a usable text becomes
  // "model_pending".
  const bool run_rules = !incomplete && !settings.model_enabled && text->text.size() <= kPrivacyRuleTextLimit;
  PrivacyActivityHandle activity;
  if (run_rules) activity = begin_privacy_activity(PrivacyActivitySource::Automatic, PrivacyActivityStage::Rules);

  PrivacyEvaluation input;
  input.origin = origin;
  input.text_hash = text_hash;
  input.run_rules = run_rules;
  input.rules = &rules;
  input.text = text->text;
  // Null when the rules do not run, since no activity was begun and there is no stage to advance.
  input.activity = run_rules ? &activity : nullptr;
  input.incomplete = incomplete;
  input.unreadable = false;
  input.settings = &settings;
  input.is_private = is_private;
  input.stored = &evaluated_state;
  input.tag_ids = std::move(tag_ids);
  input.kind = kind;
  input.record_id = record_id;
  auto result = evaluate_record_privacy(conn, input);
  if (run_rules)
    finish_privacy_activity(activity, result ? PrivacyActivityOutcome::Completed : PrivacyActivityOutcome::Failed);
  return result;
}

Result<Unit, StorageError> apply_current_record_privacy(const db::Connection& conn, RecordKind kind,
                                                        std::string_view record_id,
                                                        const std::optional<std::string>& origin) {
  // The local snapshot keeps the settings and rules alive for the whole call and makes both come
  // from the same moment.
  PrivacySettingsSnapshot snapshot = privacy_settings_snapshot();
  return apply_record_privacy_result(conn, kind, record_id, origin, snapshot.settings, *snapshot.rules, false);
}

// Forcing sets an unmarked OCR record aside even when its text is readable, and makes a lasting
// mark's spans be computed again.
Result<Unit, StorageError> apply_ocr_record_privacy_forced(const db::Connection& conn, std::string_view record_id) {
  PrivacySettingsSnapshot snapshot = privacy_settings_snapshot();
  return apply_record_privacy_result(conn, RecordKind::Ocr, record_id, std::nullopt, snapshot.settings,
                                     *snapshot.rules, true);
}

Result<Unit, StorageError> apply_private_tag_change(const db::Connection& conn, RecordKind kind,
                                                    std::string_view record_id, bool was_private, bool is_private) {
  if (private_tag_hook_suppressed()) return Unit{};
  if (is_private) {
    TOVA_TRY(Metadata stored, read_record_privacy_state(conn, kind, record_id));
    // A tag edit that keeps the private tag on a provisional mark turns it into a manual one,
    // which later checks no longer lift. Other existing marks stay as they are.
    if (was_private && !apply_is_pending_automatic(stored)) return Unit{};
    Metadata manual;
    manual.reason = "manual";
    manual.marked_at_ms = clock().now_ms();
    PrivacySettingsSnapshot snapshot = privacy_settings_snapshot();
    return refresh_record_privacy_state(conn, kind, record_id, std::move(manual), snapshot.settings,
                                        *snapshot.rules, false);
  }
  if (!was_private) return Unit{};
  TOVA_TRY(Metadata stored, read_record_privacy_state(conn, kind, record_id));
  TOVA_TRY(auto fingerprint, record_privacy_fingerprint(conn, kind, record_id));
  TOVA_TRY(bool incomplete, ocr_record_incomplete(conn, kind, record_id));
  Metadata dismissed;
  dismissed.reason = "dismissed";
  dismissed.source = stored.source;
  // The fingerprint ties the dismissal to the present content; apply_record_privacy_result
  // compares against it to decide whether to check again.
  dismissed.content_hash = std::move(fingerprint);
  dismissed.ocr_incomplete = incomplete;
  return write_record_privacy_state(conn, kind, record_id, dismissed);
}

void install_privacy_record_hooks() {
  // One function serves both the privacy step and the refresh hook. It captures nothing and takes
  // a new settings snapshot on each call, so later settings changes need no new installation.
  auto current = [](const db::Connection& conn, RecordKind kind, std::string_view record_id,
                    const std::optional<std::string>& origin) {
    return apply_current_record_privacy(conn, kind, record_id, origin);
  };
  set_record_privacy_step(current);
  set_record_privacy_refresh_hook(current);
  set_private_tag_change_hook([](const db::Connection& conn, RecordKind kind, std::string_view record_id, bool had,
                                 bool has) { return privacy::apply_private_tag_change(conn, kind, record_id, had, has); });
  set_paste_version_privacy_mark([](const db::Connection& conn, std::string_view record_id) {
    return privacy::mark_paste_version_privacy_checked(conn, record_id);
  });
}

}  // namespace tova::privacy
