// The message store: titles from prompts, the list columns as written and read (a bad column is
// emptied alone), ordinals, appends that title or only touch, updates that clear absent values,
// and the tool step as one transaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_assistant/conversations/messages.h"
#include "core/json.h"
#include "core/json_record.h"
#include "store_fixture.h"

namespace tova::ai_assistant {
namespace {

using testing::ConversationStoreTest;

// Works upwards from the pure title and JSON helpers to the writes that share one transaction.
// Rows go in through the fixture's append helpers and come back through load(), while SQL looks at
// the raw columns where the reader would hide a difference, such as NULL against an empty list.
// Two kinds of damage are kept apart: unreadable JSON text empties its own column, but a value of
// the wrong storage class fails the whole load. Updates and tool steps start from a streaming
// placeholder and are judged by the reloaded row and its conversation.
TEST(AssistantTitleFromPrompt, FirstNonBlankLineTrimmedCleanedAndCut) {
  const std::string s36 = std::string(36, 'a');
  const std::string emoji36 = [] {
    // These 36 characters take 144 bytes, so a limit counted in bytes would cut this prompt and
    // fail the test.
    std::string s;
    for (int i = 0; i < 36; ++i) s += "\xF0\x9F\x98\x80";  // U+1F600, one character each
    return s;
  }();
  // A title holds 36 characters, and the ellipsis comes on top of them: 37 characters in give 36
  // plus the mark. Trimming comes before control characters are removed, which is why a space
  // behind a removed control survives. One literal is split because a hex escape would otherwise
  // swallow the letters c and d after it.
  struct Case {
    std::string prompt;
    std::string title;
  } cases[] = {
      {"\n \r\n  two words  \nlater line", "two words"},
      {"hello", "hello"},
      {s36, s36},
      {s36 + "b", s36 + "\u2026"},
      {emoji36, emoji36},
      {emoji36 + "x", emoji36 + "\u2026"},
      {" \t\n\r\n  ", ""},
      {"", ""},
      {"a\tb\x01" "c\xC2\x85" "d", "abcd"},  // tab, C0 and C1 controls removed, not replaced
      {"inner  spaces", "inner  spaces"},
      {"\x01 x", " x"},  // a space after a removed control stays
      {"line\r\nnext", "line"},
  };
  for (const auto& c : cases) EXPECT_EQ(ai_assistant_title_from_prompt(c.prompt), c.title) << c.prompt;
}

TEST(AssistantElementJson, WrittenCompactInOrderWithOptionalMembersLeftOut) {
  StoredNavTarget bare{"settings", std::nullopt, std::nullopt, "Open"};
  StoredNavTarget full{"records", "paste", "recent", "Paste \xE4\xB8\xAD"};
  EXPECT_EQ(nav_targets_json_text({bare, full}),
            "[{\"kind\":\"settings\",\"label\":\"Open\"},"
            "{\"kind\":\"records\",\"tab\":\"paste\",\"subtab\":\"recent\",\"label\":\"Paste \xE4\xB8\xAD\"}]");
  // The missing summary lies between two present members; it must vanish without leaving a null or
  // a stray comma.
  StoredToolTrace trace{"c1", "search", "ok", std::nullopt, "op-1"};
  EXPECT_EQ(tool_traces_json_text({trace}),
            "[{\"callId\":\"c1\",\"toolName\":\"search\",\"status\":\"ok\",\"operationId\":\"op-1\"}]");
  // The arguments are a required member, so a null value is written out, while absent optional
  // members are dropped.
  StoredToolCall call{"c1", "search", json::Value()};
  EXPECT_EQ(tool_calls_json_text({call}), "[{\"callId\":\"c1\",\"fnName\":\"search\",\"fnArguments\":null}]");
  // The writer gives brackets for an empty list. That the column holds NULL when a message has no
  // tool calls is decided where the row is written, not here.
  EXPECT_EQ(tool_calls_json_text({}), "[]");
  EXPECT_EQ(operation_ids_json_text({"a", "b"}), "[\"a\",\"b\"]");
}

TEST(AssistantElementJson, ReadersTakeObjectsOrWholeArraysAndRefuseBadElements) {
  // Object form with an unknown member; array form with nulls for absent optionals.
  auto traces = read_tool_traces_column(
      "[{\"callId\":\"c\",\"toolName\":\"t\",\"status\":\"ok\",\"extra\":1},[\"d\",\"u\",\"failed\",null,\"op\"]]");
  // The array form is read by position: call id, tool name, status, summary, operation id. So d is
  // the call id, and the null in fourth place is an absent summary.
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].status, "ok");
  EXPECT_FALSE(traces[0].summary);
  // The unknown member is gone once the trace is written again; reading does not keep it.
  EXPECT_EQ(tool_traces_json_text({traces[0]}), "[{\"callId\":\"c\",\"toolName\":\"t\",\"status\":\"ok\"}]");
  EXPECT_EQ(traces[1].call_id, "d");
  EXPECT_FALSE(traces[1].summary);
  EXPECT_EQ(traces[1].operation_id, "op");

