// The history replay of a turn's first step: the scope cut of a retry and the stop cut of an
// access change, the write summaries that stand in for stale steps, tool calls kept only with their
// stored results, and saved image results replayed without their pixels.

#include "ai_assistant/agent/replay.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tova::ai_assistant::agent {
namespace {

// The scope passed to the replay as the current one; a tool result whose usage carries it counts
// as current.
constexpr std::string_view kRpScope = "1111111111111111111111111111111111111111111111111111111111111111";
// Differs from the current scope, so a tool result carrying it is stale when the replay is a
// retry.
constexpr std::string_view kRpOldScope = "2222222222222222222222222222222222222222222222222222222222222222";

json::Value rp_json(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : json::Value();
}

// Builds the usage object with the one member the scope check reads, accessScope.
json::Value rp_scope_usage(std::string_view scope) {
  return json::Value(json::Object{{"accessScope", json::Value(std::string(scope))}});
}

StoredMessage rp_user(std::string text) {
  StoredMessage m;
  m.role = "user";
  m.content = std::move(text);
  return m;
}

// A completed step with neither traces nor operation ids, so on its own it gives no write summary;
// rp_writing_step adds those.
StoredMessage rp_assistant(std::string text, std::vector<StoredToolCall> calls = {}) {
  StoredMessage m;
  m.role = "assistant";
  m.content = std::move(text);
  m.tool_calls = std::move(calls);
  m.status = "completed";
  return m;
}

// The arguments are the same for all calls made here, which is why kept calls render with {"q":1}.
StoredToolCall rp_call(std::string id, std::string name) {
  return StoredToolCall{std::move(id), std::move(name), json::Value(json::Object{{"q", json::Value(1)}})};
}

// An assistant step that wrote: one operation per trace given with an operation id.
StoredMessage rp_writing_step(std::vector<StoredToolCall> calls, const std::vector<std::optional<std::string>>& ops) {
  // ops runs parallel to calls and needs an entry for each of them, since both are read with the
  // same index below. The calls are copied into the message because the loop still uses them.
  StoredMessage m = rp_assistant("", calls);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    m.tool_traces.push_back(StoredToolTrace{calls[i].call_id, calls[i].fn_name, "completed", std::nullopt, ops[i]});
    // An entry without an id leaves a trace but no operation, which is how a read is modelled next
    // to writes in the same step.
    if (ops[i]) m.operation_ids.push_back(*ops[i]);
  }
  return m;
}

// Without a usage argument the result belongs to the current scope. Passing std::nullopt stores no
// usage at all, which counts as stale on a retry.
StoredMessage rp_tool(std::string call_id, std::string name, std::string text,
                       std::optional<json::Value> usage = rp_scope_usage(kRpScope)) {
  StoredMessage m;
  m.role = "tool";
  m.tool_call_id = std::move(call_id);
  m.tool_name = std::move(name);
  m.content = std::move(text);
  m.usage = std::move(usage);
  return m;
}

// A stop is stored as an assistant message with empty text, status "cancelled" and the code in
// error_message.
StoredMessage rp_stopped(std::string code) {
  StoredMessage m = rp_assistant("");
  m.status = "cancelled";
  m.error_message = std::move(code);
  return m;
}

// One line per provider message, so that a whole replay compares as a list of texts.
std::vector<std::string> rp_rendered(const std::vector<ProviderMessage>& list) {
  std::vector<std::string> out;
  for (const ProviderMessage& message : list) {
    if (const auto* u = std::get_if<ProviderUserEntry>(&message)) {
      // Images are reduced to a " +images" mark, so a line tells whether there are any but not
      // which.
      out.push_back("user: " + u->text + (u->images.empty() ? "" : " +images"));
    } else if (const auto* a = std::get_if<ProviderAssistantEntry>(&message)) {
      std::string line = "assistant: " + a->text;
      // Absent reasoning adds nothing, while an empty one shows as "[reasoning: ]", so the two can
      // be told apart.
      if (a->reasoning) line += " [reasoning: " + *a->reasoning + "]";
      for (const StoredToolCall& c : a->tool_calls)
        line += " {" + c.call_id + " " + c.fn_name + " " + json::to_compact(c.fn_arguments) + "}";
      out.push_back(line);
    } else {
      // std::get throws if the entry is of yet another type, so an unexpected kind cannot pass
      // silently.
      const auto& t = std::get<ProviderToolEntry>(message);
      out.push_back("tool " + t.call_id + ": " + t.text + (t.images.empty() ? "" : " +images"));
    }
  }
  return out;
}

