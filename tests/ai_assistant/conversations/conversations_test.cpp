// The conversation store: normalisation on insert and patch, the marks and their times, list order
// with pins, activity and key ties, limits and totals, previews and counts without tool messages,
// removal, statistics, the JSON forms and the create defaults from the assistant settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_assistant/conversations/conversations.h"
#include "ai_assistant/settings/model.h"
#include "core/json_record.h"
#include "platform/credential_store.h"
#include "platform/memory_credential_store.h"
#include "storage/config_dir.h"
#include "store_fixture.h"
#include "support/scratch.h"

namespace tova::ai_assistant {
namespace {

using testing::ConversationStoreTest;

// Calls the conversation store directly, not through the command dispatcher, and compares the
// returned summaries with what SQL and a fresh load say about the same rows. The pure text rules
// come first, then the tests on the store fixture, whose clock stands still until tick() moves it,
// so expected times are exact sums. Raw SQL sets up rows and extra_json values that the store
// functions would not write themselves. The last group also puts a settings file in a scratch
// directory and goes through create_conversation_body, where defaults are chosen before the
// insert.
TEST(ConversationNormalisation, TitleProviderAndEffort) {
  const std::string long_title = std::string(200, 'x');
  // Control characters inside a title are dropped without a replacement, so a, tab, b, newline, c
  // becomes abc. The trim comes before the cut: 119 y, a space and two more characters make 122,
  // and the cut at 120 leaves the space at the end.
  struct TitleCase {
    std::string in, out;
  } titles[] = {
      {long_title, std::string(120, 'x')},
      {"  a\tb\nc  ", "abc"},
      {"     ", ""},
      {std::string(119, 'y') + " \xE4\xB8\xAD\xE6\x96\x87", std::string(119, 'y') + " "},  // cut, not re-trimmed
  };
  for (const auto& c : titles) EXPECT_EQ(normalize_conversation_title(c.in), c.out) << c.in;
  EXPECT_EQ(normalize_conversation_provider("  OpenAI "), "openai");
  // A blank provider is not an error; it falls back to the built-in one.
  EXPECT_EQ(normalize_conversation_provider(" "), "deepseek");
  // Case and outer spaces do not matter for the effort. A word outside the known ones, or no word,
  // becomes high and is never refused, so callers get no sign that their value was replaced.
  struct EffortCase {
    std::string in, out;
  } efforts[] = {{"Medium", "medium"}, {" LOW ", "low"}, {"max", "max"}, {"high", "high"},
                 {"extreme", "high"},  {"", "high"},     {"mid", "high"}};
  for (const auto& c : efforts) EXPECT_EQ(normalize_conversation_effort(c.in), c.out) << c.in;
}

using ConversationStoreOpsTest = ConversationStoreTest;

TEST_F(ConversationStoreOpsTest, InsertNormalisesAndReturnsTheNewSummary) {
  CreateConversationInput input;
  // The tab goes before the length is measured. If the cut came first, the tab would use up one of
  // the 120 places and only 119 t would be left.
  input.title = std::string("\t") + std::string(130, 't');
  // The provider is trimmed and lower-cased, while the model below is only trimmed and keeps its
  // capitals.
  input.provider = "  KIMI ";
  input.model = "  Model-X  ";
  input.reasoning_effort = "MAX";
  input.thinking_enabled = false;
  input.guide_only = true;
  auto made = insert_ai_assistant_conversation(storage(), input);
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_EQ(made->title, std::string(120, 't'));
  EXPECT_EQ(made->provider, "kimi");
  EXPECT_EQ(made->model, "Model-X");
  EXPECT_EQ(made->reasoning_effort, "max");
  EXPECT_FALSE(made->thinking_enabled);
  EXPECT_TRUE(made->guide_only);
  // Exact equality holds because the clock has not been moved since the insert.
  EXPECT_EQ(made->created_at_ms, clock_->now_ms());
  EXPECT_EQ(made->created_at_ms, made->updated_at_ms);
  EXPECT_EQ(made->message_count, 0);
  EXPECT_EQ(made->last_preview, "");
  EXPECT_FALSE(made->pinned_at_ms);
  EXPECT_FALSE(made->archived_at_ms);
  // A new row starts with an empty JSON object here; archiving later writes its mark into this
  // same column.
  EXPECT_EQ(text_of("SELECT extra_json FROM ai_assistant_conversations WHERE id = ?1", {made->id}), "{}");

  // With nothing given, the insert itself supplies the provider, model, effort and thinking flag.
  // No settings file takes part at this level.
  auto bare = insert_ai_assistant_conversation(storage(), CreateConversationInput{});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->title, "");
  EXPECT_EQ(bare->provider, "deepseek");
  EXPECT_EQ(bare->model, "deepseek-flash");
  EXPECT_EQ(bare->reasoning_effort, "high");
  EXPECT_TRUE(bare->thinking_enabled);
  EXPECT_FALSE(bare->guide_only);
}

TEST_F(ConversationStoreOpsTest, WritesRunWithTheDefaultSource) {
  // An AI write context on the thread must not reach the conversation writes.
  AiWriteContext ai;
  ai.source = kWriteSourceAi;
  ai.operation_id = "op";
  // The guard puts the AI context on this thread until the end of the test. The insert may set its
  // own context while it writes, but the outer one must be in force again once it returns.
  AiWriteContextGuard outer{ai};
  const auto conv = make_conversation("T");
  EXPECT_FALSE(conv.id.empty());
  EXPECT_EQ(current_ai_write_context().source, kWriteSourceAi);  // restored afterwards
}

TEST_F(ConversationStoreOpsTest, UnknownIdsFailForLoadAndPatchButNotForRemove) {
  const auto conv = make_conversation("Keep");
  auto loaded = load_ai_assistant_conversation(storage(), "conv_nope");
  ASSERT_FALSE(loaded);
  // The shown text is the storage error's own prefix followed by the code, so a comparison with
  // the bare code would not match.
  EXPECT_EQ(storage_error_display(loaded.error()), "数据格式错误：AI_CONVERSATION_NOT_FOUND");
  UpdateConversationInput patch;
  patch.title = "x";
  auto patched = patch_ai_assistant_conversation(storage(), "conv_nope", patch);
  ASSERT_FALSE(patched);
  EXPECT_EQ(storage_error_display(patched.error()), "数据格式错误：AI_CONVERSATION_NOT_FOUND");
  // The failed patch must not have reached another row; an update without its id condition would
  // have retitled this one.
  EXPECT_EQ(load(conv.id).conversation.title, "Keep");
  // Removal answers whether a row went. An unknown id is therefore a successful call holding
  // false, and the two levels have to be checked separately.
  auto removed = remove_ai_assistant_conversation(storage(), "conv_nope");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  // Ids match exactly: no case folding.
  std::string upper = conv.id;
  // The cast to unsigned char is needed because toupper has undefined behaviour for negative char
  // values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(load_ai_assistant_conversation(storage(), upper));
}

TEST_F(ConversationStoreOpsTest, PatchAppliesFieldsAndNeverMovesUpdatedAt) {
  const auto conv = make_conversation("Old");
  const std::int64_t updated = conv.updated_at_ms;
  // Time has to pass before the patch; otherwise a patch that wrongly wrote the activity time
  // would store the same number and go unnoticed.
  tick(100);
  UpdateConversationInput patch;
  patch.title = "  New\ttitle ";
  patch.thinking_enabled = false;
  patch.reasoning_effort = "Medium";
  patch.guide_only = true;
  auto s = patch_ai_assistant_conversation(storage(), conv.id, patch);
  ASSERT_TRUE(s) << s.error().debug();
  EXPECT_EQ(s->title, "Newtitle");
  EXPECT_FALSE(s->thinking_enabled);
  EXPECT_EQ(s->reasoning_effort, "medium");
  EXPECT_TRUE(s->guide_only);
  EXPECT_EQ(s->updated_at_ms, updated);

  // Model: blank or over 128 bytes ignored without error; 128 bytes stored.
  struct ModelCase {
    // An overlong model is dropped whole and the stored one stays, unlike a title, which is cut:
    // 129 bytes change nothing, 128 are stored in full.
    std::string in, stored;
  } models[] = {{"   ", "deepseek-flash"},
                {std::string(129, 'm'), "deepseek-flash"},
                {std::string(128, 'm'), std::string(128, 'm')},
                {"  Trim-Me ", "Trim-Me"}};
  for (const auto& c : models) {
    UpdateConversationInput p;
    p.model = c.in;
    auto r = patch_ai_assistant_conversation(storage(), conv.id, p);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->model, c.stored) << c.in;
    // Puts the known model back after each case, so that finding deepseek-flash means the patch
    // left the column alone.
    exec("UPDATE ai_assistant_conversations SET model = 'deepseek-flash'");
  }