  auto calls = read_tool_calls_column("[{\"callId\":\"c\",\"fnName\":\"f\",\"fnArguments\":null}]");
  ASSERT_EQ(calls.size(), 1u);
  // A null that is present counts as a value for this required member, so the call is kept and the
  // same text is written back.
  EXPECT_TRUE(calls[0].fn_arguments.is_null());
  EXPECT_EQ(tool_calls_json_text(calls), "[{\"callId\":\"c\",\"fnName\":\"f\",\"fnArguments\":null}]");

  auto nav = read_nav_targets_column("[{\"kind\":\"k\",\"tab\":null,\"label\":\"L\"}]");
  ASSERT_EQ(nav.size(), 1u);
  // For an optional member, null and a missing key read the same.
  EXPECT_FALSE(nav[0].tab);

  // Each of these empties its whole column.
  const char* bad_traces[] = {
      "[{\"callId\":\"c\",\"toolName\":\"t\"}]",                                   // required member missing
      "[{\"callId\":\"c\",\"toolName\":\"t\",\"status\":\"ok\",\"status\":\"x\"}]",  // repeated member
      "[{\"callId\":\"c\",\"toolName\":\"t\",\"status\":1}]",                      // wrong JSON type
      "[{\"callId\":\"c\",\"toolName\":\"t\",\"status\":\"ok\",\"summary\":2}]",    // wrong type of optional
      "[[\"c\",\"t\",\"ok\"]]",                                                    // short array
      "[\"c\"]",                                                                   // neither object nor array
      "{\"callId\":\"c\"}",                                                        // not an array
      "not json",
      "[] x",                                                                      // trailing characters
      "",
  };
  // The reader returns no error, so an empty list is all a caller sees. Damaged text and a real
  // empty list cannot be told apart afterwards.
  for (const char* text : bad_traces) EXPECT_TRUE(read_tool_traces_column(text).empty()) << text;
  // One bad element costs the good ones as well: "a" is lost along with the 2.
  EXPECT_TRUE(read_operation_ids_column("[\"a\",2]").empty());
  // White space around the array is accepted, although other trailing characters are not.
  EXPECT_EQ(read_operation_ids_column(" [\"a\"] \n"), std::vector<std::string>{"a"});
}

TEST(AssistantClock, NeverBelowOne) {
  auto clock = std::make_shared<TestClock>(-5);
  // This replaces the clock for the whole process. The test has no fixture to undo it, so the last
  // line must put the default back.
  set_clock(clock);
  // The clock says -5 and the store uses 1. A stored archive time of 0 reads as not archived, so a
  // mark taken at such a moment would otherwise be lost.
  EXPECT_EQ(conversation_now_ms(), 1);
  clock->set_now_ms(1);
  EXPECT_EQ(conversation_now_ms(), 1);
  clock->set_now_ms(42);
  EXPECT_EQ(conversation_now_ms(), 42);
  set_clock(nullptr);
}