using RpLines = std::vector<std::string>;

TEST(ReplayTest, HistoryWithoutToolsOrStopsIsReplayedWhole) {
  StoredMessage reasoned = rp_assistant("four");
  reasoned.reasoning_content = "2+2";
  StoredMessage empty_reasoning = rp_assistant("five");
  empty_reasoning.reasoning_content = "";
  // Eight messages give six lines. The assistant messages made of blanks are dropped, and the
  // ideographic space counts as blank too, but the empty user message stays and so does an empty
  // reasoning next to real text.
  const std::vector<StoredMessage> history{rp_user("hi"),         rp_assistant("hello"), rp_user("2+2?"),
                                           reasoned,               rp_assistant(" \n\t"), rp_user(""),
                                           empty_reasoning,        rp_assistant("\u3000")};
  // There is no tool result that could be stale, so the retry flag must change nothing.
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry);
    EXPECT_EQ(rp_rendered(replay_history(history, retry, kRpScope)),
              (RpLines{"user: hi", "assistant: hello", "user: 2+2?", "assistant: four [reasoning: 2+2]", "user: ",
                     "assistant: five [reasoning: ]"}));
  }
  EXPECT_TRUE(replay_history({}, true, kRpScope).empty());
}

// A call survives if its result is among the tool messages directly following it. In the first
// step c1 has none and is removed while c2 stays. The late result of c3 is still replayed as a
// tool message, although its call, and with it the empty step, is gone.
TEST(ReplayTest, CallsAreKeptOnlyWithAStoredResultRightAfterThem) {
  const std::vector<StoredMessage> history{
      rp_user("tidy up"),
      rp_assistant("Looking.", {rp_call("c1", "list_records"), rp_call("c2", "list_tags")}),
      rp_tool("c2", "list_tags", "[]"),
      rp_assistant("", {rp_call("c3", "list_records")}),  // its result lies beyond another message
      rp_user("go on"),
      rp_tool("c3", "list_records", "late"),
      rp_assistant("", {rp_call("c4", "list_records")}),  // nothing left: gives nothing
      rp_assistant("Still working", {rp_call("c5", "add_favorite")}),  // the last message keeps no call
  };
  EXPECT_EQ(rp_rendered(replay_history(history, false, kRpScope)),
            (RpLines{"user: tidy up", R"(assistant: Looking. {c2 list_tags {"q":1}})", "tool c2: []", "user: go on",
                   "tool c3: late", "assistant: Still working"}));
}

TEST(ReplayTest, ToolMessagesNeedACallIdAndImageResultsLoseTheirPixels) {
  // The exact note expected in place of the pixels, whether it replaces an old note or is added.
  const std::string note =
      "Image pixels are not retained in saved history. Request the image again under current permissions if needed.";
  StoredMessage no_id = rp_tool("x", "list_records", "orphan");
  no_id.tool_call_id.reset();
  // Just "a" is rewritten: it needs the image tool's name, readable JSON and imageAttached equal
  // to the boolean true. The others each miss one condition: false in "b", no JSON in "c", another
  // tool in "d", the text "true" in "e".
  const std::vector<StoredMessage> history{
      rp_user("look"),
      rp_assistant("", {rp_call("a", "get_record_image_path"), rp_call("b", "get_record_image_path"),
                         rp_call("c", "get_record_image_path"), rp_call("d", "read_record_text"),
                         rp_call("e", "get_record_image_path")}),
      rp_tool("a", "get_record_image_path", R"({"recordId": "r1", "imageAttached": true, "note": "old"})"),
      rp_tool("b", "get_record_image_path", R"({ "recordId": "r2", "imageAttached": false })"),
      rp_tool("c", "get_record_image_path", "not json {"),
      rp_tool("d", "read_record_text", R"({"imageAttached": true})"),
      rp_tool("e", "get_record_image_path", R"({"imageAttached": "true"})"),
      no_id,
      rp_assistant("Seen."),
  };
  const RpLines lines = rp_rendered(replay_history(history, false, kRpScope));
  // User, assistant, five results and the closing answer make eight; the result without a call id
  // is missing. It is an ASSERT because the lines below index the list.
  ASSERT_EQ(lines.size(), 8u);
  // The old note is replaced at its place and the object is written compactly. The spaces kept in
  // the next results show that those texts were passed on untouched.
  EXPECT_EQ(lines[2], R"(tool a: {"recordId":"r1","imageAttached":false,"note":")" + note + "\"}");
  EXPECT_EQ(lines[3], R"(tool b: { "recordId": "r2", "imageAttached": false })");
  EXPECT_EQ(lines[4], "tool c: not json {");
  EXPECT_EQ(lines[5], R"(tool d: {"imageAttached": true})");
  EXPECT_EQ(lines[6], R"(tool e: {"imageAttached": "true"})");
  EXPECT_EQ(lines[7], "assistant: Seen.");

  // A result without a note gets the note appended after its other members.
  const std::vector<StoredMessage> bare{rp_user("q"), rp_assistant("", {rp_call("a", "get_record_image_path")}),
                                        rp_tool("a", "get_record_image_path", R"({"imageAttached":true,"path":"/p"})"),
                                        rp_assistant("ok")};
  EXPECT_EQ(rp_rendered(replay_history(bare, false, kRpScope))[2],
            R"(tool a: {"imageAttached":false,"path":"/p","note":")" + note + "\"}");
}

