// create, list, get, update and delete of assistant conversations through the command dispatcher:
// the argument errors before the window check, the window check before anything is read or
// stopped, the answers' shapes, and the turn stop a deletion gives before it deletes.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "command_fixture.h"

namespace tova::ai_assistant::testing {
namespace {

// The whole text a caller gets, a prefix in Chinese ("data format error") and then the code. The
// tests compare it for equality, so a change to the prefix fails them too.
constexpr const char* kNotFound = "数据格式错误：AI_CONVERSATION_NOT_FOUND";

// The summary the built-in settings give a conversation created at the fixture's clock.
std::string default_summary(const std::string& id) {
  // Compared as compact text, so the order of the keys counts as well as their values. It holds
  // only while the fixture's clock has not been ticked and the conversation has neither a title
  // nor messages.
  return R"({"id":")" + id +
         R"(","title":"","provider":"deepseek","model":"deepseek-flash","thinkingEnabled":true,)"
         R"("reasoningEffort":"high","guideOnly":false,"pinnedAtMs":null,"archivedAtMs":null,)"
         R"("createdAtMs":1700000000000,"updatedAtMs":1700000000000,"messageCount":0,"lastPreview":""})";
}

// A missing id or one that is not a string gives an empty string, so a malformed answer fails the
// caller's comparison instead of dereferencing null.
std::string id_of(const json::Value& summary) {
  const json::Value* id = summary.get("id");
  return id && id->is_string() ? id->as_string() : std::string();
}

using ConversationCommands = ConversationCommandTest;

// Every command, with arguments that decode, refused from any web view but exactly "main";
// nothing is read, stopped or written.
TEST_F(ConversationCommands, OnlyTheMainWindowIsAnswered) {
  // The calls below use the id of a conversation that exists, so a refusal cannot come from a
  // failed lookup.
  const ConversationSummary kept = make_conversation("Kept");
  const std::string id = kept.id;
  struct Call {
    const char* name;
    std::string args;
  };
  const std::vector<Call> calls = {
      {"create_ai_assistant_conversation", R"({"input":{"title":"New"}})"},
      {"list_ai_assistant_conversations", "{}"},
      {"get_ai_assistant_conversation", R"({"conversationId":")" + id + R"("})"},
      {"update_ai_assistant_conversation", R"({"conversationId":")" + id + R"(","patch":{"title":"Changed"}})"},
      {"delete_ai_assistant_conversation", R"({"conversationId":")" + id + R"("})"},
  };
  // Near misses of "main" by case, suffix and surrounding spaces, and the empty label: a check
  // that folded case, trimmed or compared only the beginning would let one of them through.
  for (const std::string label : {"capture", "Main", "MAIN", "main2", " main", "main ", ""}) {
    for (const Call& c : calls) {
      EXPECT_EQ(refusal(label, c.name, c.args), "AI_ASSISTANT_ACCESS_DENIED") << "'" << label << "' " << c.name;
    }
  }
  // Each command that got past the check would leave a mark here: a create raises the count, a
  // delete lowers it and records a stop, and an update changes the title. A list or get leaves
  // none and is caught by the refusal above.
  EXPECT_TRUE(stops().empty());
  EXPECT_EQ(conversations_now(), 1);
  EXPECT_EQ(text_of("SELECT title FROM ai_assistant_conversations WHERE id = ?1", {id}), "Kept");
}

