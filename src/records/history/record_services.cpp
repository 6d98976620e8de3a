/*
 * Supplies what record writers need around an edit: tag ids and review state decoded from stored
 * JSON, LAN mark intents, and forwarding to two installable hooks. The hooks are shared by the
 * whole process behind one mutex, while the intent flag is kept per thread. A `LanMarkIntentScope`
 * therefore affects only writers running on its own thread. Hooks run on the caller's connection,
 * and their result is handed back unchanged.
 */
#include "records/history/record_services.h"

#include <array>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "records/record_pages/statements.h"

namespace tova {

namespace {

// One review approves what the user could look through: a longer list is a malformed argument,
// refused before the command does any work.
Status<> read_review_change_ids(const json::Value& v, std::vector<std::string>& out) {
  // The size is tested before decoding, so an oversized list is never copied into strings: 20,000
  // ids pass, 20,001 are refused. A value that is no array skips this test and goes to the
  // decoder.
  if (v.is_array() && v.as_array().size() > kMaxReviewChangeIds)
    return err(json::invalid_length(v.as_array().size(), fmt::format("at most {} change ids", kMaxReviewChangeIds)));
  TOVA_TRY(out, json::decode<std::vector<std::string>>(v));
  return ok_status();
}

}  // namespace

const json::Record<ManualReview>& describe(json::Tag<ManualReview>) {
  using M = ManualReview;
  static const auto& r = json::describe_record<M>("ManualReview", [](auto& r) {
    // Absent means no approved change; any other key is refused.
    r.field("changeIds", &M::change_ids).read_with(read_review_change_ids);
    r.unknown_keys(json::UnknownKeys::Refuse);
  });
  return r;
}

namespace {

thread_local bool t_lan_mark_intent = false;

// The mutex and the hooks are function-local statics, built on first use, so a hook can be
// installed even during the static initialisation of another source file.
std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
RecordPrivacyRefresh& privacy_hook() {
  static RecordPrivacyRefresh hook;
  return hook;
}
RecordTagEdit& tag_edit_hook() {
  static RecordTagEdit hook;
  return hook;
}

}  // namespace

const json::Enum<RecordKind>& describe(json::Tag<RecordKind>) {
  static const auto& e = json::describe_enum<RecordKind>(
      {{"ocr", RecordKind::Ocr}, {"paste", RecordKind::Paste}, {"path_ref", RecordKind::PathRef}});
  return e;
}

Result<std::vector<std::string>, StorageError> record_tag_ids(const db::Connection& conn, RecordKind kind,
                                                              std::string_view record_id) {
  const std::string sql = fmt::format("SELECT {} FROM {} r WHERE r.id=?1", record_tag_ids_sql(kind),
                                      record_kind_table(kind));
  TOVA_TRY(auto text, conn.query_optional<std::string>(sql, {db::SqlValue(std::string(record_id))},
                                                       [](const db::Statement& s) { return s.get_text(0); }));
  std::vector<std::string> out;
  // A missing record gives an empty list here, not an error; `read_record_note` has already
  // refused missing records before it calls this.
  if (!text) return out;
  auto parsed = json::parse(*text);
  if (!parsed) return err(json_error(parsed.error().to_string()));
  if (!parsed->is_array()) return err(json_error("record tag_ids is not a JSON array: " + *text));
  for (const auto& v : parsed->as_array()) {
    // One wrong element fails the whole read: ["a", 1] returns an error, not a list holding just
    // "a".
    if (!v.is_string()) return err(json_error("record tag_ids is not a JSON array of strings: " + *text));
    out.push_back(v.as_string());
  }
  return out;
}

bool is_privacy_review_reason(std::string_view reason) {
  static constexpr std::array<std::string_view, 6> kReasons = {"too_large",     "unreadable",    "model_error",
                                                                "model_pending", "batch_pending", "review_required"};
  for (auto r : kReasons)
    if (r == reason) return true;
  return false;
}

// Each level is checked for its type before it is read, so absent or oddly typed flags count as
// not pending. {"privacyManagement": {"automatic": true, "reason": "too_large"}} is pending; with
// "automatic" false it is not.
bool privacy_review_pending(const json::Value& unknown_json) {
  if (!unknown_json.is_object()) return false;
  const json::Value* pm = unknown_json.get("privacyManagement");
  if (!pm || !pm->is_object()) return false;
  const json::Value* automatic = pm->get("automatic");
  const json::Value* reason = pm->get("reason");
  return automatic && automatic->is_bool() && automatic->as_bool() && reason && reason->is_string() &&
         is_privacy_review_reason(reason->as_string());
}

bool lan_mark_intent_flag() { return t_lan_mark_intent; }

// Saving the old value makes scopes nest: an inner scope restores true, and the outer one then
// restores false. The object must be destroyed on the thread that created it, since the destructor
// writes that thread's flag.
LanMarkIntentScope::LanMarkIntentScope() : previous_(std::exchange(t_lan_mark_intent, true)) {}
LanMarkIntentScope::~LanMarkIntentScope() { t_lan_mark_intent = previous_; }

Result<Unit, StorageError> note_lan_mark_intent(const db::Connection& conn, RecordKind kind,
                                                std::string_view record_id, std::string_view marker) {
  // Temporary tables belong to one connection, so the question has to be put to the same `conn`
  // that will do the insert.
  TOVA_TRY(auto exists, conn.query_i64("SELECT EXISTS(SELECT 1 FROM sqlite_temp_master WHERE type='table' AND "
                                       "name='tovaline_lan_mark_intents')"));
  if (exists == 0) return Unit{};
  // OR IGNORE skips a row that would break a uniqueness constraint instead of failing the caller's
  // write.
  TOVA_CHECK(conn.execute("INSERT OR IGNORE INTO temp.tovaline_lan_mark_intents(kind,id,marker) VALUES (?1,?2,?3)",
                          {db::SqlValue(std::string(record_kind_name(kind))), db::SqlValue(std::string(record_id)),
                           db::SqlValue(std::string(marker))}));
  return Unit{};
}

void set_record_privacy_refresh_hook(RecordPrivacyRefresh hook) {
  std::lock_guard lock(hooks_mutex());
  // A call already under way works on its own copy, so the previous hook may still be running
  // after this returns.
  privacy_hook() = std::move(hook);
}

Result<Unit, StorageError> refresh_record_privacy_after_edit(const db::Connection& conn, RecordKind kind,
                                                             std::string_view record_id,
                                                             const std::optional<std::string>& origin) {
  // The hook is copied under the lock and called after its release. Calling it with the lock held
  // would make other threads wait for its work, and would deadlock if the hook installed another
  // one.
  RecordPrivacyRefresh hook;
  {
    std::lock_guard lock(hooks_mutex());
    hook = privacy_hook();
  }
  // Calling an empty `std::function` throws, so the case without a hook must return first.
  if (!hook) return Unit{};
  return hook(conn, kind, record_id, origin);
}

void set_record_tag_edit_hook(RecordTagEdit hook) {
  std::lock_guard lock(hooks_mutex());
  tag_edit_hook() = std::move(hook);
}

Result<Unit, StorageError> apply_record_tag_edit(const db::Connection& conn, RecordKind kind,
                                                 std::string_view record_id, const std::vector<std::string>& tag_ids) {
  RecordTagEdit hook;
  {
    std::lock_guard lock(hooks_mutex());
    hook = tag_edit_hook();
  }
  // With a hook installed even an empty list is passed on; the shortcut below applies only without
  // one.
  if (hook) return hook(conn, kind, record_id, tag_ids);
  if (tag_ids.empty()) return Unit{};
  return err(StorageError::invalid_data(fmt::format("记录 {} 的标签无法写入：标签功能尚未启用", record_id)));
}

}  // namespace tova