using AssistantMessageStoreTest = ConversationStoreTest;

TEST_F(AssistantMessageStoreTest, IdsHaveThePrefixAnd24LowerHexDigits) {
  // The id is made on an open connection, hence the write transaction around a call that stores no
  // row.
  auto id = run_write_transaction(storage(), [](db::Connection& conn) { return new_ai_assistant_row_id(conn, "msg"); });
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 4u + 24u);
  EXPECT_EQ(id->substr(0, 4), "msg_");
  // The search starts after the prefix, and npos means that no character outside the lower-case
  // hex digits was found.
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 4), std::string::npos) << *id;
  const auto conv = make_conversation();
  EXPECT_EQ(conv.id.substr(0, 5), "conv_");
  EXPECT_EQ(conv.id.size(), 5u + 24u);
  EXPECT_EQ(conv.id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << conv.id;
}

TEST_F(AssistantMessageStoreTest, OrdinalsCountFromZeroWhateverTheRoles) {
  const auto conv = make_conversation("T");
  const auto other = make_conversation("U");
  append_ok(conv.id, "assistant", "a");
  // A message in another conversation falls between these appends. It must neither use up a number
  // here nor take one from this sequence.
  append_ok(other.id, "user", "x");
  append_ok(conv.id, "tool", "t");
  append_ok(conv.id, "user", "u");
  const auto detail = load(conv.id);
  ASSERT_EQ(detail.messages.size(), 3u);
  for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(detail.messages[i].ordinal, i);
  EXPECT_EQ(load(other.id).messages.at(0).ordinal, 0);
}

TEST_F(AssistantMessageStoreTest, FirstUserPromptTitlesAnUntitledConversationOnly) {
  const auto blank = make_conversation();
  const auto spaces = make_conversation();
  // Set by SQL because the store trims titles and would have saved an empty one. Such a row must
  // still count as untitled.
  exec("UPDATE ai_assistant_conversations SET title = '   ' WHERE id = ?1", {spaces.id});
  const auto old = make_conversation("Old");
  tick(10);
  const std::int64_t later = clock_->now_ms();

  // An answer moves the activity time but never gives a title, even when it is the first message.
  append_ok(blank.id, "assistant", "answer first");
  EXPECT_EQ(load(blank.id).conversation.title, "");
  EXPECT_EQ(load(blank.id).conversation.updated_at_ms, later);
  // A blank prompt yields an empty title, so the conversation stays open for the next user message
  // to name it.
  append_ok(blank.id, "user", " \t\n");  // blank prompt: still untitled
  EXPECT_EQ(load(blank.id).conversation.title, "");
  append_ok(blank.id, "user", "\n\n  two words  \nmore");
  EXPECT_EQ(load(blank.id).conversation.title, "two words");
  append_ok(blank.id, "user", "another");
  EXPECT_EQ(load(blank.id).conversation.title, "two words");

  append_ok(spaces.id, "user", "replaces blank");
  EXPECT_EQ(load(spaces.id).conversation.title, "replaces blank");

  tick(5);
  append_ok(old.id, "user", "new prompt");
  const auto summary = load(old.id).conversation;
  EXPECT_EQ(summary.title, "Old");
  // A conversation that already has a title only gets its time moved by the append, here 5 ms past
  // the earlier reading.
  EXPECT_EQ(summary.updated_at_ms, later + 5);
}

TEST_F(AssistantMessageStoreTest, AppendToUnknownConversationIsNotFoundAndInsertsNothing) {
  AppendMessageInput input;
  input.role = "user";
  input.status = "completed";
  // The id has the right prefix and length, so the refusal comes from the missing row and not from
  // the form of the id.
  auto id = append("conv_000000000000000000000000", input);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().display(), "数据格式错误：AI_CONVERSATION_NOT_FOUND");
  // The failed append must leave no message row without a conversation.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM ai_assistant_messages"), 0);
  // A role outside the CHECK list is SQLite's refusal.
  const auto conv = make_conversation();
  input.role = "system";
  auto refused = append(conv.id, input);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageError::Kind::Sqlite);
}