// The bridge's argument error comes first, from any window, and nothing is stopped.
TEST_F(ConversationCommands, UndecodableArgumentsAreRefusedBeforeTheWindowCheck) {
  // key is the top-level argument that the error must name. A wrong type deeper down is reported
  // under it as well: {"patch":{"pinned":"yes"}} names patch, not pinned.
  struct Case {
    const char* name;
    const char* args;
    const char* key;
  };
  // No conversation is created in this test, so "conv_x" would give the not-found text if an
  // update got past decoding. The limit 4294967296 is 2^32, the first value too big for 32
  // unsigned bits; 4294967295 is accepted in the list test below.
  const std::vector<Case> cases = {
      {"get_ai_assistant_conversation", "{}", "conversationId"},
      {"get_ai_assistant_conversation", R"({"conversationId":7})", "conversationId"},
      {"delete_ai_assistant_conversation", "{}", "conversationId"},
      {"delete_ai_assistant_conversation", R"({"conversationId":null})", "conversationId"},
      {"update_ai_assistant_conversation", R"({"patch":{}})", "conversationId"},
      {"update_ai_assistant_conversation", R"({"conversationId":"conv_x"})", "patch"},
      {"update_ai_assistant_conversation", R"({"conversationId":"conv_x","patch":null})", "patch"},
      {"update_ai_assistant_conversation", R"({"conversationId":"conv_x","patch":"title"})", "patch"},
      {"update_ai_assistant_conversation", R"({"conversationId":"conv_x","patch":3})", "patch"},
      {"update_ai_assistant_conversation", R"({"conversationId":"conv_x","patch":true})", "patch"},
      {"update_ai_assistant_conversation", R"({"conversationId":"conv_x","patch":{"pinned":"yes"}})", "patch"},
      {"create_ai_assistant_conversation", R"({"input":{"thinkingEnabled":"true"}})", "input"},
      {"create_ai_assistant_conversation", R"({"input":{"title":5}})", "input"},
      {"create_ai_assistant_conversation", R"({"input":"chat"})", "input"},
      {"list_ai_assistant_conversations", R"({"limit":-1})", "limit"},
      {"list_ai_assistant_conversations", R"({"limit":1.5})", "limit"},
      {"list_ai_assistant_conversations", R"({"limit":4294967296})", "limit"},
      {"list_ai_assistant_conversations", R"({"offset":-3})", "offset"},
      {"list_ai_assistant_conversations", R"({"archived":"true"})", "archived"},
  };
  // "capture" is what proves the order: the window check would refuse it, so an argument error
  // from there means that decoding came first.
  for (const char* label : {"main", "capture"}) {
    for (const Case& c : cases) {
      const std::string text = refusal(label, c.name, c.args);
      const std::string expected = std::string("invalid args `") + c.key + "` for command `" + c.name + "`";
      // rfind with position 0 tries only the start of the text, so this is a prefix test: 0 on a
      // match, npos otherwise. What follows the command's name, such as the reason for the
      // failure, is left open.
      EXPECT_EQ(text.rfind(expected, 0), 0u) << label << " " << c.name << " " << c.args << ": " << text;
    }
  }
  EXPECT_TRUE(stops().empty());
  // The bad create calls wrote no conversation either.
  EXPECT_EQ(conversations_now(), 0);
}

// An absent, null, empty or only-unknown input takes every value from the store's defaults.
TEST_F(ConversationCommands, CreateWithoutValuesAnswersTheDefaultSummary) {
  // regex_match needs the whole string to fit, so a longer id or one with uppercase hex digits
  // fails.
  const std::regex id_form("conv_[0-9a-f]{24}");
  for (const char* args : {"{}", R"({"input":null})", R"({"input":{}})", R"({"input":{"title":null,"colour":"red"}})"}) {
    const json::Value made = answer("create_ai_assistant_conversation", args);
    // The id cannot be known beforehand, so it is taken from the answer, checked for its form and
    // then put into the expected summary, which lets the rest be compared as one text.
    const std::string id = id_of(made);
    EXPECT_TRUE(std::regex_match(id, id_form)) << id;
    EXPECT_EQ(json::to_compact(made), default_summary(id)) << args;
  }
  // One conversation for each of the four forms of input; none of them is refused or answered
  // without being stored.
  EXPECT_EQ(conversations_now(), 4);
}

