// The library tools' argument records: the shape rules every record shares (unknown, repeated,
// missing keys; wrong JSON types; the kind words) and each record's own keys and defaults.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "automation/library/args.h"
#include "automation/library/kind_argument.h"
#include "core/json.h"

namespace tova::automation {
namespace {

// Parses `text` as the protocol layer does (a repeated key keeps the later value and is noted).
json::Value args_parse(const std::string& text) {
  // The check is non-fatal, so a literal that fails to parse is reported with its text and the
  // helper still returns a default value. The result is dereferenced only when it is good.
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : json::Value();
}

// The reader's error for `text` read as the named record, or "" when it reads.
std::string args_read_error(const std::string& record, const std::string& text) {
  using Reader = std::function<std::string(const json::Value&)>;
  // A record type cannot be picked at run time, so each type is passed as a `std::type_identity`
  // tag. The outer lambda takes `T` from the tag and returns a captureless reader for it. Wrapped
  // in `Reader`, readers of different records share one signature and fit in one map.
  auto reader = [](auto tag) -> Reader {
    return [](const json::Value& v) {
      using T = typename decltype(tag)::type;
      // No prefix is passed here, so the "Invalid arguments: " at the start of the expected errors
      // is the default one. The last test in this file passes its own prefix.
      auto r = read_tool_arguments<T>(v);
      return r.ok() ? std::string() : r.error();
    };
  };
  // Built on the first call and reused by later ones. A record must be entered here before a table
  // row can name it.
  static const std::map<std::string, Reader> readers = {
      {"ListArgs", reader(std::type_identity<ListArgs>{})},
      {"KindArgs", reader(std::type_identity<KindArgs>{})},
      {"TextArgs", reader(std::type_identity<TextArgs>{})},
      {"PathArgs", reader(std::type_identity<PathArgs>{})},
      {"TagArgs", reader(std::type_identity<TagArgs>{})},
      {"CreateGroupArgs", reader(std::type_identity<CreateGroupArgs>{})},
      {"AddGroupArgs", reader(std::type_identity<AddGroupArgs>{})},
      {"GroupEditArgs", reader(std::type_identity<GroupEditArgs>{})},
      {"RecordTagsArgs", reader(std::type_identity<RecordTagsArgs>{})},
      {"FavoriteArgs", reader(std::type_identity<FavoriteArgs>{})},
      {"EditTextArgs", reader(std::type_identity<EditTextArgs>{})},
      {"PinArgs", reader(std::type_identity<PinArgs>{})},
      {"CleanupArgs", reader(std::type_identity<CleanupArgs>{})},
      {"ReadTextArgs", reader(std::type_identity<ReadTextArgs>{})},
      {"ReadNoteArgs", reader(std::type_identity<ReadNoteArgs>{})},
      {"ImagePathArgs", reader(std::type_identity<ImagePathArgs>{})},
  };
  // `at` throws for a name that is not in the map, so a misspelt record name in a table fails the
  // test and cannot pass as "read without error".
  return readers.at(record)(args_parse(text));
}

// One row of the table test: which record to read, the JSON to read it from and the exact error
// text. The members are plain pointers, so they must point to string literals or other text that
// outlives the loop.
struct ArgsCase {
  const char* record;
  const char* json;
  const char* error;  // "" when the arguments read
};

// Each row changes a single thing about otherwise acceptable arguments where it can, and compares
// the whole message. The wording and the order of the listed keys are therefore part of what is
// checked: renaming, adding or reordering a record's keys means changing the unknown-field rows
// too.
TEST(ToolArgsRecords, ShapeOfEveryRecord) {
  // Absent and null are different. `limit`, `version` and the group edit's `name` and `recordIds`
  // are optional and take null, while `offset`, `search` and `reason` may be left out but refuse
  // null. The number rows sit at the edges of u32: 0 reads, -1 and 4294967296 (2^32) do not. An
  // unknown key's message follows the key count: "expected `kind`" for one, "`kind` or `recordId`"
  // for two, "one of" for more. With `scope` and `pinned` both absent, `scope` is named. A `basis`
  // of "Image" reads, since its word is not checked at this stage.
  const ArgsCase cases[] = {
      // ListArgs
      {"ListArgs", R"({"kind":"paste"})", ""},
      {"ListArgs", R"({"kind":"ocr","search":"a","limit":null,"offset":3})", ""},
      {"ListArgs", R"({"kind":"ocr","limit":0})", ""},
      {"ListArgs", R"({"kind":"ocr","page":2})",
       "Invalid arguments: unknown field `page`, expected one of `kind`, `search`, `limit`, `offset`"},
      {"ListArgs", R"({"search":"x"})", "Invalid arguments: missing field `kind`"},
      {"ListArgs", R"({"kind":"ocr","offset":null})", "Invalid arguments: invalid type: null, expected u32"},
      {"ListArgs", R"({"kind":"ocr","search":null})", "Invalid arguments: invalid type: null, expected a string"},
      {"ListArgs", R"({"kind":"ocr","limit":2.5})",
       "Invalid arguments: invalid type: floating point `2.5`, expected u32"},
      {"ListArgs", R"({"kind":"ocr","limit":-1})",
       "Invalid arguments: invalid value: integer `-1`, expected u32"},
      {"ListArgs", R"({"kind":"ocr","limit":4294967296})",
       "Invalid arguments: invalid value: integer `4294967296`, expected u32"},
      {"ListArgs", R"({"kind":"ocr","kind":"paste"})", "Invalid arguments: duplicate field `kind`"},
      // KindArgs
      {"KindArgs", R"({"kind":"paste"})", ""},
      {"KindArgs", R"({"kind":"paste","requestId":"r1"})",
       "Invalid arguments: unknown field `requestId`, expected `kind`"},
      // TextArgs
      {"TextArgs", R"({"requestId":"r1","text":"hello"})", ""},
      {"TextArgs", R"({"text":"hello"})", "Invalid arguments: missing field `requestId`"},
      {"TextArgs", R"({"requestId":"r1"})", "Invalid arguments: missing field `text`"},
      // PathArgs
      {"PathArgs", R"({"requestId":"r1","path":"/a"})", ""},
      {"PathArgs", R"({"requestId":"r1","path":["/a"]})",
       "Invalid arguments: invalid type: sequence, expected a string"},
      // TagArgs
      {"TagArgs", R"({"requestId":"r1","name":"t"})", ""},
      {"TagArgs", R"({"requestId":"r1"})", "Invalid arguments: missing field `name`"},
      // Per-kind group records
      {"CreateGroupArgs", R"({"requestId":"r","kind":"ocr","name":"g","recordIds":[]})", ""},
      {"CreateGroupArgs", R"({"requestId":"r","kind":"ocr","name":"g"})",
       "Invalid arguments: missing field `recordIds`"},
      {"CreateGroupArgs", R"({"requestId":"r","kind":"ocr","name":"g","recordIds":["a",1]})",
       "Invalid arguments: invalid type: integer `1`, expected a string"},
      {"AddGroupArgs", R"({"requestId":"r","kind":"paste","groupId":"g","recordIds":["a"]})", ""},
      {"AddGroupArgs", R"({"requestId":"r","kind":"paste","recordIds":["a"]})",
       "Invalid arguments: missing field `groupId`"},
      {"GroupEditArgs", R"({"requestId":"r","kind":"ocr","groupId":"g"})", ""},
      {"GroupEditArgs", R"({"requestId":"r","kind":"ocr","groupId":"g","name":null,"recordIds":null})", ""},
      {"GroupEditArgs", R"({"requestId":"r","kind":"ocr","groupId":"g","name":7})",
       "Invalid arguments: invalid type: integer `7`, expected a string"},
      {"GroupEditArgs", R"({"requestId":"r","kind":"ocr","groupId":"g","members":[]})",
       "Invalid arguments: unknown field `members`, expected one of `requestId`, `kind`, `groupId`, `name`, "
       "`recordIds`"},
      // RecordTagsArgs
      {"RecordTagsArgs", R"({"requestId":"r","kind":"ocr","recordIds":["a"],"tagIds":[]})", ""},
      {"RecordTagsArgs", R"({"requestId":"r","kind":"ocr","recordIds":"a","tagIds":[]})",
       "Invalid arguments: invalid type: string \"a\", expected a sequence"},
      // FavoriteArgs
      {"FavoriteArgs", R"({"requestId":"r","kind":"ocr","recordId":"a"})", ""},
      {"FavoriteArgs", R"({"requestId":"r","kind":"ocr","recordId":"a","extra":1})",
       "Invalid arguments: unknown field `extra`, expected one of `requestId`, `kind`, `recordId`"},
      {"FavoriteArgs", R"({"kind":"ocr","recordId":"a"})", "Invalid arguments: missing field `requestId`"},
      {"FavoriteArgs", R"({"requestId":"r","kind":"ocr","recordId":"a","recordId":"b"})",
       "Invalid arguments: duplicate field `recordId`"},
      // EditTextArgs
      {"EditTextArgs", R"({"requestId":"r","kind":"paste","recordId":"a","text":"t","expectedText":""})", ""},
      {"EditTextArgs", R"({"requestId":"r","kind":"paste","recordId":"a","text":"t","expectedText":null})",
       "Invalid arguments: invalid type: null, expected a string"},
      // PinArgs
      {"PinArgs", R"({"requestId":"r","kind":"path_ref","recordIds":["a"],"scope":"history","pinned":true})", ""},
      {"PinArgs", R"({"requestId":"r","kind":"ocr","recordIds":["a"],"scope":"history","pinned":"true"})",
       "Invalid arguments: invalid type: string \"true\", expected a boolean"},
      {"PinArgs", R"({"requestId":"r","kind":"ocr","recordIds":["a"]})", "Invalid arguments: missing field `scope`"},
      // CleanupArgs
      {"CleanupArgs", R"({"requestId":"r","kind":"ocr","recordId":"a","expectedVersion":"v","basis":"Image"})", ""},
      {"CleanupArgs", R"({"requestId":"r","kind":"ocr","recordId":"a","expectedVersion":"v"})",
       "Invalid arguments: missing field `basis`"},
      {"CleanupArgs", R"({"requestId":"r","kind":"ocr","recordId":"a","basis":"text"})",
       "Invalid arguments: missing field `expectedVersion`"},
      {"CleanupArgs", R"({"requestId":"r","kind":"ocr","recordId":"a","expectedVersion":"v","reason":null,)"
                      R"("basis":"text"})",
       "Invalid arguments: invalid type: null, expected a string"},
      // The reading tools' records
      {"ReadTextArgs", R"({"kind":"ocr","recordId":"a","limit":null,"version":null})", ""},
      {"ReadTextArgs", R"({"kind":"ocr","recordId":"a","offset":null})",
       "Invalid arguments: invalid type: null, expected u32"},
      {"ReadTextArgs", R"({"kind":"ocr","recordId":"a","page":1})",
       "Invalid arguments: unknown field `page`, expected one of `kind`, `recordId`, `offset`, `limit`, `version`"},
      {"ReadTextArgs", R"({"recordId":"a"})", "Invalid arguments: missing field `kind`"},
      {"ReadNoteArgs", R"({"kind":"paste","recordId":"a"})", ""},
      {"ReadNoteArgs", R"({"kind":"paste"})", "Invalid arguments: missing field `recordId`"},
      {"ImagePathArgs", R"({"kind":"path_ref","recordId":"a"})", ""},
      {"ImagePathArgs", R"({"kind":"ocr","recordId":"a","extra":true})",
       "Invalid arguments: unknown field `extra`, expected `kind` or `recordId`"},
  };
  // A failing row does not stop the loop, so one run shows all the rows that differ, each with its
  // record name and JSON.
  for (const auto& c : cases) EXPECT_EQ(args_read_error(c.record, c.json), c.error) << c.record << " " << c.json;
}

// TextArgs, PathArgs and TagArgs are left out of the list because their arguments have no `kind`.
// A new record that carries one belongs both here and in the reader map.
TEST(ToolArgsRecords, KindWordsForEveryRecordWithKind) {
  // "image" is no kind: every record that carries `kind` refuses it the same way, before any
  // other member is looked at.
  const char* records[] = {"ListArgs",     "KindArgs",    "CreateGroupArgs", "AddGroupArgs",
                           "GroupEditArgs", "RecordTagsArgs", "FavoriteArgs", "EditTextArgs",
                           "PinArgs",      "CleanupArgs", "ReadTextArgs",    "ReadNoteArgs",
                           "ImagePathArgs"};
  // The JSON holds nothing but `kind`, so most of these records also lack required keys such as
  // `requestId` or `recordId`. Getting the unknown variant error and not a missing field error
  // shows that a bad value is reported while members are read, ahead of the check for absent ones.
  for (const char* record : records)
    EXPECT_EQ(args_read_error(record, R"({"kind":"image"})"),
              "Invalid arguments: unknown variant `image`, expected one of `ocr`, `paste`, `path_ref`")
        << record;

  // A case for the kind reader on its own, outside any record.
  struct KindCase {
    // The bare value that would stand after `kind`, not a whole arguments object.
    const char* json;
    // Empty when the value must be refused. `error` is compared only in that case.
    std::optional<RecordKind> kind;
    const char* error;
  };
  // A kind may be written as a word or as a map with that word as its single key and null as its
  // value, so `{"paste":null}` equals `"paste"`. The payload must be null: 1 gives "expected
  // unit". Two keys are refused even though both are valid kinds, and words are case-sensitive, so
  // "Paste" is unknown.
  const KindCase kinds[] = {
      {R"("ocr")", RecordKind::Ocr, ""},
      {R"("paste")", RecordKind::Paste, ""},
      {R"("path_ref")", RecordKind::PathRef, ""},
      {R"({"paste":null})", RecordKind::Paste, ""},
      {R"("Paste")", std::nullopt, "unknown variant `Paste`, expected one of `ocr`, `paste`, `path_ref`"},
      {R"(null)", std::nullopt, "invalid type: null, expected string or map"},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected string or map"},
      {R"({"paste":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({"paste":null,"ocr":null})", std::nullopt,
       "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : kinds) {
    // Called directly, without `read_tool_arguments`, so the errors expected here carry no
    // "Invalid arguments: " prefix.
    auto read = read_record_kind_argument(args_parse(c.json));
    if (c.kind) {
      // Fatal, because the next line dereferences the result. The message is only built when the
      // assertion fails, so `error()` is not called on a good result.
      ASSERT_TRUE(read.ok()) << c.json << ": " << read.error();
      EXPECT_EQ(*read, *c.kind) << c.json;
    } else {
      // Fatal for the opposite reason: `error()` is read next and needs a failed result.
      ASSERT_FALSE(read.ok()) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
}

TEST(ToolArgsRecords, DefaultsAndValues) {
  // The smallest arguments ListArgs accepts, so the other members show their defaults.
  auto list = read_tool_arguments<ListArgs>(args_parse(R"({"kind":"paste"})"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->kind, RecordKind::Paste);
  EXPECT_EQ(list->search, "");
  // An absent limit stays empty and is not turned into a number, which keeps it distinct from an
  // explicit 0, a value the table above accepts.
  EXPECT_FALSE(list->limit.has_value());
  EXPECT_EQ(list->offset, 0u);

  // The keys are sent in a different order from the one listed in the error messages, which shows
  // that order does not matter. The limit 4294967295 is 2^32 - 1, the largest u32, and comes
  // through unchanged: reading the arguments does not cap it.
  auto paged = read_tool_arguments<ListArgs>(
      args_parse(R"({"offset":100001,"limit":4294967295,"search":"q","kind":"path_ref"})"));
  ASSERT_TRUE(paged.ok());
  EXPECT_EQ(paged->kind, RecordKind::PathRef);
  EXPECT_EQ(paged->search, "q");
  EXPECT_EQ(paged->limit, std::optional<std::uint32_t>(4294967295u));
  EXPECT_EQ(paged->offset, 100001u);

  // `reason` is the one key left out, and it becomes an empty string.
  auto cleanup = read_tool_arguments<CleanupArgs>(
      args_parse(R"({"requestId":"r","kind":"paste","recordId":"p","expectedVersion":"v","basis":"text"})"));
  ASSERT_TRUE(cleanup.ok());
  EXPECT_EQ(cleanup->reason, "");
  EXPECT_EQ(cleanup->basis, "text");

  auto edit = read_tool_arguments<GroupEditArgs>(
      args_parse(R"({"requestId":"r","kind":"ocr","groupId":"g","name":null,"recordIds":["b","a"]})"));
  ASSERT_TRUE(edit.ok());
  // An explicit null reads as no value, the same as leaving the key out.
  EXPECT_FALSE(edit->name.has_value());
  // The ids keep the order they were sent in; "b" before "a" would expose any sorting.
  EXPECT_EQ(edit->record_ids, std::optional<std::vector<std::string>>(std::vector<std::string>{"b", "a"}));

  // Texts pass through exactly as sent: no trimming, no normalisation.
  auto text = read_tool_arguments<EditTextArgs>(
      args_parse(R"({"requestId":"r","kind":"ocr","recordId":" a ","text":"  x\n","expectedText":"é"})"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->record_id, " a ");
  // The raw literal holds a backslash and an n, which the JSON parser turns into a real newline.
  // The leading spaces and the trailing newline must both survive.
  EXPECT_EQ(text->text, "  x\n");
  EXPECT_EQ(text->expected_text, "é");

  auto pins = read_tool_arguments<PinArgs>(
      args_parse(R"({"requestId":"r","kind":"ocr","recordIds":[],"scope":"archive","pinned":false})"));
  ASSERT_TRUE(pins.ok());
  // An empty id list is accepted here, so a tool that needs at least one id has to check for
  // itself.
  EXPECT_TRUE(pins->record_ids.empty());
  EXPECT_FALSE(pins->pinned);

  // The second argument replaces the default prefix. It has no effect on arguments that read, as
  // the following checks show.
  auto page = read_tool_arguments<ReadTextArgs>(
      args_parse(R"({"kind":"paste","recordId":"p","offset":10,"version":"sha256:x"})"), "AI_TEXT_INVALID_ARGUMENTS: ");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->offset, 10u);
  EXPECT_FALSE(page->limit.has_value());
  EXPECT_EQ(page->version, std::optional<std::string>("sha256:x"));

  // The prefix is the caller's.
  auto refused = read_tool_arguments<ReadTextArgs>(args_parse(R"({"kind":"ocr"})"), "AI_TEXT_INVALID_ARGUMENTS: ");
  ASSERT_FALSE(refused.ok());
  // The prefix is put in front of the message as given, including its own colon and space, so a
  // caller must supply the separator.
  EXPECT_EQ(refused.error(), "AI_TEXT_INVALID_ARGUMENTS: missing field `recordId`");
}

}  // namespace
}  // namespace tova::automation