TEST(ReplayTest, RetryAfterAStaleResultKeepsOnlyTheLastQuestionsAndTheWrites) {
  // The results at 4 to 6 are stale and no current one follows, so the cut is the last message, 8.
  // The start is the last user message before the cut, q2 at 2. From there up to and including the
  // cut just user messages and write summaries remain, so "Done both." disappears while q3, the
  // cut itself, stays.
  const std::vector<StoredMessage> history{
      rp_user("q1"),
      rp_assistant("a1"),
      rp_user("q2"),
      rp_writing_step({rp_call("c1", "add_paste_text"), rp_call("c2", "list_records"), rp_call("c3", "add_favorite")},
                   {std::string("op1"), std::nullopt, std::string("op3")}),
      rp_tool("c1", "add_paste_text", "added", rp_scope_usage(kRpOldScope)),
      rp_tool("c2", "list_records", "[...]", rp_scope_usage(kRpOldScope)),
      rp_tool("c3", "add_favorite", "ok", rp_scope_usage(kRpOldScope)),
      rp_assistant("Done both."),
      rp_user("q3"),
  };
  const ReplayCut cut = replay_cut(history, true, kRpScope);
  EXPECT_EQ(cut.cut, std::optional<std::size_t>(8));
  EXPECT_EQ(cut.start, 2u);
  // The summary stands where the writing step was and names the tools whose traces carry an
  // operation id; list_records has none and is not mentioned.
  EXPECT_EQ(rp_rendered(replay_history(history, true, kRpScope)),
            (RpLines{"user: q2",
                   "assistant: Previous write operations were already applied (add_paste_text, add_favorite). Do "
                   "not repeat them.",
                   "user: q3"}));
  // Without the retry flag the stored fingerprints are not looked at.
  EXPECT_FALSE(replay_cut(history, false, kRpScope).cut);
  EXPECT_EQ(replay_history(history, false, kRpScope).size(), 9u);
}

TEST(ReplayTest, AStaleResultFollowedByACurrentStepCutsBeforeThatStep) {
  // The last stale result is at 5 and the current one at 7 was asked for by the assistant at 6, so
  // the cut is 5 and everything from 6 on is replayed normally. The write at 1 lies before the
  // start at 3, so it gets no summary.
  const std::vector<StoredMessage> history{
      rp_user("q1"),
      rp_writing_step({rp_call("c1", "add_image")}, {std::string("op1")}),
      rp_tool("c1", "add_image", "added", rp_scope_usage(kRpOldScope)),
      rp_user("q2"),
      rp_assistant("", {rp_call("c2", "list_records")}),
      rp_tool("c2", "list_records", "stale", rp_scope_usage(kRpOldScope)),
      rp_assistant("Now favourite it.", {rp_call("c3", "add_favorite")}),
      rp_tool("c3", "add_favorite", "ok", rp_scope_usage(kRpScope)),
      rp_assistant("Done."),
  };
  const ReplayCut cut = replay_cut(history, true, kRpScope);
  EXPECT_EQ(cut.cut, std::optional<std::size_t>(5));
  EXPECT_EQ(cut.start, 3u);
  EXPECT_EQ(rp_rendered(replay_history(history, true, kRpScope)),
            (RpLines{"user: q2", R"(assistant: Now favourite it. {c3 add_favorite {"q":1}})", "tool c3: ok",
                   "assistant: Done."}));
}