  // An empty patch checks the id and answers the current summary.
  auto same = patch_ai_assistant_conversation(storage(), conv.id, UpdateConversationInput{});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->title, "Newtitle");
  EXPECT_EQ(same->updated_at_ms, updated);
}

TEST_F(ConversationStoreOpsTest, ArchivingKeepsItsFirstTimeAndPinningAgainTakesANewOne) {
  const auto conv = make_conversation("A");
  // The extra key shows that marking and unmarking edit only their own entry in extra_json and do
  // not rewrite the whole object.
  exec("UPDATE ai_assistant_conversations SET extra_json = '{\"keep\":1}'");
  UpdateConversationInput archive;
  archive.archived = true;
  tick(10);
  const std::int64_t first = clock_->now_ms();
  EXPECT_EQ(patch_ai_assistant_conversation(storage(), conv.id, archive)->archived_at_ms, first);
  tick(10);
  // Archiving what is already archived keeps the earlier time, although the clock has moved 10 ms
  // since.
  EXPECT_EQ(patch_ai_assistant_conversation(storage(), conv.id, archive)->archived_at_ms, first);
  UpdateConversationInput unarchive;
  unarchive.archived = false;
  EXPECT_FALSE(patch_ai_assistant_conversation(storage(), conv.id, unarchive)->archived_at_ms);
  EXPECT_EQ(text_of("SELECT extra_json FROM ai_assistant_conversations"), "{\"keep\":1}");
  EXPECT_TRUE(patch_ai_assistant_conversation(storage(), conv.id, unarchive));  // never archived: fine
  EXPECT_EQ(text_of("SELECT extra_json FROM ai_assistant_conversations"), "{\"keep\":1}");
  tick(10);
  // Two ticks of 10 ms have passed since the first archiving. Unarchiving forgot the old time, so
  // the new mark is first + 20 and not first.
  EXPECT_EQ(patch_ai_assistant_conversation(storage(), conv.id, archive)->archived_at_ms, first + 20);

  // A zero or text archive value counts as not archived, and archiving replaces it.
  exec("UPDATE ai_assistant_conversations SET extra_json = '{\"archivedAtMs\":0}'");
  EXPECT_FALSE(load(conv.id).conversation.archived_at_ms);
  EXPECT_EQ(patch_ai_assistant_conversation(storage(), conv.id, archive)->archived_at_ms, clock_->now_ms());

  UpdateConversationInput pin;
  pin.pinned = true;
  const std::int64_t pinned_first = clock_->now_ms();
  EXPECT_EQ(patch_ai_assistant_conversation(storage(), conv.id, pin)->pinned_at_ms, pinned_first);
  tick(5);
  // Pinning has the opposite rule: a repeated pin takes the current time, which moves the
  // conversation to the front of the pinned ones.
  EXPECT_EQ(patch_ai_assistant_conversation(storage(), conv.id, pin)->pinned_at_ms, pinned_first + 5);
  UpdateConversationInput unpin;
  unpin.pinned = false;
  EXPECT_FALSE(patch_ai_assistant_conversation(storage(), conv.id, unpin)->pinned_at_ms);
  // The clock has advanced 35 ms over this test, yet no archive or pin patch moved the activity
  // time, so marking does not disturb the list order by activity.
  EXPECT_EQ(load(conv.id).conversation.updated_at_ms, conv.updated_at_ms);
}

