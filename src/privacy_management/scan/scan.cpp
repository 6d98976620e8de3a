/*
 * A repeating pass on the blocking pool settles private records whose check is unfinished, at most
 * one per pass. It first re-evaluates one blank "unreadable" record; if there is none, it captures
 * the settings, generations and one waiting record, runs the model with no lock held, and then
 * reads the record again inside a write transaction. The token, text and generations decide
 * whether the answer still belongs to the record before a verdict is stored. The process-wide stop
 * flag is shared by the loop and the model call, so an exit ends both.
 */
#include "privacy_management/scan/scan.h"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/events.h"
#include "core/private_tags.h"
#include "core/runtime.h"
#include "privacy_management/activity/activity.h"
#include "privacy_management/apply/apply.h"
#include "privacy_management/batch/release.h"
#include "privacy_management/model_seam.h"
#include "privacy_management/rules/config_hash.h"
#include "privacy_management/rules/merge.h"
#include "privacy_management/state/state.h"
#include "records/history/record_services.h"
#include "settings/settings.h"
#include "storage/store.h"

namespace tova::privacy {

namespace {

// The query texts below are never destroyed: the scan loop may still run one while the process
// exits.

// The private records of the three kinds with their unknown_json; soft-deleted OCR records are
// not private records here.
const std::string& scan_private_source() {
  // The first SELECT names the columns of the whole union, and the queries built on it rely on
  // kind, id and unknown_json.
  static const std::string& text = *new std::string(
      "SELECT 'ocr' kind,r.id,r.unknown_json FROM ocr_records r JOIN ocr_record_tags rt ON "
      "rt.record_pk=r.record_pk JOIN tags t ON t.tag_pk=rt.tag_pk WHERE t.id='system:private' AND "
      "r.deleted_at_ms IS NULL\n"
      " UNION ALL SELECT 'paste',r.id,r.unknown_json FROM paste_items r JOIN paste_item_tags rt ON "
      "rt.item_pk=r.item_pk JOIN tags t ON t.tag_pk=rt.tag_pk WHERE t.id='system:private'\n"
      " UNION ALL SELECT 'path_ref',r.id,r.unknown_json FROM path_references r JOIN path_reference_tags rt ON "
      "rt.path_ref_pk=r.path_ref_pk JOIN tags t ON t.tag_pk=rt.tag_pk WHERE t.id='system:private'");
  return text;
}

// Automatic "unreadable" marks on OCR records and paste items whose text is blank.
const std::string& scan_repair_query() {
  // Only tab, line feed, carriage return and space count as blank here. Path references never
  // qualify, because both text conditions name another kind.
  static const std::string& text = *new std::string(
      "SELECT p.kind,p.id FROM (" + scan_private_source() + ") p\n" +
      "             WHERE json_extract(p.unknown_json,'$.privacyManagement.automatic')=1\n"
      "             AND json_extract(p.unknown_json,'$.privacyManagement.reason')='unreadable'\n"
      "             AND ((p.kind='ocr' AND EXISTS(SELECT 1 FROM ocr_records r WHERE r.id=p.id AND "
      "trim(r.result, char(9)||char(10)||char(13)||' ')=''))\n"
      "               OR (p.kind='paste' AND EXISTS(SELECT 1 FROM paste_items r WHERE r.id=p.id AND "
      "trim(COALESCE(r.text_content,''),char(9)||char(10)||char(13)||' ')='')))\n"
      "             LIMIT 1");
  return text;
}

// The one record to work on: the earliest marked among those whose redaction waits, that wait for
// the model, or whose failed or review state was stored under another configuration (?1).
const std::string& scan_work_query() {
  // A missing token reads as '', which is also how scan_verdict compares it. A missing config_hash
  // reads as '' and so differs from a non-empty ?1. A record in "model_error" or "review_required"
  // under the current hash is left out; otherwise one failing record would be picked again on
  // every pass. A waiting redaction qualifies whether or not the mark is automatic.
  static const std::string& text = *new std::string(
      "SELECT kind,id,COALESCE(json_extract(unknown_json,'$.privacyManagement.token'),'') FROM (" +
      scan_private_source() +
      ") WHERE json_extract(unknown_json,'$.privacyManagement.redaction_pending')=1 OR "
      "(json_extract(unknown_json,'$.privacyManagement.automatic')=1 AND "
      "(json_extract(unknown_json,'$.privacyManagement.reason')='model_pending' OR "
      "(json_extract(unknown_json,'$.privacyManagement.reason') IN ('model_error','review_required') AND "
      "COALESCE(json_extract(unknown_json,'$.privacyManagement.config_hash'),'')<>?1))) ORDER BY "
      "json_extract(unknown_json,'$.privacyManagement.marked_at_ms') LIMIT 1");
  return text;
}

constexpr std::string_view kModelDisabled = "privacy_model_disabled";
constexpr std::string_view kModelCancelled = "privacy_model_cancelled";

// Every source other than "clipboard" follows the screenshot mode.
bool scan_record_mode_detect(const PrivacyManagementSettings& settings, const Metadata& state) {
  const std::string& mode = state.source == "clipboard" ? settings.clipboard_mode : settings.screenshot_mode;
  return mode == "detect";
}
bool scan_record_mode_off(const PrivacyManagementSettings& settings, const Metadata& state) {
  const std::string& mode = state.source == "clipboard" ? settings.clipboard_mode : settings.screenshot_mode;
  return mode == "off";
}

// These are the same three reasons scan_work_query selects. The two must agree, or a record would
// be picked that the verdict then leaves untouched.
bool scan_pending_reason(std::string_view reason) {
  return reason == "model_error" || reason == "review_required" || reason == "model_pending";
}

// What the read step captured; compared again before anything is written.
struct ScanContext {
  PrivacyManagementSettings settings;
  std::uint64_t settings_generation = 0;
  std::string config_hash;
  std::uint64_t model_generation = 0;
  // Tells whether the storage was exchanged between reading and writing; if so, the verdict is not
  // written.
  std::uint64_t storage_generation = 0;
  RecordKind kind = RecordKind::Ocr;
  std::string id;
  // Empty when the record has no token.
  std::string token;
  // The exact text the model saw. Span offsets refer to it, so they mean nothing once the record's
  // text differs.
  std::string scanned_text;
  bool run_model = false;
};

// What the read transaction found. It is returned as a whole and moved into the context only after
// the read has succeeded.
struct ScanPick {
  RecordKind kind = RecordKind::Ocr;
  std::string id;
  std::string token;
  std::string text;
  bool run_model = false;
  std::uint64_t model_generation = 0;
};

// Step 1: one automatic "unreadable" mark on a blank text is evaluated again.
Result<std::optional<ScanChangedRecord>> scan_repair_unreadable(const StorageState& state) {
  auto storage = read_storage_state(state);
  if (!storage) return err(std::move(storage).error());
  auto writer = lock_writer_connection(**storage);
  if (!writer) return err(writer.error().display());
  const db::Connection& conn = **writer;
  // Declared after the writer, so it is destroyed while the writer is still held. Ordinary error
  // returns roll back through fail instead.
  detail::RollbackOnUnwind unwind(conn);
  auto fail = [&conn](const StorageError& e) -> Result<std::optional<ScanChangedRecord>> {
    detail::rollback_if_open(conn);
    return err(e.display());
  };
  if (auto begun = detail::begin_write_transaction(conn); !begun) return fail(begun.error());
  struct Row {
    std::string kind;
    std::string id;
  };
  auto row = conn.query_optional<Row>(scan_repair_query(), {}, [](const db::Statement& stmt) -> Result<Row, StorageError> {
    TOVA_TRY(auto kind, stmt.get_text(0));
    TOVA_TRY(auto id, stmt.get_text(1));
    return Row{std::move(kind), std::move(id)};
  });
  if (!row) return fail(row.error());
  if (!*row) {
    // Nothing to repair, nothing written: rolled back rather than committed, so that a pass every
    // second does not write (and sync) the database for nothing.
    detail::rollback_if_open(conn);
    return std::optional<ScanChangedRecord>{};
  }
  auto kind = parse_record_kind((*row)->kind);
  if (!kind) return fail(kind.error());
  // The row was found in this same transaction, so the evaluation works on the state the query
  // matched.
  if (auto applied = apply_current_record_privacy(conn, *kind, (*row)->id, std::nullopt); !applied) {
    return fail(applied.error());
  }
  if (auto done = detail::finish_write_transaction(conn); !done) return fail(done.error());
  return std::optional<ScanChangedRecord>(ScanChangedRecord{*kind, (*row)->id});
}

// Steps 2 to 5 on one read connection: the record to work on, its state, the model decision and
// its text. None when nothing needs work.
Result<std::optional<ScanPick>, StorageError> scan_pick_record(Storage& storage, const ScanContext& ctx) {
  // One read transaction covers the query, the state and the text, so they describe the same
  // moment of the database.
  return run_read_transaction(storage, [&ctx](db::Connection& conn) -> Result<std::optional<ScanPick>, StorageError> {
    auto stmt = conn.prepare(scan_work_query());
    if (!stmt) return err(std::move(stmt).error());
    TOVA_CHECK(stmt->bind(1, ctx.config_hash));
    TOVA_TRY(bool has_row, stmt->step());
    if (!has_row) return std::optional<ScanPick>{};
    ScanPick pick;
    TOVA_TRY(auto kind_text, stmt->get_text(0));
    TOVA_TRY(pick.id, stmt->get_text(1));
    TOVA_TRY(pick.token, stmt->get_text(2));
    // Kind, id and token have been taken out by now; the statement is finished before other reads
    // use the connection.
    stmt->reset();
    TOVA_TRY(pick.kind, parse_record_kind(kind_text));
    TOVA_TRY(auto state, read_record_privacy_state(conn, pick.kind, pick.id));
    TOVA_TRY(bool incomplete, ocr_record_incomplete(conn, pick.kind, pick.id));
    // A waiting redaction needs the model even when the mode of its source is not "detect".
    // Incomplete OCR rules the model out in both cases, but the record is still returned so that
    // the verdict can settle it.
    pick.run_model = ctx.settings.model_enabled &&
                     (scan_record_mode_detect(ctx.settings, state) || state.redaction_pending) && !incomplete;
    TOVA_TRY(auto text, read_record_text_for_privacy(conn, pick.kind, pick.id));
    if (text) pick.text = std::move(text->text);
    // Taken before the model starts, so that a retry requested during the check is noticed at the
    // write.
    pick.model_generation = model_check_generation();
    return std::optional<ScanPick>(std::move(pick));
  });
}

// Changed leads to a change event for the record; Nothing ends the pass quietly.
enum class VerdictEffect { Nothing, Changed };

Metadata scan_settle_without_text(Metadata state, const std::string& hash) {
  // A record without a privacy text can never be checked: what waits on it is settled, so that it
  // leaves the work set instead of being picked first forever.
  state.redaction_pending = false;
  state.token.reset();
  // The current hash keeps the record out of the work query until the configuration changes. A
  // mark that is not automatic keeps its reason and loses only the redaction wait and the token.
  if (state.automatic && scan_pending_reason(state.reason)) {
    state.reason = "review_required";
    state.config_hash = hash;
  }
  return state;
}

// Step 8, inside the write transaction under the settings read guard.
Result<VerdictEffect, StorageError> scan_verdict(const db::Connection& conn, const ScanContext& ctx,
                                                 const CompiledPrivacyRules& rules,
                                                 const Result<PrivacyDetection>& detection) {
  // State and text are read again here, because the record may have been edited, retagged or
  // deleted while the model ran.
  TOVA_TRY(Metadata current, read_record_privacy_state(conn, ctx.kind, ctx.id));
  TOVA_TRY(auto text, read_record_text_for_privacy(conn, ctx.kind, ctx.id));
  const bool same_token = current.token.value_or(std::string()) == ctx.token;
  const PrivacyManagementSettings& settings = ctx.settings;
  auto write = [&](const Metadata& state) -> Result<VerdictEffect, StorageError> {
    TOVA_CHECK(write_record_privacy_state(conn, ctx.kind, ctx.id, state));
    return VerdictEffect::Changed;
  };

  // The work query's condition without its hash comparison, applied to the state as it is now.
  const bool waits = current.redaction_pending || (current.automatic && scan_pending_reason(current.reason));
  if (!text) {
    // An OCR record without text is gone or soft-deleted; leave it alone.
    if (!same_token || !waits || ctx.kind == RecordKind::Ocr) return VerdictEffect::Nothing;
    TOVA_TRY(auto tags, record_tag_ids(conn, ctx.kind, ctx.id));
    if (!find_private_tag(tags)) return VerdictEffect::Nothing;
    Metadata settled = scan_settle_without_text(current, ctx.config_hash);
    // A record already settled under this hash comes out identical, and writing it would announce
    // a change that did not happen.
    if (settled == current) return VerdictEffect::Nothing;
    return write(settled);
  }
  const std::string& now_text = text->text;

  if (current.redaction_pending) {
    // Another token means the wait that was picked has been replaced; the answer in hand belongs
    // to the old one, and a later pass takes up the new one.
    if (!same_token) return VerdictEffect::Nothing;  // R0
    // The spans were measured on the old text and could point anywhere in the new one, so the
    // state is worked out again instead of being completed.
    if (now_text != ctx.scanned_text) {              // R1
      TOVA_CHECK(refresh_record_privacy_state(conn, ctx.kind, ctx.id, current, settings, rules, false));
      return VerdictEffect::Changed;
    }
    // Equal text is not enough: the record's fingerprint must also match the one stored when the
    // redaction began to wait.
    TOVA_TRY(auto fingerprint, record_privacy_fingerprint(conn, ctx.kind, ctx.id));
    if (fingerprint != current.redaction_checked) {  // R2
      TOVA_CHECK(refresh_record_privacy_state(conn, ctx.kind, ctx.id, current, settings, rules, false));
      return VerdictEffect::Changed;
    }
    // R3
    Metadata next = current;
    // The wait ends whatever the model said. With the model off, incomplete OCR or a failed check,
    // the record is left without a redaction instead of being picked again on each pass.
    next.redaction_pending = false;
    next.redaction.reset();
    next.token.reset();
    TOVA_TRY(bool incomplete, ocr_record_incomplete(conn, ctx.kind, ctx.id));
    if (settings.model_enabled && !incomplete && detection) {
      TOVA_TRY(next.redaction, validate_redaction_spans(conn, ctx.kind, ctx.id, now_text, *detection));
      // An automatic mark takes over the new match details only if something was found; an empty
      // answer keeps the details that explain the existing mark.
      if (current.automatic && !detection->categories.empty()) next.matches = stored_match_details(*detection);
    }
    return write(next);
  }

  // The mark is no longer automatic, has already been settled, or carries another token, so this
  // answer does not apply to it.
  if (!current.automatic || !scan_pending_reason(current.reason) || !same_token) return VerdictEffect::Nothing;  // A0

  TOVA_TRY(bool incomplete, ocr_record_incomplete(conn, ctx.kind, ctx.id));
  const std::string text_hash = privacy_text_hash(now_text);
  if (incomplete) {  // A1
    // A verdict on partial text could miss what is still unread, so the detection is ignored and
    // the record goes to review with the current hashes.
    Metadata next = current;
    next.reason = "review_required";
    next.ocr_incomplete = true;
    next.content_hash = text_hash;
    next.config_hash = ctx.config_hash;
    return write(next);
  }
  // The text can differ from what the model saw, or the stored hash can already have been out of
  // step with it when the record was picked. In both cases the old mark does not describe the
  // present text.
  if (now_text != ctx.scanned_text || current.content_hash != text_hash) {
    // With the mode off or the model disabled no new check will follow, so the record goes to
    // review. Otherwise the evaluation starts over with no detection passed in, since the one at
    // hand describes other text.
    if (scan_record_mode_off(settings, current) || !settings.model_enabled) {  // A2
      Metadata next = current;
      next.reason = "review_required";
      next.content_hash = text_hash;
      next.config_hash = ctx.config_hash;
      return write(next);
    }
    // A3
    TOVA_CHECK(apply_record_privacy_result(conn, ctx.kind, ctx.id, std::nullopt, settings, rules, false));
    return VerdictEffect::Changed;
  }
  TOVA_TRY(auto tags, record_tag_ids(conn, ctx.kind, ctx.id));
  // Without the private tag there is no mark left to confirm or lift.
  if (!find_private_tag(tags)) return VerdictEffect::Nothing;  // A4
  Metadata next = current;
  next.config_hash = ctx.config_hash;
  // Tested before the failed detection below. With the model disabled the detection is an error as
  // well, and the record would otherwise be stored as "model_error" instead of going to review.
  if (!scan_record_mode_detect(settings, current) || !settings.model_enabled) {  // A5
    next.reason = "review_required";
    return write(next);
  }
  // This covers a failed merge as well as a failed model, for example an enabled rule that does
  // not compile. The hash set above keeps the record from being retried under the same
  // configuration.
  if (!detection) {  // A6
    next.reason = "model_error";
    return write(next);
  }
  // Nothing was found, so the private tag is taken off, which also removes the record from the
  // source of the work query. The fingerprint is read only after the tags have been written.
  if (detection->categories.empty()) {  // A7
    remove_private_tag(tags);
    TOVA_CHECK(with_privacy_write_source(conn, ctx.kind, ctx.id, tags));
    TOVA_TRY(auto fingerprint, record_privacy_fingerprint(conn, ctx.kind, ctx.id));
    // Built from an empty state, so the token, categories, matches and redaction of the lifted
    // mark are not carried over; only the source survives.
    Metadata clear;
    clear.source = current.source;
    clear.reason = "clear";
    clear.content_hash = std::move(fingerprint);
    clear.config_hash = ctx.config_hash;
    return write(clear);
  }
  // A8
  next.marked_at_ms = clock().now_ms();
  // Neither reason is one of the pending ones, so the record leaves the work set and a later
  // configuration change does not bring it back.
  next.reason = settings.combine_rules ? "combined" : "model";
  TOVA_TRY(next.redaction, validate_redaction_spans(conn, ctx.kind, ctx.id, now_text, *detection));
  next.categories = detection->categories;
  next.matches = stored_match_details(*detection);
  next.token.reset();
  return write(next);
}

// NotWritten is a normal end in which the answer no longer applied or changed nothing; Failed
// becomes an error of the pass.
enum class WriteOutcome { Written, NotWritten, Failed };

// Step 7: the storage must be the one read, then, under the writer and the settings read guard,
// the settings and generations must be those the check ran under.
WriteOutcome scan_write(const StorageState& state, const ScanContext& ctx,
                        const Result<privacy_model::ModelCheckResult>& model) {
  auto storage = read_storage_state(state);
  if (!storage) return WriteOutcome::Failed;
  // An exchanged storage may hold other records, so a verdict from the old one is dropped before
  // the writer is locked.
  if (state.generation().load() != ctx.storage_generation) return WriteOutcome::NotWritten;
  auto writer = lock_writer_connection(**storage);
  if (!writer) return WriteOutcome::Failed;
  const db::Connection& conn = **writer;
  detail::RollbackOnUnwind unwind(conn);
  if (auto begun = detail::begin_write_transaction(conn); !begun) {
    detail::rollback_if_open(conn);
    return WriteOutcome::Failed;
  }
  VerdictEffect effect = VerdictEffect::Nothing;
  {
    // Held until the transaction has ended, so the settings cannot change under the write.
    auto cache = read_privacy_settings_cache();
    if (!cache) {
      detail::rollback_if_open(conn);
      return WriteOutcome::Failed;
    }
    // If any of the three differs, the transaction ends without a verdict. The record keeps its
    // waiting state and a later pass checks it under the new settings.
    if (cache->settings() == ctx.settings && cache->generation() == ctx.settings_generation &&
        model_check_generation() == ctx.model_generation) {
      const CompiledPrivacyRules& rules = *cache->rules();
      // The merge happens here and not right after the model, so that the rules come from the same
      // guarded cache as the settings just compared. A model error is carried on as a failed
      // detection for the verdict to handle.
      Result<PrivacyDetection> detection =
          model ? merge_model_and_rules(ctx.settings, rules, ctx.scanned_text, *model)
                : Result<PrivacyDetection>(err(model.error()));
      auto verdict = scan_verdict(conn, ctx, rules, detection);
      if (!verdict) {
        detail::rollback_if_open(conn);
        return WriteOutcome::Failed;
      }
      effect = *verdict;
    }
    // Still inside the cache's scope: the settings guard is released only after the transaction
    // has finished.
    if (auto done = detail::finish_write_transaction(conn); !done) {
      detail::rollback_if_open(conn);
      return WriteOutcome::Failed;
    }
  }
  return effect == VerdictEffect::Changed ? WriteOutcome::Written : WriteOutcome::NotWritten;
}

struct ScanProcessFlag {
  // Set by the first start and not cleared again, so later starts in this process do nothing.
  std::atomic<bool> started{false};
  // Set by the exit before it stops the model worker: a check the exit cut short says nothing about
  // the record, and a "model_error" written for it would stand until the user retries.
  privacy_model::CancelFlag stopping{false};
};
ScanProcessFlag& scan_process_flag() {
  static ScanProcessFlag flag;
  return flag;
}

// One pass on the blocking pool, then the next after the pause.
struct ScanLoop : std::enable_shared_from_this<ScanLoop> {
  ScanLoop(EventEmitter& app_, Runtime& runtime_, StorageState storage_, std::chrono::milliseconds pause_)
      : app(app_), runtime(runtime_), storage(std::move(storage_)), pause(pause_) {}