// What the input leaves out comes from the saved settings' active provider; what it gives is
// normalised by the store.
TEST_F(ConversationCommands, CreateFillsGapsFromTheSettingsAndNormalisesTheRest) {
  // The values for kimi all differ from the built-in ones (deepseek, deepseek-flash, thinking on,
  // high), so a match below can only come from this file. "enabled" is false here and a create is
  // still answered.
  write_settings(R"({"version":1,"enabled":false,"activeProvider":"kimi","allowSettingsDiagnosis":true,)"
                 R"("sidebarCompact":false,"providers":{"kimi":{"model":"moonshot-v1","thinkingEnabled":false,)"
                 R"("reasoningEffort":"low"}}})");
  const json::Value defaults = answer("create_ai_assistant_conversation");
  EXPECT_EQ(defaults.get("provider")->as_string(), "kimi");
  EXPECT_EQ(defaults.get("model")->as_string(), "moonshot-v1");
  EXPECT_FALSE(defaults.get("thinkingEnabled")->as_bool());
  EXPECT_EQ(defaults.get("reasoningEffort")->as_string(), "low");

  // Every field is given and differs from the settings above, so a value taken from them by
  // mistake would show.
  const json::Value given = answer("create_ai_assistant_conversation",
                                   R"({"input":{"title":"  Plan\tthe trip  ","provider":" OpenAI ","model":" gpt-x ",)"
                                   R"("thinkingEnabled":true,"reasoningEffort":"Medium","guideOnly":true}})");
  // The \t in the JSON text is a tab. The outer spaces go and the tab is removed without a space
  // in its place, so "Plan\tthe" becomes "Planthe"; the ordinary space before "trip" stays.
  EXPECT_EQ(given.get("title")->as_string(), "Planthe trip");
  // Provider and reasoning effort are put in lower case; the provider and the model also lose
  // their outer spaces.
  EXPECT_EQ(given.get("provider")->as_string(), "openai");
  EXPECT_EQ(given.get("model")->as_string(), "gpt-x");
  EXPECT_TRUE(given.get("thinkingEnabled")->as_bool());
  EXPECT_EQ(given.get("reasoningEffort")->as_string(), "medium");
  EXPECT_TRUE(given.get("guideOnly")->as_bool());
  // The other provider still takes the active provider's defaults for what it leaves out.
  const json::Value other = answer("create_ai_assistant_conversation", R"({"input":{"provider":"deepseek"}})");
  EXPECT_EQ(other.get("model")->as_string(), "moonshot-v1");
  EXPECT_EQ(other.get("reasoningEffort")->as_string(), "low");
}

// Creates through the command rather than the store's helper, so the id that one command answers
// is shown to work in the other. A conversation without messages has an empty array, not null.
TEST_F(ConversationCommands, GetAnswersTheSummaryAndAnEmptyMessageList) {
  const std::string id = id_of(answer("create_ai_assistant_conversation"));
  const json::Value detail = answer("get_ai_assistant_conversation", R"({"conversationId":")" + id + R"("})");
  EXPECT_EQ(json::to_compact(detail), R"({"conversation":)" + default_summary(id) + R"(,"messages":[]})");
  // An id of the right form that no conversation has is refused with an error, not answered with
  // null.
  EXPECT_EQ(refusal("main", "get_ai_assistant_conversation", R"({"conversationId":"conv_000000000000000000000000"})"),
            kNotFound);
  // The id is matched exactly.
  EXPECT_EQ(refusal("main", "get_ai_assistant_conversation", R"({"conversationId":")" + id + R"( "})"), kNotFound);
}

