// Sending a message: the argument's two forms and its refusals, the checks in their order (each
// leaving nothing stored, nothing running and no event), the turn resolved from the request and the
// settings, what is stored before the model is called, the retry path, the command's window check,
// and one turn per conversation.
#include "ai_assistant/turns/send.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ai_assistant/turns/runtime_state.h"
#include "turn_fixture.h"

namespace tova::ai_assistant {
namespace {

using testing::kTurnTestKey;
using tova::testing::FakeReply;

class SendTest : public testing::TurnTest {};
// ---- The argument ------------------------------------------------------------------------------

// Every field of a decoded input on one line, "-" for an absent one.
std::string input_line(const SendMessageInput& in) {
  const auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  const auto flag = [](const std::optional<bool>& v) { return v ? std::string(*v ? "true" : "false") : "-"; };
  return text(in.conversation_id) + "|" + in.prompt + "|" + text(in.retry_message_id) + "|" + text(in.model) + "|" +
         flag(in.thinking_enabled) + "|" +
         (in.reasoning_effort ? std::string(reasoning_effort_name(*in.reasoning_effort)) : "-") + "|" +
         flag(in.guide_only) + "|" + text(in.lang);
}

TEST(SendMessageInputTest, ReadsTheObjectAndTheArrayOfEightValues) {
  struct Case {
    const char* name;
    const char* json;
    const char* fields;
  };
  const Case cases[] = {
      {"every key", R"({"conversationId":"c1","prompt":" hi ","retryMessageId":"m1","model":"m","thinkingEnabled":true,)"
                    R"("reasoningEffort":"max","guideOnly":true,"lang":"en"})",
       "c1| hi |m1|m|true|max|true|en"},
      {"prompt alone", R"({"prompt":"hi"})", "-|hi|-|-|-|-|-|-"},
      {"nulls and unknown keys", R"({"prompt":"hi","conversationId":null,"reasoningEffort":null,"extra":[1],"Lang":"x"})",
       "-|hi|-|-|-|-|-|-"},
      {"array", R"(["c1","hi","m1","m",false,"low",false,"zh"])", "c1|hi|m1|m|false|low|false|zh"},
      {"array of nulls", R"([null,"hi",null,null,null,null,null,null])", "-|hi|-|-|-|-|-|-"},
  };
  for (const Case& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.name;
    auto input = json::decode<SendMessageInput>(*value);
    ASSERT_TRUE(input) << c.name << ": " << input.error();
    EXPECT_EQ(input_line(*input), c.fields) << c.name;
  }
}

TEST(SendMessageInputTest, RefusesWhatIsNoValidInput) {
  const char* refused[] = {
      R"({"prompt":"a","prompt":"b"})",
      R"({"prompt":"a","reasoningEffort":"extreme"})",
      R"({"prompt":"a","reasoningEffort":"High"})",
      R"({"model":"m"})",
      R"({"prompt":null})",
      R"({"prompt":5})",
      R"({"prompt":"a","guideOnly":"yes"})",
      R"(["c1","hi","m1","m",false,"low",false])",
      R"("hi")",
  };
  for (const char* text : refused) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    EXPECT_FALSE(json::decode<SendMessageInput>(*value)) << text;
  }
}

TEST(SendMessageInputTest, TheResultCarriesItsThreeKeysInOrder) {
  EXPECT_EQ(json::to_compact(json::encode(SendMessageResult{"c1", "m1", "turn-0011223344556677"})),
            R"({"conversationId":"c1","userMessageId":"m1","turnId":"turn-0011223344556677"})");
}

TEST(TurnIdTest, SixteenHexDigitsOfRandomBytesOrTheTimeWithoutThem) {
  EXPECT_TRUE(std::regex_match(new_turn_id(), std::regex("turn-[0-9a-f]{16}")));
  EXPECT_NE(new_turn_id(), new_turn_id());

  set_turn_id_random_source([](std::span<std::uint8_t> out) {
    const std::array<std::uint8_t, 8> bytes{0x00, 0x0f, 0x10, 0xab, 0xcd, 0xef, 0x7f, 0xff};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out.size() == bytes.size();
  });
  EXPECT_EQ(new_turn_id(), "turn-000f10abcdef7fff");
  set_turn_id_random_source([](std::span<std::uint8_t>) { return false; });
  EXPECT_TRUE(std::regex_match(new_turn_id(), std::regex("turn-[1-9][0-9]{15,}")));
  set_turn_id_random_source(nullptr);
}

// ---- Refusals ----------------------------------------------------------------------------------

std::string big_prompt(std::size_t bytes) { return std::string(bytes, 'x'); }

TEST_F(SendTest, EachRefusalStoresNothingStartsNothingAndSendsNoEvent) {
  enum class Settings { On, Off, NoKey, Unreadable };
  struct Case {
    const char* name;
    Settings settings;
    std::string input;
    std::string expected;
  };
  const std::string too_large = R"( \n)" + big_prompt(262145) + R"(\t )";
  const std::vector<Case> cases = {
      {"blank prompt", Settings::On, R"({"prompt":" \n\t\u3000 "})", "AI_ASSISTANT_EMPTY_PROMPT"},
      {"empty prompt before the settings", Settings::Off, R"({"prompt":""})", "AI_ASSISTANT_EMPTY_PROMPT"},
      {"blank retry without conversation", Settings::On, R"({"prompt":" ","retryMessageId":"m1"})",
       "AI_ASSISTANT_RETRY_UNAVAILABLE"},
      {"retry without conversation", Settings::On, R"({"prompt":"again","retryMessageId":"m1"})",
       "AI_ASSISTANT_RETRY_UNAVAILABLE"},
      {"prompt too large", Settings::On, R"({"prompt":")" + too_large + R"("})", "AI_ASSISTANT_PROMPT_TOO_LARGE"},
      {"too large before the settings", Settings::Unreadable, R"({"prompt":")" + big_prompt(262145) + R"("})",
       "AI_ASSISTANT_PROMPT_TOO_LARGE"},
      {"switched off", Settings::Off, R"({"prompt":"hi"})", "AI_ASSISTANT_DISABLED"},
      // The loader switches the assistant off when the active provider has no key.
      {"no key", Settings::NoKey, R"({"prompt":"hi"})", "AI_ASSISTANT_DISABLED"},
      {"unreadable settings", Settings::Unreadable, R"({"prompt":"hi"})", "AI_ASSISTANT_SETTINGS_INVALID"},
      // The store's own text for a missing conversation, as the conversation commands give it.
      {"unknown conversation", Settings::On, R"({"conversationId":"conv_missing","prompt":"hi"})",
       "\u6570\u636e\u683c\u5f0f\u9519\u8bef\uff1aAI_CONVERSATION_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    credentials_->put("deepseek", kTurnTestKey);
    switch (c.settings) {
      case Settings::On: write_settings(settings_text(true)); break;
      case Settings::Off: write_settings(settings_text(false)); break;
      case Settings::NoKey:
        write_settings(settings_text(true));
        ASSERT_TRUE(credentials_->remove("deepseek").ok());
        break;
      case Settings::Unreadable: write_settings("{\"enabled\": true,"); break;
    }
    EXPECT_EQ(refusal(c.input), c.expected);
    EXPECT_EQ(conversations_now(), 0);
    EXPECT_EQ(running_now(), 0u);
  }
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(fake_.request_count(), 0u);
}

// The assistant is switched off after the first read of the settings: the read under the
// configuration lock sees it and no turn is registered.
class SwitchingOffStore : public MemoryCredentialStore {
 public:
  explicit SwitchingOffStore(std::function<void()> on_first_read) : on_first_read_(std::move(on_first_read)) {}
  Result<std::optional<std::string>> read(std::string_view provider) override {
    if (on_first_read_) std::exchange(on_first_read_, nullptr)();
    return MemoryCredentialStore::read(provider);
  }

 private:
  std::function<void()> on_first_read_;
};

TEST_F(SendTest, SwitchedOffBetweenTheTwoReadsStartsNoTurn) {
  auto store = std::make_shared<SwitchingOffStore>([this] { write_settings(settings_text(false)); });
  store->put("deepseek", kTurnTestKey);
  set_credential_store(store);
  // The first read has taken the file before the store is asked for the key.
  EXPECT_EQ(refusal(R"({"prompt":"hi"})"), "AI_ASSISTANT_DISABLED");
  EXPECT_EQ(store->calls().size(), 2u);
  EXPECT_EQ(conversations_now(), 0);
  EXPECT_EQ(running_now(), 0u);
  EXPECT_TRUE(seen().empty());
}

// ---- What a send stores ------------------------------------------------------------------------

TEST_F(SendTest, ANewConversationIsCreatedBeforeTheTrimmedUserMessage) {
  const SendMessageResult r = sent(R"({"prompt":"  \n Plan my week \n\n "})");
  EXPECT_TRUE(std::regex_match(r.turn_id, std::regex("turn-[0-9a-f]{16}")));
  const ConversationDetail detail = load(r.conversation_id);
  EXPECT_EQ(detail.conversation.title, "Plan my week");
  EXPECT_EQ(detail.conversation.provider, "deepseek");
  EXPECT_EQ(detail.conversation.model, "deepseek-flash");
  EXPECT_FALSE(detail.conversation.thinking_enabled);
  EXPECT_EQ(detail.conversation.reasoning_effort, "medium");
  EXPECT_FALSE(detail.conversation.guide_only);
  ASSERT_EQ(detail.messages.size(), 2u);
  const StoredMessage& user = detail.messages[0];
  EXPECT_EQ(user.id, r.user_message_id);
  EXPECT_EQ(user.role, "user");
  EXPECT_EQ(user.content, "Plan my week");
  EXPECT_EQ(user.status, "completed");
  EXPECT_EQ(user.model, "deepseek-flash");
  EXPECT_FALSE(user.reasoning_content || user.tool_call_id || user.tool_name || user.error_message || user.usage);
  EXPECT_EQ(stored(r.conversation_id)[1], "assistant|completed|Done.");
  // The turn used the settings' provider and key.
  ASSERT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(fake_.requests()[0].api_key(), kTurnTestKey);
  EXPECT_EQ(running_now(), 0u);

  for (const json::Value& e : seen()) {
    EXPECT_EQ(e.get("conversationId")->as_string(), r.conversation_id);
    EXPECT_EQ(e.get("turnId")->as_string(), r.turn_id);
  }
  const std::vector<std::string> lines = event_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "turn_started streaming");
  EXPECT_EQ(lines.back(), "turn_completed completed");
}

TEST_F(SendTest, TheTurnsOptionsComeFromTheRequestElseTheProvidersEntry) {
  struct Case {
    const char* name;
    const char* extra;  // keys added to the input
    const char* model;
    bool thinking;
    const char* effort;
    bool guide_only;
  };
  const Case cases[] = {
      {"entry", "", "deepseek-flash", false, "medium", false},
      {"model of spaces", R"(,"model":"   ")", "deepseek-flash", false, "medium", false},
      {"trimmed model", R"(,"model":"  deepseek-pro ")", "deepseek-pro", false, "medium", false},
      {"all given", R"(,"thinkingEnabled":true,"reasoningEffort":"max","guideOnly":true)", "deepseek-flash", true,
       "max", true},
      {"nulls", R"(,"model":null,"thinkingEnabled":null,"reasoningEffort":null,"guideOnly":null)", "deepseek-flash",
       false, "medium", false},
      {"guide only false", R"(,"guideOnly":false,"reasoningEffort":"low")", "deepseek-flash", false, "low", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new conversation takes the options, and so does an existing one.
    const std::string existing = make_conversation("Kept title");
    for (const std::string& prefix : {std::string(), R"("conversationId":")" + existing + R"(",)"}) {
      const SendMessageResult r = sent("{" + prefix + R"("prompt":"hi")" + c.extra + "}");
      const ConversationDetail detail = load(r.conversation_id);
      EXPECT_EQ(detail.conversation.model, c.model);
      EXPECT_EQ(detail.conversation.thinking_enabled, c.thinking);
      EXPECT_EQ(detail.conversation.reasoning_effort, c.effort);
      EXPECT_EQ(detail.conversation.guide_only, c.guide_only);
      ASSERT_FALSE(detail.messages.empty());
      EXPECT_EQ(detail.messages.back().model, c.model);
    }
    EXPECT_EQ(load(existing).conversation.title, "Kept title");
  }
}

TEST_F(SendTest, TheTurnSpeaksChineseUnlessTheSendNamesALanguage) {
  const auto system_prompt = [this](std::size_t request) {
    auto body = json::parse(fake_.requests().at(request).body);
    EXPECT_TRUE(body);
    return body ? body->get("messages")->as_array().at(0).get("content")->as_string() : std::string();
  };
  sent(R"({"prompt":"hi"})");
  sent(R"({"prompt":"hi","lang":"zh"})");
  sent(R"({"prompt":"hi","lang":"en"})");
  ASSERT_EQ(fake_.request_count(), 3u);
  EXPECT_EQ(system_prompt(0), system_prompt(1));
  EXPECT_NE(system_prompt(0), system_prompt(2));
}

TEST_F(SendTest, AnExistingConversationKeepsItsTitlePinAndArchiveAndGetsTheNextMessages) {
  const std::string id = make_conversation("Old talk");
  auto pinned = with_storage([&](Storage& s) {
    UpdateConversationInput patch;
    patch.pinned = true;
    patch.archived = true;
    return patch_ai_assistant_conversation(s, id, patch);
  });
  ASSERT_TRUE(pinned);
  append(id, "user", "completed", "earlier");
  append(id, "assistant", "completed", "earlier answer");

  const SendMessageResult r = sent(R"({"conversationId":")" + id + R"(","prompt":"next","model":"deepseek-pro"})");
  EXPECT_EQ(r.conversation_id, id);
  const ConversationDetail detail = load(id);
  EXPECT_EQ(detail.conversation.title, "Old talk");
  EXPECT_EQ(detail.conversation.pinned_at_ms, pinned->pinned_at_ms);
  EXPECT_EQ(detail.conversation.archived_at_ms, pinned->archived_at_ms);
  EXPECT_EQ(detail.conversation.model, "deepseek-pro");
  ASSERT_EQ(stored(id), (std::vector<std::string>{"user|completed|earlier", "assistant|completed|earlier answer",
                                                  "user|completed|next", "assistant|completed|Done."}));
  EXPECT_EQ(detail.messages[2].id, r.user_message_id);
  EXPECT_EQ(conversations_now(), 1);
}

TEST_F(SendTest, ThePromptLimitCountsUtf8BytesAfterTrimming) {
  // 262144 bytes of three-byte characters and ASCII, with white space around it.
  std::string exact;
  while (exact.size() + 3 <= 262144) exact += "\u4e2d";
  exact += std::string(262144 - exact.size(), 'y');
  const SendMessageResult r = sent(R"({"prompt":"  )" + exact + R"(\n "})");
  const ConversationDetail detail = load(r.conversation_id);
  ASSERT_FALSE(detail.messages.empty());
  EXPECT_EQ(detail.messages[0].content, exact);
  EXPECT_EQ(refusal(R"({"prompt":")" + exact + R"(y"})"), "AI_ASSISTANT_PROMPT_TOO_LARGE");
}

TEST_F(SendTest, AUserMessageThatCannotBeStoredLeavesTheConversationFree) {
  const std::string id = make_conversation("Busy?");
  exec("CREATE TRIGGER refuse_user_rows BEFORE INSERT ON ai_assistant_messages WHEN NEW.role = 'user' "
       "BEGIN SELECT RAISE(ABORT, 'user rows refused'); END");
  const std::string failed = refusal(R"({"conversationId":")" + id + R"(","prompt":"hi","model":"deepseek-pro"})");
  EXPECT_NE(failed.find("user rows refused"), std::string::npos) << failed;
  EXPECT_EQ(running_now(), 0u);
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(load(id).messages.empty());
  // The option update before the append stays.
  EXPECT_EQ(load(id).conversation.model, "deepseek-pro");

  exec("DROP TRIGGER refuse_user_rows");
  const SendMessageResult r = sent(R"({"conversationId":")" + id + R"(","prompt":"hi"})");
  ASSERT_EQ(stored(id), (std::vector<std::string>{"user|completed|hi", "assistant|completed|Done."}));
  EXPECT_EQ(load(id).messages[0].id, r.user_message_id);
}

// ---- Retry -------------------------------------------------------------------------------------

TEST_F(SendTest, ARetryAnswersTheStoredUserMessageAgain) {
  const std::string id = make_conversation("Retry me");
  const std::string user = append(id, "user", "completed", "What is on my list?");
  const std::string answer = append(id, "assistant", "cancelled", "Partly", "AI_STREAM_INTERRUPTED");

  // The prompt of a retry is not used, blank or not.
  const SendMessageResult r =
      sent(R"({"conversationId":")" + id + R"(","prompt":"  ","retryMessageId":")" + answer + R"(","guideOnly":true})");
  EXPECT_EQ(r.conversation_id, id);
  EXPECT_EQ(r.user_message_id, user);
  EXPECT_EQ(stored(id), (std::vector<std::string>{"user|completed|What is on my list?",
                                                  "assistant|cancelled|Partly|AI_STREAM_INTERRUPTED",
                                                  "assistant|completed|Done."}));
  EXPECT_TRUE(load(id).conversation.guide_only);
  ASSERT_EQ(fake_.request_count(), 1u);
  EXPECT_NE(fake_.requests()[0].body.find("What is on my list?"), std::string::npos);
}

TEST_F(SendTest, ARefusedRetryChangesNothingAndFreesTheConversation) {
  const std::string id = make_conversation("Done already");
  append(id, "user", "completed", "Hello");
  const std::string answer = append(id, "assistant", "completed", "Hi there");
  for (const std::string& target : {answer, std::string("msg_unknown")}) {
    EXPECT_EQ(refusal(R"({"conversationId":")" + id + R"(","prompt":"x","retryMessageId":")" + target +
                      R"(","model":"deepseek-pro"})"),
              "AI_ASSISTANT_RETRY_UNAVAILABLE");
    EXPECT_EQ(running_now(), 0u);
  }
  EXPECT_EQ(load(id).conversation.model, "deepseek-flash");
  EXPECT_EQ(stored(id).size(), 2u);
  EXPECT_TRUE(seen().empty());
  // The conversation takes a new message afterwards.
  sent(R"({"conversationId":")" + id + R"(","prompt":"More"})");
  EXPECT_EQ(stored(id).size(), 4u);
}

