// get_ai_assistant_conversation_stats and clear_ai_assistant_conversations through the command
// dispatcher: the counts, the window check, and the clearing order (every turn stopped first,
// then all conversations removed in one transaction).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixture.h"

namespace tova::ai_assistant::testing {
namespace {

using ConversationStatsCommands = ConversationCommandTest;

TEST_F(ConversationStatsCommands, EmptyStoreCountsZeroAndClearsZero) {
  EXPECT_EQ(answer_text("get_ai_assistant_conversation_stats"), R"({"conversationCount":0,"messageCount":0})");
  EXPECT_EQ(answer_text("clear_ai_assistant_conversations"), "0");
  // Clearing stops the turns even when there is nothing to delete.
  ASSERT_EQ(stops().size(), 1u);
  EXPECT_EQ(stops()[0].kind, "cancel_all");
}

// Tool messages are left out; archived conversations and their messages are counted.
TEST_F(ConversationStatsCommands, CountsUserAndAssistantMessagesOfEveryConversation) {
  const std::string chat = make_conversation("Chat").id;
  append_ok(chat, "user", "Find my receipts");
  append_ok(chat, "assistant", "Looking");
  append_ok(chat, "tool", "3 records");
  append_ok(chat, "tool", "1 record");
  EXPECT_EQ(answer_text("get_ai_assistant_conversation_stats"), R"({"conversationCount":1,"messageCount":2})");

  const std::string old = make_conversation("Old").id;
  append_ok(old, "user", "Earlier");
  answer("update_ai_assistant_conversation", R"({"conversationId":")" + old + R"(","patch":{"archived":true}})");
  make_conversation();
  EXPECT_EQ(answer_text("get_ai_assistant_conversation_stats"), R"({"conversationCount":3,"messageCount":3})");
}

TEST_F(ConversationStatsCommands, ClearStopsEveryTurnThenRemovesAllConversations) {
  const std::string a = make_conversation("A").id;
  const std::string b = make_conversation("B").id;
  make_conversation("C");
  append_ok(a, "user", "Hi");
  append_ok(a, "assistant", "", "streaming");
  append_ok(b, "tool", "result");
  answer("update_ai_assistant_conversation", R"({"conversationId":")" + a + R"(","patch":{"pinned":true}})");
  answer("update_ai_assistant_conversation", R"({"conversationId":")" + b + R"(","patch":{"archived":true}})");

  EXPECT_EQ(answer_text("clear_ai_assistant_conversations"), "3");
  const std::vector<TurnStop> given = stops();
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].kind, "cancel_all");
  EXPECT_EQ(given[0].conversations_then, 3);  // nothing deleted yet when the turns were stopped
  EXPECT_TRUE(given[0].own_states);
  EXPECT_EQ(conversations_now(), 0);
  EXPECT_EQ(messages_now(), 0);
  EXPECT_EQ(answer_text("get_ai_assistant_conversation_stats"), R"({"conversationCount":0,"messageCount":0})");
}

// A deletion that fails part-way leaves every conversation in place (one transaction), answers the
// store's text, and the turns stay stopped.
TEST_F(ConversationStatsCommands, AFailedClearKeepsEveryConversation) {
  make_conversation("First");
  make_conversation("Blocker");
  make_conversation("Last");
  exec("CREATE TRIGGER test_block_clear BEFORE DELETE ON ai_assistant_conversations "
       "WHEN old.title = 'Blocker' BEGIN SELECT RAISE(ABORT, 'CLEAR_BLOCKED'); END");
  EXPECT_EQ(refusal("main", "clear_ai_assistant_conversations", "{}"), "SQLite 错误：CLEAR_BLOCKED");
  EXPECT_EQ(conversations_now(), 3);
  ASSERT_EQ(stops().size(), 1u);
  EXPECT_EQ(stops()[0].kind, "cancel_all");
}

// From any web view but "main" neither command reads, stops or deletes anything.
TEST_F(ConversationStatsCommands, OnlyTheMainWindowIsAnswered) {
  const std::string id = make_conversation("Kept").id;
  append_ok(id, "assistant", "", "streaming");
  for (const char* label : {"capture", "Main", "mainwindow", ""}) {
    EXPECT_EQ(refusal(label, "get_ai_assistant_conversation_stats", "{}"), "AI_ASSISTANT_ACCESS_DENIED") << label;
    EXPECT_EQ(refusal(label, "clear_ai_assistant_conversations", "{}"), "AI_ASSISTANT_ACCESS_DENIED") << label;
  }
  EXPECT_TRUE(stops().empty());
  EXPECT_EQ(conversations_now(), 1);
  EXPECT_EQ(messages_now(), 1);
}

}  // namespace
}  // namespace tova::ai_assistant::testing