// Every message carries all seventeen keys in their order, null for what it lacks and arrays for
// its lists, whatever its role.
TEST_F(ConversationCommands, EveryMessageCarriesAllSeventeenKeys) {
  const std::string id = make_conversation("Chat").id;
  const std::string user_id = append_ok(id, "user", "Hello");

  // An assistant message that ended in an error, with every list filled and the optional texts
  // set, so that the answer is checked with values as well as with the nulls of the user message.
  AppendMessageInput full;
  full.role = "assistant";
  full.status = "error";
  full.content = "Partial";
  full.reasoning_content = "Thinking";
  // The arguments are a parsed value and come back as a nested object under fnArguments, not as a
  // string of JSON.
  full.tool_calls.push_back({"call_1", "search_records", json::parse(R"({"q":"tax","n":2})").value()});
  full.operation_ids = {"op_1", "op_2"};
  // The third member is left without a value and has no key in the answer: inside the lists absent
  // members are dropped, while the message itself writes null for what it lacks.
  full.nav_targets.push_back({"records", std::string("history"), std::nullopt, "Open history"});
  StoredToolTrace trace;
  trace.call_id = "call_1";
  trace.tool_name = "search_records";
  trace.status = "ok";
  trace.operation_id = "op_1";
  full.tool_traces.push_back(trace);
  full.error_message = "AI_ASSISTANT_USER_STOPPED";
  full.model = "deepseek-flash";
  // Usage is handed through with its own key names: total_tokens stays as it is while the
  // message's keys are in camel case.
  full.usage = json::parse(R"({"total_tokens":12})").value();
  // The input is moved from here and must not be read afterwards. The id is checked before use
  // because the expected text below dereferences it.
  auto assistant_id = append(id, std::move(full));
  ASSERT_TRUE(assistant_id);

  // Answers call_1 of the message before it, and fills the two keys that both other messages leave
  // null: toolCallId and toolName.
  AppendMessageInput tool;
  tool.role = "tool";
  tool.status = "completed";
  tool.content = "3 records";
  tool.tool_call_id = "call_1";
  tool.tool_name = "search_records";
  auto tool_id = append(id, std::move(tool));
  ASSERT_TRUE(tool_id);

  const json::Value detail = answer("get_ai_assistant_conversation", R"({"conversationId":")" + id + R"("})");
  const json::Value* messages = detail.get("messages");
  ASSERT_TRUE(messages && messages->is_array());
  ASSERT_EQ(messages->as_array().size(), 3u);
  // keys_of keeps the order of the object, so comparing the vectors finds a missing, extra,
  // renamed or moved key.
  const std::vector<std::string> keys = {"id",           "ordinal",  "role",        "content",     "reasoningContent",
                                         "toolCalls",    "toolCallId", "toolName",  "operationIds", "navTargets",
                                         "toolTraces",   "status",   "errorMessage", "usage",      "model",
                                         "createdAtMs",  "updatedAtMs"};
  for (const json::Value& message : messages->as_array()) EXPECT_EQ(keys_of(message), keys);

  // The clock is not ticked in this test, so creation and update times are the same for every
  // message.
  const std::string t = "1700000000000";
  EXPECT_EQ(json::to_compact(messages->as_array()[0]),
            R"({"id":")" + user_id +
                R"(","ordinal":0,"role":"user","content":"Hello","reasoningContent":null,"toolCalls":[],)"
                R"("toolCallId":null,"toolName":null,"operationIds":[],"navTargets":[],"toolTraces":[],)"
                R"("status":"completed","errorMessage":null,"usage":null,"model":null,"createdAtMs":)" +
                t + R"(,"updatedAtMs":)" + t + "}");
  EXPECT_EQ(json::to_compact(messages->as_array()[1]),
            R"({"id":")" + *assistant_id +
                R"(","ordinal":1,"role":"assistant","content":"Partial","reasoningContent":"Thinking",)"
                R"("toolCalls":[{"callId":"call_1","fnName":"search_records","fnArguments":{"q":"tax","n":2}}],)"
                R"("toolCallId":null,"toolName":null,"operationIds":["op_1","op_2"],)"
                R"("navTargets":[{"kind":"records","tab":"history","label":"Open history"}],)"
                R"("toolTraces":[{"callId":"call_1","toolName":"search_records","status":"ok","operationId":"op_1"}],)"
                R"("status":"error","errorMessage":"AI_ASSISTANT_USER_STOPPED","usage":{"total_tokens":12},)"
                R"("model":"deepseek-flash","createdAtMs":)" +
                t + R"(,"updatedAtMs":)" + t + "}");
  // The loop above has already checked this message's keys, so only the values that set a tool
  // message apart are looked at.
  const json::Value& tool_message = messages->as_array()[2];
  EXPECT_EQ(tool_message.get("toolCallId")->as_string(), "call_1");
  EXPECT_EQ(tool_message.get("toolName")->as_string(), "search_records");
  EXPECT_TRUE(tool_message.get("toolCalls")->as_array().empty());
  // The summary counts user and assistant messages only.
  EXPECT_EQ(detail.get("conversation")->get("messageCount")->as_uint(), 2u);
}