// ---- The command -------------------------------------------------------------------------------

TEST_F(SendTest, TheCommandDecodesFirstThenAdmitsOnlyTheMainWindow) {
  struct Case {
    const char* label;
    const char* args;
    const char* expected_start;
  };
  const char* invalid = "invalid args `input` for command `send_ai_assistant_message`";
  const Case cases[] = {
      {"main", R"({"input":{"prompt":"hi","reasoningEffort":"extreme"}})", invalid},
      {"main", R"({"input":{"prompt":"hi","prompt":"again"}})", invalid},
      {"main", R"({"input":{"lang":"en"}})", invalid},
      {"main", R"({})", invalid},
      {"settings", R"({"input":{"prompt":"hi","reasoningEffort":"extreme"}})", invalid},
      {"settings", R"({"input":{"prompt":"hi"}})", "AI_ASSISTANT_ACCESS_DENIED"},
      {"Main", R"({"input":["c1","hi",null,null,null,null,null,null]})", "AI_ASSISTANT_ACCESS_DENIED"},
  };
  for (const Case& c : cases) {
    CommandResult r = call_from(c.label, c.args);
    ASSERT_FALSE(r) << c.label << " " << c.args;
    EXPECT_EQ(r.error().text().rfind(c.expected_start, 0), 0u) << c.args << ": " << r.error().text();
  }
  EXPECT_EQ(conversations_now(), 0);
  EXPECT_EQ(running_now(), 0u);
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(SendTest, TheCommandAnswersAtOnceAndTheTurnGoesOnOnThePool) {
  CommandResult r = call_from("main", R"({"input":[null,"Hello there",null,null,null,null,null,"en"]})");
  ASSERT_TRUE(r) << r.error().text();
  const json::Value answer = *r;
  std::vector<std::string> keys;
  for (const auto& member : answer.as_object()) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"conversationId", "userMessageId", "turnId"}));
  ASSERT_TRUE(wait_for_kind("turn_completed"));
  const std::string id = answer.get("conversationId")->as_string();
  const ConversationDetail detail = load(id);
  ASSERT_FALSE(detail.messages.empty());
  EXPECT_EQ(detail.messages[0].id, answer.get("userMessageId")->as_string());
  EXPECT_EQ(seen().front().get("turnId")->as_string(), answer.get("turnId")->as_string());
  EXPECT_EQ(event_lines().back(), "turn_completed completed");
}