  void run_pass() {
    // Needs no lock, because the next pass is scheduled only at the end of this one and two passes
    // of one loop never overlap.
    if (first) {
      first = false;
      // Marks an earlier process's batch left behind become ordinary pending marks first.
      try {
        (void)release_stale_batch_pending(storage);
      } catch (...) {
      }
    }
    // Returning here schedules nothing further, which ends the loop and lets go of its last
    // reference.
    if (scan_process_flag().stopping.load()) return;
    try {
      auto result = privacy_scan_pass(storage);
      // A failed pass and a pass without a change both emit nothing.
      if (result && *result) app.emit(kPrivacyChangedEvent, scan_changed_payload(**result));
    } catch (...) {
      // An abnormal end counts as a failed pass; the next one follows as usual.
    }
    // The captured pointer keeps the loop alive through the pause. The timer only hands the pass
    // to the blocking pool, so the database and model work does not run in the timer's callback.
    auto self = shared_from_this();
    runtime.spawn_after(pause, [self] { self->runtime.spawn_blocking([self] { self->run_pass(); }); });
  }

  // Held by reference, as is the runtime, so both must outlive the loop; the storage state is the
  // loop's own copy.
  EventEmitter& app;
  Runtime& runtime;
  StorageState storage;
  std::chrono::milliseconds pause;
  bool first = true;
};

}  // namespace

json::Value scan_changed_payload(const ScanChangedRecord& change) {
  json::Object out;
  out.append("kind", std::string(record_kind_name(change.kind)));
  out.append("id", change.id);
  return json::Value(std::move(out));
}

Result<std::optional<ScanChangedRecord>> privacy_scan_pass(const StorageState& state) {
  TOVA_TRY(auto repaired, scan_repair_unreadable(state));
  // A repair uses up the pass, since one pass reports at most one changed record; waiting checks
  // follow in the next.
  if (repaired) return repaired;

  ScanContext ctx;
  {
    auto current = current_privacy_settings();
    ctx.settings = std::move(current.settings);
    ctx.settings_generation = current.generation;
  }
  // One value serves both the work query and the stored state. If the two differed, a settled
  // record would be picked again at once.
  ctx.config_hash = privacy_config_hash(ctx.settings);
  std::optional<ScanPick> pick;
  {
    auto storage = read_storage_state(state);
    if (!storage) return err(std::string(kPrivacyReadFailed));
    ctx.storage_generation = state.generation().load();
    auto picked = scan_pick_record(**storage, ctx);
    if (!picked) return err(std::string(kPrivacyReadFailed));
    pick = std::move(*picked);
  }
  if (!pick) {
    // With no record waiting, the model worker is not needed until new work appears.
    release_idle_privacy_model_worker();
    return std::optional<ScanChangedRecord>{};
  }
  ctx.kind = pick->kind;
  ctx.id = std::move(pick->id);
  ctx.token = std::move(pick->token);
  ctx.scanned_text = std::move(pick->text);
  ctx.run_model = pick->run_model;
  ctx.model_generation = pick->model_generation;

  // The model runs with no lock held, on what was captured; the write compares it all again.
  std::optional<PrivacyActivityHandle> activity;
  bool model_failed = false;
  bool model_cancelled = false;
  // Stands for "not run". If the model is skipped, the verdict receives an error and settles the
  // record without a detection.
  Result<privacy_model::ModelCheckResult> model = err(std::string(kModelDisabled));
  if (ctx.run_model) {
    // The settings are compared once more before the costly call, because the write would throw
    // the answer away if they had changed since the read.
    auto again = current_privacy_settings();
    if (again.settings == ctx.settings && again.generation == ctx.settings_generation &&
        model_check_generation() == ctx.model_generation) {
      activity.emplace(begin_privacy_activity(PrivacyActivitySource::Automatic, PrivacyActivityStage::ModelWaiting));
      // Points into the optional, which is not reassigned and outlives the model call that uses
      // the pointer.
      PrivacyActivityHandle* handle = &*activity;
      model = check_text_with_privacy_model(ctx.settings, ctx.scanned_text, &scan_process_flag().stopping,
                                            [handle](int phase) {
        set_privacy_activity_stage(*handle,
                                   phase == 0 ? PrivacyActivityStage::ModelWaiting : PrivacyActivityStage::Model);
      });
      set_privacy_activity_stage(*handle, PrivacyActivityStage::Committing);
      model_failed = !model;
      model_cancelled = model_failed && model.error() == kModelCancelled;
    }
  }
  // Tested after the model and before the write. A check cut short by the exit stores nothing, so
  // the record is still waiting when the scan next runs.
  if (scan_process_flag().stopping.load()) {
    if (activity) finish_privacy_activity(*activity, PrivacyActivityOutcome::Cancelled);
    return std::optional<ScanChangedRecord>{};
  }

  const WriteOutcome outcome = scan_write(state, ctx, model);
  if (activity) {
    PrivacyActivityOutcome finished = PrivacyActivityOutcome::Cancelled;
    if (model_cancelled) {
      finished = PrivacyActivityOutcome::Cancelled;
    } else if (outcome == WriteOutcome::Failed) {
      finished = PrivacyActivityOutcome::Failed;
    } else if (outcome == WriteOutcome::Written) {
      // A written record can still mean a failed activity: the write may have stored
      // "model_error". An answer that was not written keeps the initial Cancelled.
      finished = model_failed ? PrivacyActivityOutcome::Failed : PrivacyActivityOutcome::Completed;
    }
    finish_privacy_activity(*activity, finished);
  }
  if (outcome == WriteOutcome::Failed) return err(std::string(kPrivacyWriteFailed));
  if (outcome == WriteOutcome::NotWritten) return std::optional<ScanChangedRecord>{};
  return std::optional<ScanChangedRecord>(ScanChangedRecord{ctx.kind, ctx.id});
}

void run_background_privacy_scan(EventEmitter& app, Runtime& runtime, const StorageState& storage,
                                 std::chrono::milliseconds pause) {
  // Returns at once; from here only the scheduled closures own the loop. The started flag is not
  // consulted, so each call begins a loop of its own.
  auto loop = std::make_shared<ScanLoop>(app, runtime, storage, pause);
  runtime.spawn_blocking([loop] { loop->run_pass(); });
}

void start_background_privacy_scan(EventEmitter& app, Runtime& runtime, const StorageState& storage) {
  // The exchange makes setting and testing one step, so two callers at the same time cannot both
  // start a loop.
  if (scan_process_flag().started.exchange(true)) return;
  run_background_privacy_scan(app, runtime, storage);
}

bool background_privacy_scan_started() { return scan_process_flag().started.load(); }

// Does not wait: a running pass notices the flag at its next test, and the model call has been
// given the same flag.
void stop_background_privacy_scan() { scan_process_flag().stopping.store(true); }

namespace scan_seam {
// Lets a scan run again after a stop in the same process; the started flag keeps its value.
void reset_stop() { scan_process_flag().stopping.store(false); }
}  // namespace scan_seam

}  // namespace tova::privacy