TEST_F(AssistantMessageStoreTest, ListColumnsStoredAsSpecifiedAndReadBack) {
  const auto conv = make_conversation("T");
  AppendMessageInput input;
  input.role = "assistant";
  input.status = "streaming";
  input.model = "m1";
  const auto plain = *append(conv.id, input);
  // No tool calls are stored as NULL, while the navigation targets get an empty array. The reader
  // returns an empty list for both, so only SQL shows the difference.
  EXPECT_EQ(text_of("SELECT tool_calls_json FROM ai_assistant_messages WHERE id = ?1", {plain}), std::nullopt);
  EXPECT_EQ(text_of("SELECT nav_targets_json FROM ai_assistant_messages WHERE id = ?1", {plain}), "[]");
  EXPECT_EQ(text_of("SELECT usage_json FROM ai_assistant_messages WHERE id = ?1", {plain}), std::nullopt);

  // The parse results are dereferenced unchecked, which is fine only because these literals are
  // valid JSON.
  input.tool_calls = {StoredToolCall{"c1", "search", *json::parse("{\"q\":\"x\"}")}};
  input.operation_ids = {"op1"};
  input.nav_targets = {StoredNavTarget{"k", std::nullopt, std::nullopt, "L"}};
  input.tool_traces = {StoredToolTrace{"c1", "search", "ok", "found", std::nullopt}};
  input.usage = *json::parse("{\"total_tokens\":5}");
  input.reasoning_content = "why";
  const auto full = *append(conv.id, input);
  EXPECT_EQ(text_of("SELECT tool_calls_json FROM ai_assistant_messages WHERE id = ?1", {full}),
            "[{\"callId\":\"c1\",\"fnName\":\"search\",\"fnArguments\":{\"q\":\"x\"}}]");
  EXPECT_EQ(text_of("SELECT usage_json FROM ai_assistant_messages WHERE id = ?1", {full}), "{\"total_tokens\":5}");

  const auto messages = load(conv.id).messages;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].tool_calls.empty());
  EXPECT_FALSE(messages[0].usage);
  EXPECT_EQ(messages[0].model, "m1");
  // An append writes one clock reading to both times; they part only when the message is updated.
  EXPECT_EQ(messages[0].created_at_ms, messages[0].updated_at_ms);
  const auto& m = messages[1];
  ASSERT_EQ(m.tool_calls.size(), 1u);
  EXPECT_EQ(json::to_compact(m.tool_calls[0].fn_arguments), "{\"q\":\"x\"}");
  EXPECT_EQ(m.operation_ids, std::vector<std::string>{"op1"});
  ASSERT_EQ(m.tool_traces.size(), 1u);
  EXPECT_EQ(m.tool_traces[0].summary, "found");
  EXPECT_EQ(m.reasoning_content, "why");
  EXPECT_EQ(json::to_compact(*m.usage), "{\"total_tokens\":5}");
}

TEST_F(AssistantMessageStoreTest, ABadJsonColumnEmptiesOnlyThatColumn) {
  const auto conv = make_conversation("T");
  const auto id = append_ok(conv.id, "assistant", "text");
  // Only the traces are bad here, since their element lacks the status. The tool call carries an
  // unknown member x, which is ignored, so its column must survive.
  exec("UPDATE ai_assistant_messages SET operation_ids_json = '[\"op\"]', "
       "nav_targets_json = '[{\"kind\":\"k\",\"label\":\"L\"}]', "
       "tool_traces_json = '[{\"callId\":\"c\",\"toolName\":\"t\"}]', "
       "tool_calls_json = '[{\"callId\":\"c\",\"fnName\":\"f\",\"fnArguments\":{},\"x\":1}]', "
       "usage_json = '{\"a\":1}' WHERE id = ?1",
       {id});
  auto m = load(conv.id).messages.at(0);
  EXPECT_TRUE(m.tool_traces.empty());
  EXPECT_EQ(m.operation_ids, std::vector<std::string>{"op"});
  EXPECT_EQ(m.nav_targets.size(), 1u);
  EXPECT_EQ(m.tool_calls.size(), 1u);
  EXPECT_TRUE(m.usage);
  EXPECT_EQ(m.content, "text");

  // Valid JSON of the wrong shape in every column: all empty, the row still loads.
  exec("UPDATE ai_assistant_messages SET operation_ids_json = '[1]', nav_targets_json = '{}', "
       "tool_calls_json = '[5]' WHERE id = ?1",
       {id});
  m = load(conv.id).messages.at(0);
  EXPECT_TRUE(m.operation_ids.empty());
  // An object is valid JSON but not a list, so it gives no targets, just as unreadable text would.
  EXPECT_TRUE(m.nav_targets.empty());
  EXPECT_TRUE(m.tool_calls.empty());
}

