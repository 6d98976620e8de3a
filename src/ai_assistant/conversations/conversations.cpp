#include "ai_assistant/conversations/conversations.h"

#include <algorithm>
#include <utility>

#include "ai_assistant/conversations/text.h"
#include "ai_assistant/settings/model.h"
#include "core/json_record.h"
#include "core/text_util.h"
#include "storage/config_dir.h"
#include "storage/store.h"

namespace tova::ai_assistant {

const json::Record<CreateConversationInput>& describe(json::Tag<CreateConversationInput>) {
  static const auto& r = json::describe_record<CreateConversationInput>("CreateConversationInput", [](auto& r) {
    r.field("title", &CreateConversationInput::title);
    r.field("provider", &CreateConversationInput::provider);
    r.field("model", &CreateConversationInput::model);
    r.field("thinkingEnabled", &CreateConversationInput::thinking_enabled);
    r.field("reasoningEffort", &CreateConversationInput::reasoning_effort);
    r.field("guideOnly", &CreateConversationInput::guide_only);
    r.positional(false);
  });
  return r;
}

const json::Record<UpdateConversationInput>& describe(json::Tag<UpdateConversationInput>) {
  static const auto& r = json::describe_record<UpdateConversationInput>("UpdateConversationInput", [](auto& r) {
    r.field("archived", &UpdateConversationInput::archived);
    r.field("pinned", &UpdateConversationInput::pinned);
    r.field("title", &UpdateConversationInput::title);
    r.field("model", &UpdateConversationInput::model);
    r.field("thinkingEnabled", &UpdateConversationInput::thinking_enabled);
    r.field("reasoningEffort", &UpdateConversationInput::reasoning_effort);
    r.field("guideOnly", &UpdateConversationInput::guide_only);
    r.positional(false);
  });
  return r;
}

const json::Record<ConversationSummary>& describe(json::Tag<ConversationSummary>) {
  static const auto& r = json::describe_record<ConversationSummary>("ConversationSummary", [](auto& r) {
    r.field("id", &ConversationSummary::id).required();
    r.field("title", &ConversationSummary::title).required();
    r.field("provider", &ConversationSummary::provider).required();
    r.field("model", &ConversationSummary::model).required();
    r.field("thinkingEnabled", &ConversationSummary::thinking_enabled).required();
    r.field("reasoningEffort", &ConversationSummary::reasoning_effort).required();
    r.field("guideOnly", &ConversationSummary::guide_only).required();
    r.field("pinnedAtMs", &ConversationSummary::pinned_at_ms);
    r.field("archivedAtMs", &ConversationSummary::archived_at_ms);
    r.field("createdAtMs", &ConversationSummary::created_at_ms).required();
    r.field("updatedAtMs", &ConversationSummary::updated_at_ms).required();
    r.field("messageCount", &ConversationSummary::message_count).required();
    r.field("lastPreview", &ConversationSummary::last_preview).required();
  });
  return r;
}

const json::Record<ConversationDetail>& describe(json::Tag<ConversationDetail>) {
  static const auto& r = json::describe_record<ConversationDetail>("ConversationDetail", [](auto& r) {
    r.field("conversation", &ConversationDetail::conversation).required();
    r.field("messages", &ConversationDetail::messages).required();
  });
  return r;
}

const json::Record<ConversationPage>& describe(json::Tag<ConversationPage>) {
  static const auto& r = json::describe_record<ConversationPage>("ConversationPage", [](auto& r) {
    r.field("items", &ConversationPage::items).required();
    r.field("total", &ConversationPage::total).required();
    r.field("activeTotal", &ConversationPage::active_total).required();
    r.field("archivedTotal", &ConversationPage::archived_total).required();
  });
  return r;
}

std::string normalize_conversation_title(std::string_view title) {
  const std::string cleaned = conversation_text::without_controls(conversation_text::trim(title));
  return conversation_text::first_scalars(cleaned, 120);
}

std::string normalize_conversation_provider(std::string_view provider) {
  std::string out = ascii_lower(conversation_text::trim(provider));
  if (out.empty()) return std::string(kDefaultProviderId);
  return out;
}

std::string normalize_conversation_effort(std::string_view effort) {
  const std::string out = ascii_lower(conversation_text::trim(effort));
  if (out == "low" || out == "medium" || out == "max") return out;
  return "high";
}

namespace conversation_sql {

// Archived: `$.archivedAtMs` of extra_json an integer above 0.
constexpr std::string_view kArchivedTest =
    "COALESCE(json_type(extra_json, '$.archivedAtMs') = 'integer' AND json_extract(extra_json, "
    "'$.archivedAtMs') > 0, 0)";

constexpr const char* kSummary =
    "SELECT c.id, c.title, c.provider, c.model, c.thinking_enabled, c.reasoning_effort, c.guide_only, "
    "c.pinned_at_ms, "
    "CASE WHEN json_type(c.extra_json, '$.archivedAtMs') = 'integer' "
    "AND json_extract(c.extra_json, '$.archivedAtMs') > 0 "
    "THEN json_extract(c.extra_json, '$.archivedAtMs') ELSE NULL END, "
    "c.created_at_ms, c.updated_at_ms, "
    "(SELECT COUNT(*) FROM ai_assistant_messages m WHERE m.conversation_pk = c.conversation_pk "
    "AND m.role IN ('user', 'assistant')), "
    "COALESCE((SELECT substr(m.content, 1, 120) FROM ai_assistant_messages m "
    "WHERE m.conversation_pk = c.conversation_pk AND m.role IN ('user', 'assistant') "
    "AND trim(m.content) <> '' ORDER BY m.ordinal DESC, m.message_pk DESC LIMIT 1), '') "
    "FROM ai_assistant_conversations c WHERE c.conversation_pk = ?1";

db::StorageResult<ConversationSummary> read_summary(const db::Statement& s) {
  ConversationSummary out;
  std::int64_t thinking = 0;
  std::int64_t guide = 0;
  TOVA_TRY(out.id, s.get_text(0));
  TOVA_TRY(out.title, s.get_text(1));
  TOVA_TRY(out.provider, s.get_text(2));
  TOVA_TRY(out.model, s.get_text(3));
  TOVA_TRY(thinking, s.get_i64(4));
  TOVA_TRY(out.reasoning_effort, s.get_text(5));
  TOVA_TRY(guide, s.get_i64(6));
  TOVA_TRY(out.pinned_at_ms, s.get_opt_i64(7));
  TOVA_TRY(out.archived_at_ms, s.get_opt_i64(8));
  TOVA_TRY(out.created_at_ms, s.get_i64(9));
  TOVA_TRY(out.updated_at_ms, s.get_i64(10));
  TOVA_TRY(out.message_count, s.get_i64(11));
  TOVA_TRY(out.last_preview, s.get_text(12));
  out.thinking_enabled = thinking != 0;
  out.guide_only = guide != 0;
  return out;
}

// The row key of a public id, or the not-found code.
db::StorageResult<std::int64_t> conversation_pk_of(const db::Connection& conn, std::string_view id) {
  auto pk = conn.query_optional<std::int64_t>(
      "SELECT conversation_pk FROM ai_assistant_conversations WHERE id = ?1", {std::string(id)},
      [](const db::Statement& s) { return s.get_i64(0); });
  if (!pk) return err(std::move(pk).error());
  if (!*pk) return err(coded_storage_error("AI_CONVERSATION_NOT_FOUND"));
  return **pk;
}

db::StorageResult<std::int64_t> execute(const db::Connection& conn, std::string_view sql,
                                        std::vector<db::SqlValue> params) {
  return conn.execute(sql, params);
}

}  // namespace conversation_sql

db::StorageResult<ConversationSummary> load_ai_assistant_conversation_summary(const db::Connection& conn,
                                                                              std::int64_t conversation_pk) {
  auto summary = conn.query_optional<ConversationSummary>(conversation_sql::kSummary, {conversation_pk},
                                                          &conversation_sql::read_summary);
  if (!summary) return err(std::move(summary).error());
  if (!*summary) return err(StorageError(StorageError::Sqlite{SqliteError::no_rows()}));
  return std::move(**summary);
}

db::StorageResult<ConversationSummary> insert_ai_assistant_conversation(Storage& storage,
                                                                        CreateConversationInput input) {
  const std::string title = normalize_conversation_title(input.title.value_or(""));
  const std::string provider = normalize_conversation_provider(input.provider.value_or(""));
  std::string model(conversation_text::trim(input.model.value_or("")));
  if (model.empty()) model = std::string(kDefaultModelId);
  const std::string effort = normalize_conversation_effort(input.reasoning_effort.value_or(""));
  const bool thinking = input.thinking_enabled.value_or(true);
  const bool guide = input.guide_only.value_or(false);

  AiWriteContextGuard write_context{AiWriteContext{}};
  return run_write_transaction(storage, [&](db::Connection& conn) -> db::StorageResult<ConversationSummary> {
    auto id = new_ai_assistant_row_id(conn, "conv");
    if (!id) return err(std::move(id).error());
    const std::int64_t now = conversation_now_ms();
    auto inserted = conn.execute(
        "INSERT INTO ai_assistant_conversations (id, title, provider, model, thinking_enabled, reasoning_effort, "
        "guide_only, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
        {*id, title, provider, model, std::int64_t{thinking ? 1 : 0}, effort, std::int64_t{guide ? 1 : 0}, now});
    if (!inserted) return err(std::move(inserted).error());
    return load_ai_assistant_conversation_summary(conn, conn.last_insert_rowid());
  });
}

db::StorageResult<ConversationDetail> load_ai_assistant_conversation(Storage& storage,
                                                                     std::string_view conversation_id) {
  return run_read_transaction(storage, [&](db::Connection& conn) -> db::StorageResult<ConversationDetail> {
    auto pk = conversation_sql::conversation_pk_of(conn, conversation_id);
    if (!pk) return err(std::move(pk).error());
    auto summary = load_ai_assistant_conversation_summary(conn, *pk);
    if (!summary) return err(std::move(summary).error());
    auto rows = conn.prepare(std::string("SELECT ") + std::string(kStoredMessageColumns) +
                             " FROM ai_assistant_messages WHERE conversation_pk = ?1 "
                             "ORDER BY ordinal ASC, message_pk ASC");
    if (!rows) return err(std::move(rows).error());
    TOVA_CHECK(rows->bind(1, *pk));
    auto messages = collect_ai_assistant_messages(*rows);
    if (!messages) return err(std::move(messages).error());
    return ConversationDetail{std::move(summary).value(), std::move(messages).value()};
  });
}

db::StorageResult<ConversationSummary> patch_ai_assistant_conversation(Storage& storage,
                                                                       std::string_view conversation_id,
                                                                       const UpdateConversationInput& patch) {
  AiWriteContextGuard write_context{AiWriteContext{}};
  return run_write_transaction(storage, [&](db::Connection& conn) -> db::StorageResult<ConversationSummary> {
    auto found = conversation_sql::conversation_pk_of(conn, conversation_id);
    if (!found) return err(std::move(found).error());
    const std::int64_t pk = *found;
    using conversation_sql::execute;
    if (patch.title)
      TOVA_CHECK(execute(conn, "UPDATE ai_assistant_conversations SET title = ?2 WHERE conversation_pk = ?1",
                         {pk, normalize_conversation_title(*patch.title)}));
    if (patch.model) {
      const std::string_view model = conversation_text::trim(*patch.model);
      // An empty or over-long model is ignored, not refused.
      if (!model.empty() && model.size() <= 128)
        TOVA_CHECK(execute(conn, "UPDATE ai_assistant_conversations SET model = ?2 WHERE conversation_pk = ?1",
                           {pk, std::string(model)}));
    }
    if (patch.thinking_enabled)
      TOVA_CHECK(execute(conn,
                         "UPDATE ai_assistant_conversations SET thinking_enabled = ?2 WHERE conversation_pk = ?1",
                         {pk, std::int64_t{*patch.thinking_enabled ? 1 : 0}}));
    if (patch.reasoning_effort)
      TOVA_CHECK(execute(conn,
                         "UPDATE ai_assistant_conversations SET reasoning_effort = ?2 WHERE conversation_pk = ?1",
                         {pk, normalize_conversation_effort(*patch.reasoning_effort)}));
    if (patch.guide_only)
      TOVA_CHECK(execute(conn, "UPDATE ai_assistant_conversations SET guide_only = ?2 WHERE conversation_pk = ?1",
                         {pk, std::int64_t{*patch.guide_only ? 1 : 0}}));
    if (patch.pinned) {
      // Pinning again takes a new time: the conversation moves to the front of the pinned ones.
      db::SqlValue pinned_at = nullptr;
      if (*patch.pinned) pinned_at = conversation_now_ms();
      TOVA_CHECK(execute(conn, "UPDATE ai_assistant_conversations SET pinned_at_ms = ?2 WHERE conversation_pk = ?1",
                         {pk, std::move(pinned_at)}));
    }
    if (patch.archived) {
      if (*patch.archived) {
        // Archiving again keeps the first archive time.
        TOVA_CHECK(execute(conn,
                           "UPDATE ai_assistant_conversations SET extra_json = json_set(extra_json, "
                           "'$.archivedAtMs', CASE WHEN json_type(extra_json, '$.archivedAtMs') = 'integer' "
                           "AND json_extract(extra_json, '$.archivedAtMs') > 0 "
                           "THEN json_extract(extra_json, '$.archivedAtMs') ELSE ?2 END) "
                           "WHERE conversation_pk = ?1",
                           {pk, conversation_now_ms()}));
      } else {
        TOVA_CHECK(execute(conn,
                           "UPDATE ai_assistant_conversations SET extra_json = json_remove(extra_json, "
                           "'$.archivedAtMs') WHERE conversation_pk = ?1",
                           {pk}));
      }
    }
    return load_ai_assistant_conversation_summary(conn, pk);
  });
}

db::StorageResult<ConversationPage> list_ai_assistant_conversation_summaries(Storage& storage,
                                                                             std::optional<std::uint32_t> limit,
                                                                             std::optional<std::uint32_t> offset,
                                                                             bool archived) {
  const std::int64_t page_limit = std::clamp<std::int64_t>(limit.value_or(100), 1, 200);
  const std::int64_t page_offset = offset.value_or(0);
  return run_read_transaction(storage, [&](db::Connection& conn) -> db::StorageResult<ConversationPage> {
    struct Totals {
      std::int64_t all = 0;
      std::int64_t archived = 0;
    };
    auto totals = conn.query_optional<Totals>(
        std::string("SELECT COUNT(*), COALESCE(SUM(") + std::string(conversation_sql::kArchivedTest) +
            "), 0) FROM ai_assistant_conversations",
        {}, [](const db::Statement& s) -> db::StorageResult<Totals> {
          auto all = s.get_i64(0);
          if (!all) return err(std::move(all).error());
          auto arch = s.get_i64(1);
          if (!arch) return err(std::move(arch).error());
          return Totals{*all, *arch};
        });
    if (!totals) return err(std::move(totals).error());
    const Totals counted = totals->value_or(Totals{});

    auto keys = conn.prepare(std::string("SELECT conversation_pk FROM ai_assistant_conversations WHERE ") +
                             std::string(conversation_sql::kArchivedTest) +
                             " = ?3 ORDER BY CASE WHEN pinned_at_ms IS NOT NULL THEN 0 ELSE 1 END ASC, "
                             "pinned_at_ms DESC, updated_at_ms DESC, conversation_pk DESC LIMIT ?1 OFFSET ?2");
    if (!keys) return err(std::move(keys).error());
    TOVA_CHECK(keys->bind_all({page_limit, page_offset, std::int64_t{archived ? 1 : 0}}));
    std::vector<std::int64_t> pks;
    for (;;) {
      auto more = keys->step();
      if (!more) return err(std::move(more).error());
      if (!*more) break;
      auto pk = keys->get_i64(0);
      if (!pk) return err(std::move(pk).error());
      pks.push_back(*pk);
    }
    ConversationPage page;
    for (const std::int64_t pk : pks) {
      auto summary = load_ai_assistant_conversation_summary(conn, pk);
      if (!summary) return err(std::move(summary).error());
      page.items.push_back(std::move(summary).value());
    }
    page.active_total = counted.all - counted.archived;
    page.archived_total = counted.archived;
    page.total = archived ? page.archived_total : page.active_total;
    return page;
  });
}

db::StorageResult<bool> remove_ai_assistant_conversation(Storage& storage, std::string_view conversation_id) {
  AiWriteContextGuard write_context{AiWriteContext{}};
  return run_write_transaction(storage, [&](db::Connection& conn) -> db::StorageResult<bool> {
    auto removed = conn.execute("DELETE FROM ai_assistant_conversations WHERE id = ?1", {std::string(conversation_id)});
    if (!removed) return err(std::move(removed).error());
    return *removed > 0;
  });
}

db::StorageResult<std::int64_t> remove_all_ai_assistant_conversations(Storage& storage) {
  AiWriteContextGuard write_context{AiWriteContext{}};
  return run_write_transaction(storage, [&](db::Connection& conn) {
    return conn.execute("DELETE FROM ai_assistant_conversations");
  });
}

db::StorageResult<ConversationStats> count_ai_assistant_conversations(Storage& storage) {
  return run_read_transaction(storage, [&](db::Connection& conn) -> db::StorageResult<ConversationStats> {
    auto conversations = conn.query_i64("SELECT COUNT(*) FROM ai_assistant_conversations");
    if (!conversations) return err(std::move(conversations).error());
    auto messages = conn.query_i64("SELECT COUNT(*) FROM ai_assistant_messages WHERE role IN ('user', 'assistant')");
    if (!messages) return err(std::move(messages).error());
    return ConversationStats{*conversations, *messages};
  });
}

CreateConversationInput conversation_create_defaults(CreateConversationInput input,
                                                     const Result<AiAssistantConfig>& settings) {
  const AiAssistantConfig config = settings ? *settings : default_ai_assistant_settings();
  // Model, thinking and effort come from the active provider also when the input names another.
  const ProviderConfig active = active_provider_config(config);
  if (!input.provider) input.provider = config.active_provider;
  if (!input.model) input.model = active.model;
  if (!input.thinking_enabled) input.thinking_enabled = active.thinking_enabled;
  if (!input.reasoning_effort) input.reasoning_effort = std::string(reasoning_effort_name(active.reasoning_effort));
  return input;
}

namespace conversation_bodies {

template <typename R>
struct ValueOf;
template <typename T>
struct ValueOf<db::StorageResult<T>> {
  using type = T;
};

template <typename F>
auto with_storage(const StorageState& state, F&& work)
    -> Result<typename ValueOf<std::invoke_result_t<F&, Storage&>>::type, std::string> {
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  auto result = work(**guard);
  if (!result) return err(storage_error_display(result.error()));
  return std::move(result).value();
}

}  // namespace conversation_bodies

Result<ConversationSummary, std::string> create_conversation_body(const StorageState& state,
                                                                  std::optional<CreateConversationInput> input) {
  return conversation_bodies::with_storage(state, [&](Storage& storage) {
    // A settings file that cannot be read is not reported: the built-in settings serve.
    const auto settings = load_ai_assistant_settings(resolve_config_dir());
    return insert_ai_assistant_conversation(
        storage, conversation_create_defaults(input.value_or(CreateConversationInput{}), settings));
  });
}

Result<ConversationPage, std::string> list_conversations_body(const StorageState& state,
                                                              std::optional<std::uint32_t> limit,
                                                              std::optional<std::uint32_t> offset,
                                                              std::optional<bool> archived) {
  return conversation_bodies::with_storage(state, [&](Storage& storage) {
    return list_ai_assistant_conversation_summaries(storage, limit, offset, archived.value_or(false));
  });
}

Result<ConversationDetail, std::string> get_conversation_body(const StorageState& state,
                                                              const std::string& conversation_id) {
  return conversation_bodies::with_storage(
      state, [&](Storage& storage) { return load_ai_assistant_conversation(storage, conversation_id); });
}

Result<ConversationSummary, std::string> update_conversation_body(const StorageState& state,
                                                                  const std::string& conversation_id,
                                                                  const UpdateConversationInput& patch) {
  return conversation_bodies::with_storage(
      state, [&](Storage& storage) { return patch_ai_assistant_conversation(storage, conversation_id, patch); });
}

Result<bool, std::string> delete_conversation_body(const StorageState& state, const std::string& conversation_id) {
  return conversation_bodies::with_storage(
      state, [&](Storage& storage) { return remove_ai_assistant_conversation(storage, conversation_id); });
}

Result<std::int64_t, std::string> clear_conversations_body(const StorageState& state) {
  return conversation_bodies::with_storage(
      state, [&](Storage& storage) { return remove_all_ai_assistant_conversations(storage); });
}

Result<ConversationStats, std::string> count_conversations_body(const StorageState& state) {
  return conversation_bodies::with_storage(
      state, [&](Storage& storage) { return count_ai_assistant_conversations(storage); });
}

}  // namespace tova::ai_assistant