TEST(ReplayTest, ScopeCutCasesAndTheUsageThatCountsAsCurrent) {
  // A minimal history in which the usage of the one tool result, at index 2, is the sole thing
  // that varies.
  const auto step = [](std::optional<json::Value> usage) {
    return std::vector<StoredMessage>{rp_user("q"), rp_assistant("", {rp_call("c1", "list_records")}),
                                      rp_tool("c1", "list_records", "r", std::move(usage)), rp_assistant("a")};
  };
  struct UsageCase {
    std::string name;
    std::optional<json::Value> usage;
    bool stale;
  };
  // A result is current just when its usage is an object whose accessScope is a text exactly equal
  // to the scope. Anything missing or of another type is stale, and the trailing space shows that
  // nothing is trimmed.
  const std::vector<UsageCase> usages{
      {"current scope", rp_scope_usage(kRpScope), false},
      {"no usage", std::nullopt, true},
      {"usage null", json::Value(), true},
      {"usage a text", json::Value(std::string(kRpScope)), true},
      {"no accessScope", rp_json(R"({"scope":"x"})"), true},
      {"accessScope a number", rp_json(R"({"accessScope":5})"), true},
      {"another scope", rp_scope_usage(kRpOldScope), true},
      {"scope with a trailing space", rp_scope_usage(std::string(kRpScope) + " "), true},
  };
  for (const UsageCase& c : usages) {
    SCOPED_TRACE(c.name);
    const ReplayCut cut = replay_cut(step(c.usage), true, kRpScope);
    EXPECT_EQ(cut.cut.has_value(), c.stale);
    if (c.stale) EXPECT_EQ(*cut.cut, 3u);  // no later tool result: the last message
  }

  // The later result directly follows the stale one: no assistant message between them, so the
  // cut is the last message.
  const std::vector<StoredMessage> adjacent{
      rp_user("q"), rp_assistant("", {rp_call("c1", "list_records"), rp_call("c2", "list_tags")}),
      rp_tool("c1", "list_records", "r", rp_scope_usage(kRpOldScope)), rp_tool("c2", "list_tags", "t"),
      rp_assistant("a")};
  EXPECT_EQ(replay_cut(adjacent, true, kRpScope).cut, std::optional<std::size_t>(4));
  // The answer at 4 is the cut message and is dropped with the step before it. No write took
  // place, so the question is all that remains.
  EXPECT_EQ(rp_rendered(replay_history(adjacent, true, kRpScope)), (RpLines{"user: q"}));
}

TEST(ReplayTest, AStopForChangedAccessCutsEvenWithoutARetry) {
  // The stop at 5 is itself part of what is cut, so the start is q2 at 2. The exchange after it is
  // replayed in full, apart from the closing stop, whose empty text gives no line.
  const std::vector<StoredMessage> history{
      rp_user("q1"),
      rp_assistant("a1"),
      rp_user("q2"),
      rp_writing_step({rp_call("c1", "create_tag")}, {std::string("op1")}),
      rp_tool("c1", "create_tag", "made"),
      rp_stopped("AI_ASSISTANT_ACCESS_CHANGED"),
      rp_user("q3"),
      rp_assistant("a3"),
      rp_stopped("AI_ASSISTANT_USER_STOPPED"),  // other stops cut nothing
  };
  // The tool result carries the current scope, so a retry finds nothing stale and ends with the
  // same cut as a plain replay.
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry);
    const ReplayCut cut = replay_cut(history, retry, kRpScope);
    EXPECT_EQ(cut.cut, std::optional<std::size_t>(5));
    EXPECT_EQ(cut.start, 2u);
    EXPECT_EQ(rp_rendered(replay_history(history, retry, kRpScope)),
              (RpLines{"user: q2",
                     "assistant: Previous write operations were already applied (create_tag). Do not repeat them.",
                     "user: q3", "assistant: a3"}));
  }
  // A stop code on a message of another role, or a mere mention of it, is no stop.
  StoredMessage tool_with_code = rp_tool("c1", "create_tag", "made");
  tool_with_code.error_message = "AI_ASSISTANT_ACCESS_CHANGED";
  EXPECT_FALSE(replay_cut({rp_user("q"), rp_assistant("", {rp_call("c1", "create_tag")}), tool_with_code}, false, kRpScope).cut);
  // The code differs by a trailing space, so the comparison has to be exact.
  EXPECT_FALSE(replay_cut({rp_user("q"), rp_stopped("AI_ASSISTANT_ACCESS_CHANGED ")}, false, kRpScope).cut);
}