TEST_F(SendTest, IsBoundWithTheAssistantsCommands) {
  CommandRegistry all;
  register_ai_assistant_commands(all);
  Runtime runtime(2);
  Dispatcher dispatcher(all, states_, runtime);
  auto r = tova::testing::call_from_and_wait(dispatcher, "main", "send_ai_assistant_message",
                                             CallBody(*json::parse(R"({"input":{"prompt":"hi"}})")));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(wait_for_kind("turn_completed"));
  runtime.shutdown();
  EXPECT_EQ(load(r.value().get("conversationId")->as_string()).messages.size(), 2u);
}

TEST_F(SendTest, ASecondSendWaitsForTheFirstTurnsRunnerToEnd) {
  const std::string id = make_conversation("One at a time");
  fake_.push(FakeReply::stall_before_headers());
  const std::string args = R"({"input":{"conversationId":")" + id + R"(","prompt":"first"}})";
  ASSERT_TRUE(call_from("main", args));
  ASSERT_TRUE(fake_.wait_for_requests(1, std::chrono::seconds(20)));

  CommandResult second = call_from("main", R"({"input":{"conversationId":")" + id + R"(","prompt":"second"}})");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "AI_ASSISTANT_TURN_ALREADY_RUNNING");
  // A retry of the running turn is refused the same way, before its target is looked at.
  CommandResult retry = call_from("main", R"({"input":{"conversationId":")" + id +
                                              R"(","prompt":"","retryMessageId":"msg_any"}})");
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().text(), "AI_ASSISTANT_TURN_ALREADY_RUNNING");
  EXPECT_EQ(stored(id), (std::vector<std::string>{"user|completed|first", "assistant|streaming|"}));
  // Only the first turn's start so far.
  EXPECT_EQ(event_lines(), (std::vector<std::string>{"turn_started streaming"}));

  ASSERT_TRUE(stop_assistant_turn(*runtime_state_, id));
  ASSERT_TRUE(wait_for_kind("turn_completed"));
  EXPECT_EQ(event_lines().back(), "turn_completed cancelled");
  // The runner leaves the table right after "turn_completed"; from then on the conversation is free.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (running_now() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(running_now(), 0u);
  ASSERT_TRUE(call_from("main", R"({"input":{"conversationId":")" + id + R"(","prompt":"second"}})"));
  ASSERT_TRUE(wait_for_kind("turn_completed", 2));
  EXPECT_EQ(stored(id).back(), "assistant|completed|Done.");
}

}  // namespace
}  // namespace tova::ai_assistant