TEST_F(ConversationCommands, UpdateAppliesOnlyTheGivenKeys) {
  const json::Value made = answer("create_ai_assistant_conversation", R"({"input":{"title":"First"}})");
  const std::string id = id_of(made);
  // Deliberately unfinished JSON: it stops after "patch": and each call appends the patch object
  // and the closing brace, so target + "{}}" sends an empty patch.
  const std::string target = R"({"conversationId":")" + id + R"(","patch":)";

  // An empty patch answers the summary unchanged; null counts as absent, unknown keys are skipped.
  EXPECT_EQ(answer_text("update_ai_assistant_conversation", target + "{}}"), json::to_compact(made));
  EXPECT_EQ(answer_text("update_ai_assistant_conversation", target + R"({"title":null,"colour":"red"}})"),
            json::to_compact(made));

  // Moves the clock so that times set by a patch differ from the creation time: pinnedAtMs becomes
  // 1700000000000 + 5.
  tick(5);
  const json::Value pinned = answer("update_ai_assistant_conversation",
                                    target + R"({"pinned":true,"title":"Second","guideOnly":true}})");
  EXPECT_EQ(pinned.get("pinnedAtMs")->as_uint(), 1700000000005u);
  EXPECT_EQ(pinned.get("title")->as_string(), "Second");
  EXPECT_TRUE(pinned.get("guideOnly")->as_bool());
  // Pinning and renaming leave updatedAtMs at its creation value although the clock has moved on.
  EXPECT_EQ(pinned.get("updatedAtMs")->as_uint(), 1700000000000u);

  // false clears the pin time to null, and the title from the earlier patch stays because this one
  // does not name it.
  const json::Value unpinned = answer("update_ai_assistant_conversation", target + R"({"pinned":false}})");
  EXPECT_TRUE(unpinned.get("pinnedAtMs")->is_null());
  EXPECT_EQ(unpinned.get("title")->as_string(), "Second");

  const json::Value archived = answer("update_ai_assistant_conversation", target + R"({"archived":true}})");
  EXPECT_EQ(archived.get("archivedAtMs")->as_uint(), 1700000000005u);

  // An unknown id is refused even with a valid patch, and the count below shows that no
  // conversation is created for it.
  EXPECT_EQ(refusal("main", "update_ai_assistant_conversation",
                    R"({"conversationId":"conv_000000000000000000000000","patch":{"title":"X"}})"),
            kNotFound);
  EXPECT_EQ(conversations_now(), 1);
}

// The command passes limit, offset and archived as given; the store's defaults and bounds apply.
TEST_F(ConversationCommands, ListPassesItsArgumentsToTheStore) {
  std::vector<std::string> ids;
  // 203 less the two archived below leaves 201 active, one more than the largest page of 200, so
  // the upper bound can be seen. The tick after each gives every conversation its own time and so
  // a definite order.
  for (int i = 0; i < 203; ++i) {
    ids.push_back(make_conversation("c" + std::to_string(i)).id);
    tick();
  }
  // Two archived ones.
  for (int i = 0; i < 2; ++i)
    answer("update_ai_assistant_conversation", R"({"conversationId":")" + ids[i] + R"(","patch":{"archived":true}})");

  // Without arguments the page holds 100 items and only active conversations.
  const json::Value page = answer("list_ai_assistant_conversations");
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"items", "total", "activeTotal", "archivedTotal"}));
  ASSERT_TRUE(page.get("items")->is_array());
  EXPECT_EQ(page.get("items")->as_array().size(), 100u);
  EXPECT_EQ(id_of(page.get("items")->as_array()[0]), ids.back());  // newest activity first
  // total counts everything that matches the filter, not just this page: 201 although 100 items
  // are listed. The other two totals cover both groups, 201 + 2 = 203.
  EXPECT_EQ(page.get("total")->as_uint(), 201u);
  EXPECT_EQ(page.get("activeTotal")->as_uint(), 201u);
  EXPECT_EQ(page.get("archivedTotal")->as_uint(), 2u);

  struct Case {
    const char* args;
    std::size_t items;
  };
  // A limit of 0 is raised to 1, and 1000 or 4294967295 is cut to 200. An offset of 180 leaves 201
  // - 180 = 21 items, fewer than the 50 asked for, and an offset past the end gives an empty page,
  // not an error. Null for all three is the same as leaving them out.
  for (const Case& c : std::vector<Case>{{R"({"limit":null,"offset":null,"archived":null})", 100},
                                         {R"({"limit":0})", 1},
                                         {R"({"limit":1000})", 200},
                                         {R"({"limit":4294967295})", 200},
                                         {R"({"limit":50,"offset":180})", 21},
                                         {R"({"offset":4294967295})", 0},
                                         {R"({"archived":true})", 2},
                                         {R"({"archived":false,"limit":3})", 3}}) {
    const json::Value listed = answer("list_ai_assistant_conversations", c.args);
    // Stops the test if items is missing, since the next line dereferences it; the arguments in
    // the message tell which case failed.
    ASSERT_TRUE(listed.get("items") && listed.get("items")->is_array()) << c.args;
    EXPECT_EQ(listed.get("items")->as_array().size(), c.items) << c.args;
  }
  // With the filter set, total follows the archived group. ids[1] was created after ids[0], so it
  // comes first.
  const json::Value archived = answer("list_ai_assistant_conversations", R"({"archived":true})");
  EXPECT_EQ(archived.get("total")->as_uint(), 2u);
  EXPECT_EQ(id_of(archived.get("items")->as_array()[0]), ids[1]);
}