TEST(ReplayTest, TheLaterOfTheTwoCutsWinsAndTheStartMayBeTheFirstMessage) {
  // Scope cut at 3 (the assistant at 4 asked for the current result at 5); stop cut at 7.
  const std::vector<StoredMessage> stop_later{
      rp_user("q1"),
      rp_assistant("", {rp_call("c1", "list_records")}),
      rp_tool("c1", "list_records", "r", rp_scope_usage(kRpOldScope)),
      rp_user("q2"),
      rp_assistant("", {rp_call("c2", "list_records")}),
      rp_tool("c2", "list_records", "r"),
      rp_assistant("a2"),
      rp_stopped("AI_ASSISTANT_ACCESS_CHANGED"),
      rp_user("q3"),
  };
  // The larger index is used: the stop at 7 lies after the scope cut at 3, so the start is the
  // last question before 7, which is q2 at 3.
  ReplayCut cut = replay_cut(stop_later, true, kRpScope);
  EXPECT_EQ(cut.cut, std::optional<std::size_t>(7));
  EXPECT_EQ(cut.start, 3u);

  // Stop cut at 1, scope cut at the last message.
  const std::vector<StoredMessage> scope_later{
      rp_user("q1"), rp_stopped("AI_ASSISTANT_ACCESS_CHANGED"), rp_user("q2"),
      rp_assistant("", {rp_call("c1", "list_records")}), rp_tool("c1", "list_records", "r", std::nullopt),
      rp_assistant("a2")};
  // Here the order is reversed: the result without usage is stale and nothing current follows, so
  // the scope cut is 5 and passes the stop at 1.
  cut = replay_cut(scope_later, true, kRpScope);
  EXPECT_EQ(cut.cut, std::optional<std::size_t>(5));
  EXPECT_EQ(cut.start, 2u);
  // Without a retry the scope cut does not apply and the stop at 1 decides alone.
  cut = replay_cut(scope_later, false, kRpScope);
  EXPECT_EQ(cut.cut, std::optional<std::size_t>(1));
  EXPECT_EQ(cut.start, 0u);

  // No user message before the cut: the replay starts at the first message.
  const std::vector<StoredMessage> no_user{
      rp_writing_step({rp_call("c1", "add_image")}, {std::nullopt}), rp_tool("c1", "add_image", "x"),
      rp_stopped("AI_ASSISTANT_ACCESS_CHANGED"), rp_user("q")};
  StoredMessage untraced = no_user[0];
  // The step now has an operation, but its trace still carries no operation id, so there is no
  // tool name to go with it.
  untraced.operation_ids = {"op-without-trace"};
  const std::vector<StoredMessage> untraced_write{untraced, no_user[1], no_user[2], no_user[3]};
  cut = replay_cut(untraced_write, false, kRpScope);
  EXPECT_EQ(cut.cut, std::optional<std::size_t>(2));
  EXPECT_EQ(cut.start, 0u);
  // A write without a known tool name is still announced; the sentence just lacks the list in
  // brackets.
  EXPECT_EQ(rp_rendered(replay_history(untraced_write, false, kRpScope)),
            (RpLines{"assistant: Previous write operations were already applied. Do not repeat them.", "user: q"}));
  // Traces without operation ids and no operation ids at all: nothing stands in for the step.
  EXPECT_EQ(rp_rendered(replay_history(no_user, false, kRpScope)), (RpLines{"user: q"}));
}

}  // namespace
}  // namespace tova::ai_assistant::agent
