/*
 * Pins down how request text becomes a GroupMutation. Both tests feed tables of literal JSON
 * through json::decode_text: the first compares the decoded alternative by value, the second goes
 * through refusal and compares the error text. A request is an object whose action key picks the
 * alternative, or an array that starts with the action. Since errors are compared as whole
 * strings, the table also fixes which problem is reported when a request has several.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "core/json_record.h"
#include "records/record_groups/mutation.h"

namespace tova {
namespace {

using M = GroupMutation;

// Gives the marker <decoded> for accepted text, so a request that should have been refused fails
// as a plain string mismatch and error() is not read from a successful result.
std::string refusal(std::string_view text) {
  auto r = json::decode_text<M>(text);
  return r.ok() ? "<decoded>" : r.error();
}

// Decoding judges the shape and not the content: a create with an empty name and an empty list is
// a valid value, and the id system:private passes like another tag id.
TEST(GroupMutationRequest, AcceptedRequests) {
  struct Case {
    const char* text;
    M expected;
  } cases[] = {
      // Keys in any order; texts and lists exactly as sent, order and repetitions kept.
      {R"({"recordIds":["b","a","b"],"name":"  Trip ","action":"create"})", {M::Create{"  Trip ", {"b", "a", "b"}}}},
      {R"({"action":"create","name":"","recordIds":[]})", {M::Create{"", {}}}},
      {R"({"action":"add","groupId":"g1","recordIds":["x"]})", {M::Add{"g1", {"x"}}}},
      {R"({"action":"rename","groupId":"legacy:paste:g","name":"新名"})", {M::Rename{"legacy:paste:g", "新名"}}},
      {R"({"action":"remove","groupId":"g","recordId":"r1"})", {M::Remove{"g", "r1"}}},
      {R"({"action":"reorder","groupId":"g","recordIds":["c","a"]})", {M::Reorder{"g", {"c", "a"}}}},
      // Keys of other alternatives and of none are ignored, whatever their values.
      {R"({"name":null,"action":"dissolve","groupId":"g","bogus":{"x":[1]},"recordIds":7})", {M::Dissolve{"g"}}},
      {R"({"action":"create","groupId":5,"name":"n","recordIds":["a"]})", {M::Create{"n", {"a"}}}},
      {R"({"action":"favorite","groupId":"g","favorite":false})", {M::Favorite{"g", false}}},
      {R"({"action":"favorite","favorite":true,"groupId":"g"})", {M::Favorite{"g", true}}},
      {R"({"action":"tags","groupId":"g","expectedRecordIds":["a","a"],"addTagIds":["system:private"],)"
       R"("removeTagIds":[]})",
       {M::Tags{"g", {"a", "a"}, {"system:private"}, {}}}},
      // The array form: the action, then the fields in their order.
      {R"(["create","n",["a","b"]])", {M::Create{"n", {"a", "b"}}}},
      {R"(["remove","g","r"])", {M::Remove{"g", "r"}}},
      {R"(["dissolve","g"])", {M::Dissolve{"g"}}},
      {R"(["tags","g",["a"],["t1"],["t2"]])", {M::Tags{"g", {"a"}, {"t1"}, {"t2"}}}},
  };
  for (const auto& c : cases) {
    auto r = json::decode_text<M>(c.text);
    // A refusal has to end the test here, because the next line dereferences the result. A wrong
    // value is merely recorded and the loop goes on to the next request.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(GroupMutationRequest, RefusedRequests) {
  // The action names in the order the decoder prints them. Adding, renaming or reordering an
  // action changes each unknown variant message, and this is the one place in the table to follow
  // it.
  const std::string unknown_tail =
      ", expected one of `create`, `add`, `rename`, `remove`, `reorder`, `dissolve`, `favorite`, `tags`";
  // Lengths in the array errors leave out the action: ["create","n"] counts 1 field of 2, and
  // ["favorite","g",true,null] counts 3 against 2. An empty array also reports 0, but names the
  // enum because no action has picked an alternative yet, while ["dissolve"] names
  // GroupMutation::Dissolve. A repeated key is refused even when both values agree, as with the
  // two create actions.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"name":"n","recordIds":[]})", "missing field `action`"},
      {R"({"action":"create","name":"n","recordIds":[],"action":"create"})", "duplicate field `action`"},
      {R"({"action":"rename","groupId":"g","name":"a","name":"b"})", "duplicate field `name`"},
      // The action decides before any field is looked at.
      {R"({"recordIds":3,"action":"Create"})", "unknown variant `Create`" + unknown_tail},
      {R"({"action":"create ","name":"n","recordIds":[]})", "unknown variant `create `" + unknown_tail},
      {R"({"action":"merge"})", "unknown variant `merge`" + unknown_tail},
      {R"({"action":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"action":null,"groupId":"g"})", "invalid type: null, expected variant identifier"},
      {R"({"action":"create","name":"n"})", "missing field `recordIds`"},
      {R"({"action":"tags","groupId":"g","expectedRecordIds":[],"addTagIds":[]})", "missing field `removeTagIds`"},
      // Remove takes one record id, not a list.
      {R"({"action":"remove","groupId":"g","recordIds":["r"]})", "missing field `recordId`"},
      // Null is a wrong type, not an absent key; nothing is converted.
      {R"({"action":"favorite","groupId":"g","favorite":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"action":"favorite","groupId":"g","favorite":null})", "invalid type: null, expected a boolean"},
      {R"({"action":"favorite","groupId":"g","favorite":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"action":"add","groupId":"g","recordIds":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"action":"add","groupId":"g","recordIds":null})", "invalid type: null, expected a sequence"},
      {R"({"action":"add","groupId":"g","recordIds":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"action":"dissolve","groupId":7})", "invalid type: integer `7`, expected a string"},
      {R"({"action":"rename","groupId":"g","name":null})", "invalid type: null, expected a string"},
      {R"({"action":"remove","groupId":"g","recordId":["r"]})", "invalid type: sequence, expected a string"},
      // Values of no accepted form.
      {R"("create")", "invalid type: string \"create\", expected internally tagged enum GroupMutation"},
      {R"(null)", "invalid type: null, expected internally tagged enum GroupMutation"},
      {R"(12)", "invalid type: integer `12`, expected internally tagged enum GroupMutation"},
      // The array form: every field, nothing after the last.
      {R"([])", "invalid length 0, expected internally tagged enum GroupMutation"},
      {R"(["create","n"])", "invalid length 1, expected struct variant GroupMutation::Create with 2 elements"},
      {R"(["dissolve"])", "invalid length 0, expected struct variant GroupMutation::Dissolve with 1 elements"},
      {R"(["dissolve","g","extra"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["favorite","g",true,null])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["Tags","g",[],[],[]])", "unknown variant `Tags`" + unknown_tail},
      {R"(["favorite","g","true"])", "invalid type: string \"true\", expected a boolean"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed request text tells
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace tova