TEST_F(AssistantMessageStoreTest, AColumnOfTheWrongStorageClassFailsTheLoad) {
  const auto conv = make_conversation("T");
  append_ok(conv.id, "assistant", "text");
  // STRICT tables refuse it, so the row is read through a query that hands back an integer.
  auto r = run_read_transaction(storage(), [](db::Connection& conn) -> db::StorageResult<std::vector<StoredMessage>> {
    // The collector reads by position, so the columns must stay in this order. The 7 takes the
    // place of operation_ids_json and arrives as an integer where text is expected.
    auto rows = conn.prepare(
        "SELECT id, ordinal, role, content, reasoning_content, tool_calls_json, tool_call_id, tool_name, "
        "7, nav_targets_json, tool_traces_json, status, error_message, usage_json, model, created_at_ms, "
        "updated_at_ms FROM ai_assistant_messages");
    if (!rows) return err(std::move(rows).error());
    return collect_ai_assistant_messages(*rows);
  });
  ASSERT_FALSE(r);
  // Here the caller gets an error and no rows, not a message with an empty list.
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Sqlite);
}

TEST_F(AssistantMessageStoreTest, UpdateWritesAbsentValuesAsNullAndTouchesTheConversation) {
  const auto conv = make_conversation("T");
  AppendMessageInput input;
  input.role = "assistant";
  input.status = "streaming";
  input.model = "m";
  input.reasoning_content = "r";
  input.error_message = "e";
  // Usage takes any JSON value, even a bare number; its shape is not checked on the way in.
  input.usage = json::Value(1);
  input.tool_calls = {StoredToolCall{"c", "f", json::Value()}};
  input.operation_ids = {"op"};
  const auto id = *append(conv.id, input);
  // Without this step the update would carry the creation time, and the check for 7 ms could not
  // tell whether the time was written.
  tick(7);
  // Only the content is set. An update writes the whole body, so every member left out here
  // overwrites the stored value; a caller who wants to keep reasoning or usage must pass it again.
  MessageBody body;
  body.content = "final";
  auto saved = run_write_transaction(storage(), [&](db::Connection& conn) {
    // The missing error text is also written, which clears the "e" stored by the append.
    return update_ai_assistant_message(conn, id, body, "completed", std::nullopt);
  });
  ASSERT_TRUE(saved) << saved.error().debug();
  const auto detail = load(conv.id);
  const auto& m = detail.messages.at(0);
  EXPECT_EQ(m.content, "final");
  EXPECT_EQ(m.status, "completed");
  EXPECT_FALSE(m.reasoning_content);
  EXPECT_FALSE(m.error_message);
  EXPECT_FALSE(m.usage);
  EXPECT_EQ(m.model, "m");  // never changed by an update
  EXPECT_EQ(m.updated_at_ms, m.created_at_ms + 7);
  // The message and its conversation carry the same time after an update, so a finished answer
  // moves the conversation up the list.
  EXPECT_EQ(detail.conversation.updated_at_ms, m.updated_at_ms);
  EXPECT_EQ(text_of("SELECT tool_calls_json FROM ai_assistant_messages WHERE id = ?1", {id}), std::nullopt);
  EXPECT_EQ(text_of("SELECT operation_ids_json FROM ai_assistant_messages WHERE id = ?1", {id}), "[]");

  // An unknown message id changes nothing and is no error.
  auto unknown = run_write_transaction(storage(), [&](db::Connection& conn) {
    return update_ai_assistant_message(conn, "msg_missing", body, "error", std::string("x"));
  });
  EXPECT_TRUE(unknown);
}