TEST_F(ConversationStoreOpsTest, ListOrdersPinsFirstThenActivityThenNewerKey) {
  // Four conversations created at one instant (equal times fall back to the newer row).
  const auto a = make_conversation("a");
  const auto b = make_conversation("b");
  const auto c = make_conversation("c");
  const auto d = make_conversation("d");
  const auto e = make_conversation("e");
  tick(10);
  // An append, unlike a patch, moves the conversation's activity time, which lifts b over the
  // unpinned rows made at the same instant.
  append_ok(b.id, "user", "activity");  // b most recent activity
  UpdateConversationInput pin;
  pin.pinned = true;
  tick(10);
  ASSERT_TRUE(patch_ai_assistant_conversation(storage(), c.id, pin));
  tick(10);
  ASSERT_TRUE(patch_ai_assistant_conversation(storage(), a.id, pin));  // pinned latest: first
  UpdateConversationInput archive;
  archive.archived = true;
  ASSERT_TRUE(patch_ai_assistant_conversation(storage(), e.id, archive));

  auto page = list_ai_assistant_conversation_summaries(storage(), std::nullopt, std::nullopt, false);
  ASSERT_TRUE(page) << page.error().debug();
  std::vector<std::string> order;
  for (const auto& s : page->items) order.push_back(s.title);
  // With creation at T, a was pinned at T+30 and c at T+20, so they lead in that order. Then come
  // b, active at T+10, and d, still at T. The archived e is left out.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "b", "d"}));
  // The total belongs to the view asked for, while the active and archived totals are the same
  // whichever view is listed.
  EXPECT_EQ(page->total, 4);
  EXPECT_EQ(page->active_total, 4);
  EXPECT_EQ(page->archived_total, 1);

  ASSERT_TRUE(patch_ai_assistant_conversation(storage(), d.id, pin));  // an archived pin leads its view too
  ASSERT_TRUE(patch_ai_assistant_conversation(storage(), d.id, archive));
  auto archived = list_ai_assistant_conversation_summaries(storage(), std::nullopt, std::nullopt, true);
  ASSERT_TRUE(archived);
  ASSERT_EQ(archived->items.size(), 2u);
  // Without its pin d would come second: both rows have the same activity time, and e is the newer
  // one.
  EXPECT_EQ(archived->items[0].title, "d");
  EXPECT_EQ(archived->items[1].title, "e");
  EXPECT_EQ(archived->total, 2);
  EXPECT_EQ(archived->active_total, 3);
  EXPECT_EQ(archived->archived_total, 2);

  // Archive values that are not positive integers count as active.
  exec("UPDATE ai_assistant_conversations SET extra_json = '{\"archivedAtMs\":\"5\"}' WHERE id = ?1", {e.id});
  auto active = list_ai_assistant_conversation_summaries(storage(), std::nullopt, std::nullopt, false);
  ASSERT_TRUE(active);
  // The text "5" is not an integer, so e returns to the active view and the count goes from 3 to
  // 4.
  EXPECT_EQ(active->active_total, 4);
  EXPECT_EQ(active->items.back().title, "e");
  EXPECT_FALSE(active->items.back().archived_at_ms);
}