// The turn is stopped before the conversation goes; an unknown id is stopped too and answers false.
TEST_F(ConversationCommands, DeleteStopsTheTurnFirstThenRemovesTheConversationAndItsMessages) {
  const std::string id = make_conversation("Doomed").id;
  const std::string other = make_conversation("Other").id;
  append_ok(id, "user", "Hi");
  // Stored as still streaming, the state a deletion can meet in use. No turn really runs: the
  // fixture's hook only records the stop.
  append_ok(id, "assistant", "", "streaming");
  append_ok(other, "user", "Stay");

  const std::string args = R"({"conversationId":")" + id + R"("})";
  CommandResult first = call("delete_ai_assistant_conversation", args);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(json::to_compact(*first), "true");
  // The same id once more, now gone. Deleting it answers false and is no error, whereas get and
  // update refuse an unknown id.
  CommandResult again = call("delete_ai_assistant_conversation", args);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(json::to_compact(*again), "false");

  const std::vector<TurnStop> given = stops();
  // Must hold before the entries are indexed. Two stops show that the command gives one without
  // first asking whether the conversation exists.
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[0].kind, "stop");
  EXPECT_EQ(given[0].conversation_id, id);
  EXPECT_EQ(given[0].conversations_then, 2);  // still there when the stop was given
  // The hook was handed the dispatcher's own state registry, the one the fixture filled.
  EXPECT_TRUE(given[0].own_states);
  EXPECT_EQ(given[1].conversation_id, id);
  // Only "Other" was left by the second stop, so the first call had finished its deletion before
  // it answered.
  EXPECT_EQ(given[1].conversations_then, 1);

  EXPECT_EQ(conversations_now(), 1);
  // Three messages were stored; the two of the deleted conversation went with it, the streaming
  // one included.
  EXPECT_EQ(messages_now(), 1);  // the other conversation's message stays
  EXPECT_EQ(refusal("main", "get_ai_assistant_conversation", args), kNotFound);
}

// A refused deletion leaves the turn running and the conversation in place.
TEST_F(ConversationCommands, DeleteFromAnotherWindowStopsNothing) {
  const std::string id = make_conversation("Mine").id;
  // Without a conversation and a streaming message in place, the checks below would hold even if
  // the refusal came too late.
  append_ok(id, "assistant", "", "streaming");
  EXPECT_EQ(refusal("capture", "delete_ai_assistant_conversation", R"({"conversationId":")" + id + R"("})"),
            "AI_ASSISTANT_ACCESS_DENIED");
  // If the stop were given before the window check, a window that may not delete could still end a
  // running turn.
  EXPECT_TRUE(stops().empty());
  EXPECT_EQ(conversations_now(), 1);
  EXPECT_EQ(messages_now(), 1);
}

}  // namespace
}  // namespace tova::ai_assistant::testing