TEST_F(AssistantMessageStoreTest, SaveMessageClearsTheListsAndStoresTheFailure) {
  const auto conv = make_conversation("T");
  AppendMessageInput input;
  input.role = "assistant";
  input.status = "streaming";
  input.tool_calls = {StoredToolCall{"c", "f", json::Value()}};
  input.nav_targets = {StoredNavTarget{"k", std::nullopt, std::nullopt, "L"}};
  const auto id = *append(conv.id, input);
  // This call takes content, reasoning, status, error and usage but no lists. The lists stored
  // earlier are therefore emptied, not kept.
  auto saved = save_ai_assistant_message(storage(), id, "", std::nullopt, "error", std::string("AI_STREAM_INTERRUPTED"),
                                         std::nullopt);
  ASSERT_TRUE(saved) << saved.error().debug();
  EXPECT_EQ(text_of("SELECT tool_calls_json FROM ai_assistant_messages WHERE id = ?1", {id}), std::nullopt);
  // Joining with || gives NULL as soon as one part is NULL. The text [][][] therefore proves that
  // all three columns hold an empty array.
  EXPECT_EQ(text_of("SELECT nav_targets_json || tool_traces_json || operation_ids_json FROM ai_assistant_messages "
                    "WHERE id = ?1",
                    {id}),
            "[][][]");
  const auto m = load(conv.id).messages.at(0);
  EXPECT_EQ(m.status, "error");
  EXPECT_EQ(m.error_message, "AI_STREAM_INTERRUPTED");
  // A status outside the CHECK list is refused and nothing changes.
  auto refused = save_ai_assistant_message(storage(), id, "x", std::nullopt, "done", std::nullopt, std::nullopt);
  // The row keeps the error status from the save before, so a refused update changes nothing.
  ASSERT_FALSE(refused);
  EXPECT_EQ(load(conv.id).messages.at(0).status, "error");
}

TEST_F(AssistantMessageStoreTest, ToolStepCompletesTheAnswerAndAppendsOneToolMessagePerResult) {
  const auto conv = make_conversation("T");
  append_ok(conv.id, "user", "q");
  AppendMessageInput placeholder;
  placeholder.role = "assistant";
  placeholder.status = "streaming";
  // An error text left on the placeholder must disappear when the step completes the answer.
  placeholder.error_message = "earlier";
  const auto answer = *append(conv.id, placeholder);
  MessageBody body;
  body.content = "calling";
  // Three calls are paired with three results below, each with its own id and name, so a mix-up
  // between the appended rows would show.
  body.tool_calls = {StoredToolCall{"c1", "a", json::Value()}, StoredToolCall{"c2", "b", json::Value()},
                     StoredToolCall{"c3", "c", json::Value()}};
  body.operation_ids = {"op1"};
  body.usage = *json::parse("{\"total_tokens\":9}");
  const std::vector<AssistantToolResult> results = {{"c1", "a", "r1"}, {"c2", "b", "r2"}, {"c3", "c", "r3"}};
  // The scope contains quotes to show that it is escaped as a JSON string and not pasted into the
  // text.
  auto step = save_ai_assistant_tool_step(storage(), conv.id, answer, body, results, "scope \"x\"");
  ASSERT_TRUE(step) << step.error();

  const auto detail = load(conv.id);
  // One question, one answer and three tool messages. The answer is updated in place, so it keeps
  // ordinal 1 and adds no row.
  ASSERT_EQ(detail.messages.size(), 5u);
  const auto& a = detail.messages[1];
  EXPECT_EQ(a.status, "completed");
  EXPECT_FALSE(a.error_message);
  EXPECT_EQ(a.tool_calls.size(), 3u);
  // The tool messages take ordinals 2, 3 and 4, in the order of the results.
  for (int i = 0; i < 3; ++i) {
    const auto& t = detail.messages[2 + i];
    EXPECT_EQ(t.ordinal, 2 + i);
    EXPECT_EQ(t.role, "tool");
    EXPECT_EQ(t.status, "completed");
    EXPECT_EQ(t.content, results[i].content);
    EXPECT_EQ(t.tool_call_id, results[i].tool_call_id);
    EXPECT_EQ(t.tool_name, results[i].tool_name);
    EXPECT_FALSE(t.model);
    EXPECT_TRUE(t.tool_calls.empty());
    // A tool message uses its usage column for the access scope. This assertion is fatal because
    // the next line dereferences the value.
    ASSERT_TRUE(t.usage);
    EXPECT_EQ(json::to_compact(*t.usage), "{\"accessScope\":\"scope \\\"x\\\"\"}");
  }
  // The question and the answer.
  EXPECT_EQ(detail.conversation.message_count, 2);  // tool messages are not counted
  EXPECT_EQ(detail.conversation.title, "T");
}