TEST_F(ConversationStoreOpsTest, ListLimitsAndOffsets) {
  // Rows are written by SQL to get known ids and distinct times: conv_0 is active at 1000 and
  // conv_204, the newest, at 1204.
  for (int i = 0; i < 205; ++i)
    exec("INSERT INTO ai_assistant_conversations (id, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?2)",
         {"conv_" + std::to_string(i), std::int64_t{1000 + i}});
  // No limit means 100; 0 is raised to 1 and 500 lowered to 200. Offset 200 leaves 5 of the 205
  // rows. An offset at or past the end gives an empty page without error, even one too large for a
  // signed 32-bit number.
  struct Case {
    std::optional<std::uint32_t> limit, offset;
    std::size_t items;
  } cases[] = {{std::nullopt, std::nullopt, 100}, {0u, std::nullopt, 1},  {500u, std::nullopt, 200},
               {7u, 200u, 5},                     {10u, 205u, 0},         {10u, 4000000000u, 0}};
  for (const auto& c : cases) {
    auto page = list_ai_assistant_conversation_summaries(storage(), c.limit, c.offset, false);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->items.size(), c.items) << c.limit.value_or(999) << "/" << c.offset.value_or(999);
    // The totals ignore limit and offset, so a caller can work out the number of pages even from
    // an empty page.
    EXPECT_EQ(page->total, 205);
    EXPECT_EQ(page->archived_total, 0);
  }
  auto first = list_ai_assistant_conversation_summaries(storage(), 2u, 1u, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->items[0].id, "conv_203");  // newest activity first, one skipped
}

