#include "lan_sync/model/content.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "leaf_test_support.h"

namespace tova::lan_sync {
namespace {

std::optional<SyncContent> content_read(std::string_view text) {
  return leaf_read_both<SyncContent>(text, read_sync_content_text, read_sync_content);
}

std::string content_text(const SyncContent& content) {
  std::string out;
  write_sync_content(out, content);
  return out;
}

// An optional text in one of its three states: absent, present and empty, present with text
// that needs escaping.
std::optional<std::string> content_state(int state, const char* text) {
  if (state == 0) return std::nullopt;
  if (state == 1) return std::string();
  return std::string(text);
}

// The same value in the array form: every object of the written text turned into the array of
// its values in key order (the versions too).
json::Value content_as_arrays(const json::Value& v) {
  if (v.is_object()) {
    json::Array a;
    for (const auto& [key, member] : v.as_object()) a.push_back(content_as_arrays(member));
    return json::Value(std::move(a));
  }
  if (v.is_array()) {
    json::Array a;
    for (const auto& e : v.as_array()) a.push_back(content_as_arrays(e));
    return json::Value(std::move(a));
  }
  return v;
}

// Every combination of absent, empty and filled optional texts, in a content and in its versions,
// reads back as written, from the object the writer produces and from the array form, and the
// writer names every key with null for each absent value.
TEST(SyncContentRoundTrip, EveryPresenceCombination) {
  std::vector<SyncVersion> versions;
  for (int combo = 0; combo < 81; ++combo) {
    SyncVersion v;
    v.id = "v" + std::to_string(combo);
    v.result = combo % 2 ? "text \"" + std::to_string(combo) + "\"\n" : "";
    v.prompt_name = content_state(combo % 3, "name\t1");
    v.prompt_text = content_state(combo / 3 % 3, "prompt \\ text");
    v.timestamp = combo % 2 ? -combo : std::numeric_limits<std::int64_t>::max() - combo;
    v.engine = content_state(combo / 9 % 3, "ollama");
    v.model = content_state(combo / 27 % 3, "模型/äö");
    versions.push_back(v);
  }
  for (int combo = 0; combo < 243; ++combo) {
    SyncContent c;
    c.timestamp = combo % 2 ? std::numeric_limits<std::int64_t>::min() + combo : combo;
    c.result = combo % 4 ? "Recognised\r\ntext \u00e9" : "";
    c.ocr_status = content_state(combo % 3, "incomplete");
    c.prompt_name = content_state(combo / 3 % 3, "Default");
    c.prompt_text = content_state(combo / 9 % 3, "Read the \"text\"");
    c.engine = content_state(combo / 27 % 3, "llama_cpp");
    c.model = content_state(combo / 81 % 3, "qwen2.5-vl");
    // The versions ride in a few of the contents, all 81 combinations at once.
    if (combo % 40 == 1) c.versions = versions;

    const std::string text = content_text(c);
    SCOPED_TRACE(text.substr(0, 300));
    auto back = content_read(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);

    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(parsed->as_object().size(), 8u);
    std::size_t nulls = 0;
    for (const auto& [key, member] : parsed->as_object()) nulls += member.is_null();
    EXPECT_EQ(nulls, std::size_t(!c.ocr_status) + !c.prompt_name + !c.prompt_text + !c.engine + !c.model);

    auto from_array = read_sync_content(content_as_arrays(*parsed));
    ASSERT_TRUE(from_array.ok()) << from_array.error();
    EXPECT_EQ(*from_array, c);
  }
}

TEST(SyncContentWriting, ExactBytes) {
  EXPECT_EQ(content_text(SyncContent{}),
            R"({"timestamp":0,"result":"","ocrStatus":null,"promptName":null,"promptText":null,)"
            R"("engine":null,"model":null,"versions":[]})");

  SyncContent full;
  full.timestamp = -1;
  full.result = "a\"b\\c\n";
  full.ocr_status = "";
  full.prompt_name = "P";
  full.prompt_text = "T";
  full.engine = "E";
  full.model = "M";
  full.versions = {SyncVersion{"1", "one", std::nullopt, "pt", 1734652800000, std::nullopt, "m"},
                   SyncVersion{"2", "", "pn", std::nullopt, -9223372036854775807 - 1, "e", std::nullopt}};
  EXPECT_EQ(content_text(full),
            R"({"timestamp":-1,"result":"a\"b\\c\n","ocrStatus":"","promptName":"P","promptText":"T",)"
            R"("engine":"E","model":"M","versions":[)"
            R"({"id":"1","result":"one","promptName":null,"promptText":"pt","timestamp":1734652800000,)"
            R"("engine":null,"model":"m"},)"
            R"({"id":"2","result":"","promptName":"pn","promptText":null,"timestamp":-9223372036854775808,)"
            R"("engine":"e","model":null}]})");
}

// Readings the writer never produces: other key orders, null for absent, the limits of the time.
TEST(SyncContentReading, AcceptedForms) {
  SyncContent empty;
  SyncContent empty_status;
  empty_status.ocr_status = "";
  SyncContent oldest;
  oldest.timestamp = std::numeric_limits<std::int64_t>::min();
  SyncContent newest;
  newest.timestamp = std::numeric_limits<std::int64_t>::max();
  newest.versions = {SyncVersion{"a", "r", std::nullopt, std::nullopt, -1, std::nullopt, "m"}};

  const struct {
    const char* text;
    SyncContent expected;
  } rows[] = {
      {R"({"timestamp":0,"result":"","versions":[]})", empty},
      {R"({"versions":[],"result":"","timestamp":0})", empty},
      {R"(  {"timestamp":0,"result":"","ocrStatus":null,"versions":[]} )", empty},
      {R"({"timestamp":0,"result":"","ocrStatus":"","versions":[]})", empty_status},
      {R"({"timestamp":-9223372036854775808,"result":"","versions":[]})", oldest},
      {R"({"timestamp":9223372036854775807,"result":"","versions":[{"timestamp":-1,"model":"m","result":"r","id":"a"}]})",
       newest},
      {R"([9223372036854775807,"",null,null,null,null,null,[["a","r",null,null,-1,null,"m"]]])", newest},
      {R"({"timestamp":9223372036854775807,"result":"","versions":[["a","r",null,null,-1,null,"m"]]})", newest},
  };
  for (const auto& row : rows) {
    auto read = content_read(row.text);
    ASSERT_TRUE(read.has_value()) << row.text;
    EXPECT_EQ(*read, row.expected) << row.text;
  }
}

TEST(SyncContentReading, Refusals) {
  const char* rows[] = {
      // not a content
      "null", "0", R"("content")", "true",
      // foreign and repeated keys, in the content and in a version
      R"({"timestamp":0,"result":"","versions":[],"text":""})",
      R"({"timestamp":0,"result":"","versions":[],"OcrStatus":null})",
      R"({"timestamp":0,"timestamp":0,"result":"","versions":[]})",
      R"({"timestamp":0,"result":"","ocrStatus":null,"ocrStatus":"x","versions":[]})",
      R"({"timestamp":0,"result":"","versions":[{"id":"a","result":"","timestamp":0,"ordinal":0}]})",
      R"({"timestamp":0,"result":"","versions":[{"id":"a","id":"b","result":"","timestamp":0}]})",
      // missing required keys
      R"({"result":"","versions":[]})", R"({"timestamp":0,"versions":[]})", R"({"timestamp":0,"result":""})",
      R"({"timestamp":0,"result":"","versions":[{"result":"","timestamp":0}]})",
      R"({"timestamp":0,"result":"","versions":[{"id":"a","timestamp":0}]})",
      R"({"timestamp":0,"result":"","versions":[{"id":"a","result":""}]})",
      // null where a value is required
      R"({"timestamp":null,"result":"","versions":[]})", R"({"timestamp":0,"result":null,"versions":[]})",
      R"({"timestamp":0,"result":"","versions":null})",
      R"({"timestamp":0,"result":"","versions":[null]})",
      R"({"timestamp":0,"result":"","versions":[{"id":null,"result":"","timestamp":0}]})",
      // wrong types and out-of-range times
      R"({"timestamp":1.0,"result":"","versions":[]})", R"({"timestamp":1e3,"result":"","versions":[]})",
      R"({"timestamp":"1","result":"","versions":[]})",
      R"({"timestamp":9223372036854775808,"result":"","versions":[]})",
      R"({"timestamp":-9223372036854775809,"result":"","versions":[]})",
      R"({"timestamp":0,"result":5,"versions":[]})", R"({"timestamp":0,"result":"","ocrStatus":5,"versions":[]})",
      R"({"timestamp":0,"result":"","model":false,"versions":[]})",
      R"({"timestamp":0,"result":"","versions":{}})", R"({"timestamp":0,"result":"","versions":["a"]})",
      R"({"timestamp":0,"result":"","versions":[{"id":"a","result":"","timestamp":0.5}]})",
      R"({"timestamp":0,"result":"","versions":[{"id":"a","result":"","timestamp":0,"engine":1}]})",
      // array forms of the wrong length (every member must be given, optional ones included)
      R"([0,"",null,null,null,null,null])", R"([0,"",null,null,null,null,null,[],null])", "[]",
      R"([0,"",null,null,null,null,null,[["a","",null,null,0,null]]])",
      R"([0,"",null,null,null,null,null,[["a","",null,null,0,null,null,null]]])",
      // a good version after a bad one still fails the whole content
      R"({"timestamp":0,"result":"","versions":[{"id":"a","result":"","timestamp":0},{"result":"","timestamp":0}]})",
      // not one JSON value
      R"({"timestamp":0,"result":"","versions":[]} x)", R"({"timestamp":0,"result":"","versions":[]}{})", "",
  };
  for (const char* text : rows) EXPECT_FALSE(content_read(text).has_value()) << text;
}

TEST(SyncVersionReading, ListReader) {
  auto empty = read_sync_versions(json::Value(json::Array{}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto parsed = json::parse(R"([{"id":"b","result":"2","timestamp":2},["a","1",null,"p",1,null,null]])");
  ASSERT_TRUE(parsed.ok());
  auto two = read_sync_versions(*parsed);
  ASSERT_TRUE(two.ok()) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0], (SyncVersion{"b", "2", std::nullopt, std::nullopt, 2, std::nullopt, std::nullopt}));
  EXPECT_EQ((*two)[1], (SyncVersion{"a", "1", std::nullopt, "p", 1, std::nullopt, std::nullopt}));

  EXPECT_FALSE(read_sync_versions(json::Value()).ok());
  EXPECT_FALSE(read_sync_versions(json::Value(json::Object{})).ok());
}

}  // namespace
}  // namespace tova::lan_sync