TEST_F(AssistantMessageStoreTest, ToolStepOfADeletedConversationLeavesNothing) {
  const auto conv = make_conversation("T");
  AppendMessageInput placeholder;
  placeholder.role = "assistant";
  placeholder.status = "streaming";
  const auto answer = *append(conv.id, placeholder);
  // The message row survives under a moved conversation key, so the update would succeed on it:
  // only the append fails, and the update must go with it.
  const auto other = make_conversation("O");
  // This must run before the removal, which deletes the messages still attached to the
  // conversation and would take the placeholder with it.
  exec("UPDATE ai_assistant_messages SET conversation_pk = (SELECT conversation_pk FROM "
       "ai_assistant_conversations WHERE id = ?1)",
       {other.id});
  ASSERT_TRUE(remove_ai_assistant_conversation(storage(), conv.id));
  MessageBody body;
  body.content = "lost";
  auto step = save_ai_assistant_tool_step(storage(), conv.id, answer, body, {{"c1", "a", "r1"}}, "s");
  ASSERT_FALSE(step);
  // The tool step hands back its error as display text, so it is compared directly, without the
  // display() call that an append's error needs.
  EXPECT_EQ(step.error(), "数据格式错误：AI_CONVERSATION_NOT_FOUND");
  const auto m = load(other.id).messages;
  ASSERT_EQ(m.size(), 1u);
  // The update to completed had already been made when the append failed. Finding streaming and
  // empty content again shows that both were rolled back together.
  EXPECT_EQ(m[0].status, "streaming");
  EXPECT_EQ(m[0].content, "");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM ai_assistant_messages"), 1);
}

TEST_F(AssistantMessageStoreTest, StoredMessageJsonCarriesAllSeventeenKeys) {
  const auto conv = make_conversation("T");
  append_ok(conv.id, "user", "hi");
  const auto m = load(conv.id).messages.at(0);
  // Unlike the stored list columns, this form writes absent members as null and empty lists as
  // brackets, so a reader finds every key in every message.
  const std::string expected =
      "{\"id\":\"" + m.id +
      "\",\"ordinal\":0,\"role\":\"user\",\"content\":\"hi\",\"reasoningContent\":null,\"toolCalls\":[],"
      "\"toolCallId\":null,\"toolName\":null,\"operationIds\":[],\"navTargets\":[],\"toolTraces\":[],"
      "\"status\":\"completed\",\"errorMessage\":null,\"usage\":null,\"model\":null,\"createdAtMs\":" +
      std::to_string(m.created_at_ms) + ",\"updatedAtMs\":" + std::to_string(m.updated_at_ms) + "}";
  EXPECT_EQ(json::encode_text(m), expected);
}

}  // namespace
}  // namespace tova::ai_assistant