TEST_F(ConversationStoreOpsTest, PreviewAndCountsSkipToolMessages) {
  const auto conv = make_conversation("T");
  EXPECT_EQ(load(conv.id).conversation.last_preview, "");
  append_ok(conv.id, "user", "  " + std::string(130, 'p'));
  // Blank and empty answers count as messages but are passed over for the preview, which therefore
  // still shows the user's text. The count is 1 + 2 = 3, with the tool message left out.
  append_ok(conv.id, "assistant", "   ");
  append_ok(conv.id, "assistant", "");
  append_ok(conv.id, "tool", "tool output");
  auto s = load(conv.id).conversation;
  EXPECT_EQ(s.last_preview, "  " + std::string(118, 'p'));  // untrimmed, 120 characters
  EXPECT_EQ(s.message_count, 3);
  append_ok(conv.id, "assistant", "\xE4\xB8\xAD answer");
  EXPECT_EQ(load(conv.id).conversation.last_preview, "\xE4\xB8\xAD answer");

  const auto tools_only = make_conversation("U");
  append_ok(tools_only.id, "tool", "x");
  auto page = list_ai_assistant_conversation_summaries(storage(), std::nullopt, std::nullopt, false);
  ASSERT_TRUE(page);
  // Looks the row up by id because its place in the list does not matter here. The list must
  // follow the same tool-message rule as a single load.
  for (const auto& item : page->items)
    if (item.id == tools_only.id) {
      EXPECT_EQ(item.last_preview, "");
      EXPECT_EQ(item.message_count, 0);
    }

  UpdateConversationInput archive;
  archive.archived = true;
  ASSERT_TRUE(patch_ai_assistant_conversation(storage(), conv.id, archive));
  auto stats = count_ai_assistant_conversations(storage());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->conversation_count, 2);
  // One user message and three assistant ones, two of them blank, make 4.
  EXPECT_EQ(stats->message_count, 4);  // archived conversations included, tool messages not
}

TEST_F(ConversationStoreOpsTest, RemoveTakesTheMessagesAndClearCountsTheRows) {
  const auto a = make_conversation("a");
  const auto b = make_conversation("b");
  append_ok(a.id, "user", "x");
  append_ok(b.id, "user", "y");
  auto removed = remove_ai_assistant_conversation(storage(), a.id);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(*remove_ai_assistant_conversation(storage(), a.id));
  // Only b's message is left, so the removal took a's messages along and touched no others.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM ai_assistant_messages"), 1);
  // Neither mark protects a conversation from the clearing below.
  UpdateConversationInput mark;
  mark.pinned = true;
  mark.archived = true;
  ASSERT_TRUE(patch_ai_assistant_conversation(storage(), b.id, mark));
  make_conversation("c");
  auto cleared = remove_all_ai_assistant_conversations(storage());
  ASSERT_TRUE(cleared);
  // The answer counts conversations, not messages: b and c.
  EXPECT_EQ(*cleared, 2);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM ai_assistant_messages"), 0);
  EXPECT_EQ(*remove_all_ai_assistant_conversations(storage()), 0);
}

TEST_F(ConversationStoreOpsTest, JsonFormsWriteEveryKeyInOrder) {
  const auto conv = make_conversation("T");
  // One number serves for both times because a new row is created and last active at the same
  // moment.
  const std::string ts = std::to_string(conv.created_at_ms);
  // Absent marks are written as null and not left out, so every summary has the same keys. The
  // detail and page forms below must nest exactly this text.
  const std::string summary = "{\"id\":\"" + conv.id +
                              "\",\"title\":\"T\",\"provider\":\"deepseek\",\"model\":\"deepseek-flash\","
                              "\"thinkingEnabled\":true,\"reasoningEffort\":\"high\",\"guideOnly\":false,"
                              "\"pinnedAtMs\":null,\"archivedAtMs\":null,\"createdAtMs\":" +
                              ts + ",\"updatedAtMs\":" + ts + ",\"messageCount\":0,\"lastPreview\":\"\"}";
  EXPECT_EQ(json::encode_text(conv), summary);
  EXPECT_EQ(json::encode_text(load(conv.id)), "{\"conversation\":" + summary + ",\"messages\":[]}");
  auto page = list_ai_assistant_conversation_summaries(storage(), std::nullopt, std::nullopt, false);
  ASSERT_TRUE(page);
  EXPECT_EQ(json::encode_text(*page), "{\"items\":[" + summary + "],\"total\":1,\"activeTotal\":1,\"archivedTotal\":0}");
}

TEST(ConversationInputJson, NullIsAbsentUnknownKeysIgnoredOtherTypesRefused) {
  auto create = json::decode_text<CreateConversationInput>("{\"title\":null,\"other\":1,\"model\":\"m\"}");
  ASSERT_TRUE(create) << create.error();
  // Null reads as not given. In the patch below, a null title therefore means no change and cannot
  // be used to clear the title.
  EXPECT_FALSE(create->title);
  EXPECT_EQ(create->model, "m");
  // Values are not converted: a text where a boolean belongs fails the whole input, not just that
  // member.
  EXPECT_FALSE(json::decode_text<CreateConversationInput>("{\"thinkingEnabled\":\"yes\"}"));
  auto patch = json::decode_text<UpdateConversationInput>("{\"pinned\":false,\"title\":null}");
  ASSERT_TRUE(patch);
  // An explicit false differs from an absent member: false unpins, absent leaves the pin as it is.
  EXPECT_EQ(patch->pinned, false);
  EXPECT_FALSE(patch->title);
  EXPECT_FALSE(json::decode_text<UpdateConversationInput>("\"x\""));
  EXPECT_FALSE(json::decode_text<UpdateConversationInput>("[true]"));
}

// Points the settings and credential lookups at a scratch directory and an in-memory store, so the
// defaults depend only on what each test writes.
class ConversationCreateDefaultsTest : public ConversationStoreTest {
 protected:
  void SetUp() override {
    ConversationStoreTest::SetUp();
    set_credential_store(credentials_);
    set_config_dir_override(config_.path());
  }
  // Both replacements are global, so they are taken back here; otherwise later tests in the
  // process would go on using this fixture's objects.
  void TearDown() override {
    set_config_dir_override(std::nullopt);
    set_credential_store(nullptr);
    ConversationStoreTest::TearDown();
  }
  void write_settings(const std::string& text) {
    std::filesystem::create_directories(config_.path());
    ::tova::testing::write_file(config_.path() / "ai-assistant-settings.json", text);
  }
  // On failure the error text is reported and an empty summary returned, so the test goes on to
  // its own checks without dereferencing a failed result.
  ConversationSummary create(std::optional<CreateConversationInput> input) {
    auto made = create_conversation_body(*state_, std::move(input));
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return made ? *made : ConversationSummary{};
  }

  std::shared_ptr<MemoryCredentialStore> credentials_ = std::make_shared<MemoryCredentialStore>();
  ::tova::testing::ScratchDir config_;
};

TEST_F(ConversationCreateDefaultsTest, ReadableSettingsFillWhatTheInputLeavesOut) {
  write_settings(
      "{\"version\":1,\"enabled\":true,\"activeProvider\":\" Kimi \",\"allowSettingsDiagnosis\":true,"
      "\"sidebarCompact\":false,\"providers\":{\"kimi\":{\"model\":\"kimi-k2\",\"thinkingEnabled\":false,"
      "\"reasoningEffort\":\"low\"}}}");
  // No input object at all is accepted too. The active provider is normalised before its entry is
  // looked up, so " Kimi " finds the settings under kimi.
  auto s = create(std::nullopt);
  EXPECT_EQ(s.provider, "kimi");
  EXPECT_EQ(s.model, "kimi-k2");
  EXPECT_FALSE(s.thinking_enabled);
  EXPECT_EQ(s.reasoning_effort, "low");
  EXPECT_EQ(s.title, "");
  EXPECT_FALSE(s.guide_only);

  // Another provider named: model, thinking and effort still from the active provider.
  CreateConversationInput input;
  // Naming a provider replaces only the provider. The other defaults are not looked up again for
  // it, which gives openai together with kimi-k2.
  input.provider = "  OPENAI ";
  input.title = "Mine";
  s = create(input);
  EXPECT_EQ(s.provider, "openai");
  EXPECT_EQ(s.model, "kimi-k2");
  EXPECT_EQ(s.reasoning_effort, "low");
  EXPECT_EQ(s.title, "Mine");

  CreateConversationInput given;
  // Given values win over the settings and are still normalised on the way in: Medium is stored as
  // medium, and true replaces the stored false.
  given.reasoning_effort = "Medium";
  given.thinking_enabled = true;
  given.model = "own";
  s = create(given);
  EXPECT_EQ(s.reasoning_effort, "medium");
  EXPECT_TRUE(s.thinking_enabled);
  EXPECT_EQ(s.model, "own");
}

TEST_F(ConversationCreateDefaultsTest, UnreadableSettingsGiveTheBuiltInValues) {
  write_settings("{ not json");
  // A broken settings file does not stop a conversation from being created; the error is swallowed
  // and the built-in values are used.
  auto s = create(CreateConversationInput{});
  EXPECT_EQ(s.provider, "deepseek");
  EXPECT_EQ(s.model, "deepseek-flash");
  EXPECT_TRUE(s.thinking_enabled);
  EXPECT_EQ(s.reasoning_effort, "high");
  // The pure step alike, from an error.
  const auto defaults = conversation_create_defaults(CreateConversationInput{}, Result<AiAssistantConfig>(err("x")));
  EXPECT_EQ(defaults.provider, "deepseek");
  EXPECT_EQ(defaults.reasoning_effort, "high");
}

}  // namespace
}  // namespace tova::ai_assistant
