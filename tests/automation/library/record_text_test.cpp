// Paged reading of saved text for AI clients: the tool's checks and their order, pages counted in
// scalar values, the text version, the read limit, and which rows are served (hidden, deleted,
// image pastes, private records in both modes).

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/library/record_text.h"
#include "automation/tools/call_depth.h"
#include "automation/visibility/privacy_hook.h"
#include "core/crypto.h"
#include "core/json.h"
#include "records/record_pages/seed.h"

namespace tova::automation {
namespace {

using tova::testing::ImageSeed;
using tova::testing::PasteSeed;
using tova::testing::SeedStore;

// Compared whole with the returned error, so any change to the tool's wording fails the gate test.
// It means no full-text workspace is usable at all; a gate that opens for the other kind leads to
// the workspace message instead.
constexpr const char* kTextGateDenied =
    "AI permission denied. Enable the corresponding checkbox in Tovaline > AI access; AI cannot change permissions.";
constexpr const char* kTextWorkspaceDenied = "AI permission denied for this record's workspace";
// Answer for numbers that are wrong whatever the record holds: limit 0, limit 8193 or offset
// 4194305. An offset that is allowed in general but lies past the end of a particular text gets a
// different AI_TEXT_INVALID_RANGE message, checked in the end-of-text test.
constexpr const char* kTextRangeError =
    "AI_TEXT_INVALID_RANGE: limit must be 1–8192 and offset must be within the saved text; both count Unicode scalar "
    "values";
// One answer covers a missing id, a deleted record, one the filter excludes and a private one that
// may not be shown. The tests keep these identical, so the caller cannot tell from the error which
// case applies.
constexpr const char* kTextNotFoundError = "AI_TEXT_NOT_FOUND: The record is unavailable or deleted";
// Returned when a version has the right form but does not equal the digest of the text as it is
// now. A version of the wrong form gets AI_TEXT_INVALID_VERSION instead.
constexpr const char* kTextChangedError =
    "AI_TEXT_CHANGED: Saved text changed; discard prior pages and restart at offset 0 without version";

// Each kind needs two grants, its workspace and its read_text flag, so both are set for images and
// pastes. The tests start from this full set and take grants away. The record filter keeps its
// defaults, which already leave private records out.
Config text_read_settings() {
  Config c;
  c.ai_enabled = true;
  c.permissions = Permissions{};
  c.permissions.images = true;
  c.permissions.paste = true;
  c.permissions.read_text = {.images = true, .paste = true};
  return c;
}

// A parse failure is recorded as a test failure and null is returned, so the error result is never
// dereferenced.
json::Value text_read_json(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : json::Value(nullptr);
}

// The version as a client could compute it: the digest over the label, its zero byte, the kind
// word, the id's length as eight big-endian bytes, the id and the text.
std::string text_read_expected_version(std::string_view kind, std::string_view id, std::string_view text) {
  // The zero byte is pushed separately because assigning from a C string literal stops at the
  // first zero.
  std::string bytes = "tovaline-saved-text-v1";
  bytes.push_back('\0');
  bytes += kind;
  // Shifts run from 56 down to 0, so the highest byte comes first: the id "same" gives seven zero
  // bytes and then 04. The fixed-width length keeps id and text apart; without it, id "ab" with
  // text "c" would hash the same bytes as id "a" with text "bc".
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((id.size() >> shift) & 0xFF));
  bytes += id;
  bytes += text;
  return "sha256:" + sha256_hex_of(bytes);
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own store
// and the full settings. Tests change settings_ directly, and the next read() sees the change
// because the settings are passed on each call.
class RecordTextReadTest : public ::testing::Test {
 protected:
  // The hook is set through a free function and is not part of the fixture, so it would outlive
  // the test that set it. Clearing it here keeps one test's privacy answers out of the next.
  void TearDown() override { set_resolve_record_privacy_hook({}); }

  Result<json::Value> read(const std::string& args) {
    return read_record_text(store_.storage(), settings_, text_read_json(args));
  }
  // The error text of a call that must fail.
  std::string read_error(const std::string& args) {
    auto r = read(args);
    // An unexpected success comes back as text holding the page, so the caller's EXPECT_EQ fails
    // and shows what was served, and error() is not called on a successful result.
    if (r) return "unexpected success: " + json::to_compact(*r);
    return r.error();
  }
  json::Value read_ok(const std::string& args) {
    auto r = read(args);
    EXPECT_TRUE(r.ok()) << args << ": " << (r ? "" : r.error());
    return r ? *r : json::Value(nullptr);
  }
  // Expects a page from a successful read: the result of find() is dereferenced without a check,
  // so the object must have a "text" string.
  static std::string page_text(const json::Value& page) { return page.as_object().find("text")->as_string(); }

  SeedStore store_;
  Config settings_ = text_read_settings();
};

// Two levels are checked. The gate asks whether any kind has both its workspace and its text
// grant; after that the kind asked for must have its own. The loop covers the gate, the lines
// after it the second level.
TEST_F(RecordTextReadTest, GateNeedsAccessAndOneFullTextWorkspace) {
  store_.add_paste({.id = "p1", .text = "hello"});
  const std::string args = R"({"kind":"paste","recordId":"p1"})";
  struct Case {
    const char* name;
    bool ai_enabled;
    bool in_assistant;
    Permissions grants;
    bool passes;
  };
  // Both workspaces are open but only image text is granted. That is enough to pass the gate, yet
  // not enough to read a paste.
  Permissions images_only_text{};
  images_only_text.images = true;
  images_only_text.paste = true;
  images_only_text.read_text.images = true;
  Permissions no_text{};
  no_text.images = true;
  no_text.paste = true;
  // The reverse of no_text: the text grants are set and the workspaces are not. A text grant
  // counts only together with its workspace, so the gate must stay shut.
  Permissions text_without_workspace{};
  text_without_workspace.read_text = {.images = true, .paste = true};
  const Case cases[] = {
      {"access off", false, false, text_read_settings().permissions, false},
      {"access off inside the assistant", false, true, text_read_settings().permissions, true},
      {"no text grant", true, false, no_text, false},
      {"text grants without their workspaces", true, false, text_without_workspace, false},
  };
  for (const Case& c : cases) {
    settings_.ai_enabled = c.ai_enabled;
    settings_.permissions = c.grants;
    // The guard lives for one pass of the loop. Declared outside it, the assistant state of the
    // second case would carry over into the cases meant to run without it.
    std::optional<AssistantCallGuard> assistant;
    if (c.in_assistant) assistant.emplace();
    auto r = read(args);
    EXPECT_EQ(r.ok(), c.passes) << c.name;
    // The error is compared only if the call really failed; a wrong success has already been
    // reported by the line above.
    if (!c.passes && !r) EXPECT_EQ(r.error(), kTextGateDenied) << c.name;
  }
  // The gate passes on the image workspace, the paste record is then refused by its own grant.
  settings_.ai_enabled = true;
  settings_.permissions = images_only_text;
  EXPECT_EQ(read_error(args), kTextWorkspaceDenied);
}

// Several rows carry two faults at once, and the error returned shows which check runs first. An
// empty id with "path_ref" reports the kind, so kind comes before id. Limit 8193 with offset 10
// and no version reports the range, so range comes before version.
TEST_F(RecordTextReadTest, ChecksRunInOrderBeforeAnyRead) {
  // With the reference grant on, the refusal of "path_ref" cannot be put down to a missing
  // permission. The end of the test repeats the call with the grant off and expects the same
  // error.
  settings_.permissions.references = true;
  // No record exists: every one of these fails before the store is read.
  const std::string long_id(1025, 'x');
  struct Case {
    std::string args;
    std::string error;
  };
  // The last row is the counterpart of the others: offset 4194304 is the highest accepted, limit
  // 8192 is the maximum and the version is well formed. It passes the argument checks and ends at
  // the answer for a record that does not exist. A null version counts as no version.
  const Case cases[] = {
      {R"({"recordId":"p1"})", "AI_TEXT_INVALID_ARGUMENTS: missing field `kind`"},
      {R"({"kind":"paste"})", "AI_TEXT_INVALID_ARGUMENTS: missing field `recordId`"},
      {R"({"kind":"path_ref","recordId":""})",
       "AI_TEXT_UNSUPPORTED_KIND: Only saved OCR and pasted text are supported"},
      {R"({"kind":"paste","recordId":""})", "AI_TEXT_INVALID_RECORD_ID: Provide a record ID returned by list_records"},
      {R"({"kind":"paste","recordId":")" + long_id + R"("})",
       "AI_TEXT_INVALID_RECORD_ID: Provide a record ID returned by list_records"},
      {R"({"kind":"paste","recordId":"p1","limit":0})", kTextRangeError},
      {R"({"kind":"paste","recordId":"p1","limit":8193,"offset":10})", kTextRangeError},
      {R"({"kind":"paste","recordId":"p1","offset":4194305})", kTextRangeError},
      {R"({"kind":"paste","recordId":"p1","offset":10})",
       "AI_TEXT_VERSION_REQUIRED: Continue with the version returned by the first page"},
      {R"({"kind":"paste","recordId":"p1","offset":10,"version":null})",
       "AI_TEXT_VERSION_REQUIRED: Continue with the version returned by the first page"},
      {R"({"kind":"paste","recordId":"p1","version":"sha256:)" + std::string(63, 'a') + R"("})",
       "AI_TEXT_INVALID_VERSION: Use the exact version returned by the first page"},
      {R"({"kind":"paste","recordId":"p1","version":"sha256:)" + std::string(65, 'a') + R"("})",
       "AI_TEXT_INVALID_VERSION: Use the exact version returned by the first page"},
      {R"({"kind":"paste","recordId":"p1","version":"sha256:)" + std::string(63, 'a') + R"(g"})",
       "AI_TEXT_INVALID_VERSION: Use the exact version returned by the first page"},
      {R"({"kind":"paste","recordId":"p1","version":"sha512:)" + std::string(64, 'a') + R"("})",
       "AI_TEXT_INVALID_VERSION: Use the exact version returned by the first page"},
      {R"({"kind":"paste","recordId":"p1","offset":4194304,"limit":8192,"version":"sha256:)" +
           std::string(64, 'a') + R"("})",
       kTextNotFoundError},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.args), c.error) << c.args;

  // An unknown key is named by the reader; the tool keeps its own prefix.
  const std::string extra = read_error(R"({"kind":"paste","recordId":"p1","page":2})");
  // rfind with position 0 matches only at the start, so this is a prefix test. Whatever the reader
  // adds after the field name is left open.
  EXPECT_EQ(extra.rfind("AI_TEXT_INVALID_ARGUMENTS: unknown field `page`", 0), 0u) << extra;
  // Values of the wrong type or range are the reader's faults, behind the tool's prefix.
  for (const char* bad : {R"({"kind":"paste","recordId":"p1","offset":null})",
                          R"({"kind":"paste","recordId":"p1","offset":-1})",
                          R"({"kind":"paste","recordId":"p1","offset":1.5})",
                          R"({"kind":"paste","recordId":"p1","limit":4294967296})",
                          R"({"kind":"paste","recordId":null})", R"({"kind":"paste","recordId":"p1","version":7})"}) {
    // Type faults and range faults have different messages. A limit of 4294967296, which is 2 to
    // the power 32, is refused by the reader as invalid, while 8193 reads well and gets the tool's
    // range error. Null is refused for offset, although limit and version accept it.
    const std::string error = read_error(bad);
    EXPECT_EQ(error.rfind("AI_TEXT_INVALID_ARGUMENTS: invalid ", 0), 0u) << bad << " -> " << error;
  }
  // "path_ref" is refused by the tool itself even without the reference grant.
  settings_.permissions.references = false;
  EXPECT_EQ(read_error(R"({"kind":"path_ref","recordId":"r1"})"),
            "AI_TEXT_UNSUPPORTED_KIND: Only saved OCR and pasted text are supported");
}

// Offsets, limits and totals count scalar values, not bytes. ASCII texts check the paging
// arithmetic first, since there both counts agree; the mixed text then tells them apart.
TEST_F(RecordTextReadTest, PagesCountScalarValues) {
  store_.add_paste({.id = "plain", .text = std::string(5000, 'a')});
  const json::Value first = read_ok(R"({"kind":"paste","recordId":"plain"})");
  // No limit was given, so this also fixes the default page size at 4096.
  EXPECT_EQ(page_text(first).size(), 4096u);
  EXPECT_EQ(first.as_object().find("nextOffset")->as_uint(), 4096u);
  EXPECT_TRUE(first.as_object().find("hasMore")->as_bool());
  EXPECT_EQ(first.as_object().find("totalChars")->as_uint(), 5000u);
  const std::string version = first.as_object().find("version")->as_string();
  // An offset above 0 needs the version of the first page, so the second call passes it on. Of
  // 5000 characters, 4096 are already read and 904 remain.
  const json::Value second =
      read_ok(R"({"kind":"paste","recordId":"plain","offset":4096,"version":")" + version + R"("})");
  EXPECT_EQ(page_text(second).size(), 904u);
  // On the last page nextOffset is null, not 5000, so a client that follows nextOffset stops here.
  EXPECT_TRUE(second.as_object().find("nextOffset")->is_null());
  EXPECT_FALSE(second.as_object().find("hasMore")->as_bool());
  EXPECT_EQ(second.as_object().find("offset")->as_uint(), 4096u);

  // Exactly one full page, and one scalar value more.
  store_.add_paste({.id = "full", .text = std::string(8192, 'b')});
  store_.add_paste({.id = "over", .text = std::string(8193, 'c')});
  const json::Value full = read_ok(R"({"kind":"paste","recordId":"full","limit":8192})");
  EXPECT_FALSE(full.as_object().find("hasMore")->as_bool());
  EXPECT_TRUE(full.as_object().find("nextOffset")->is_null());
  const json::Value over = read_ok(R"({"kind":"paste","recordId":"over","limit":8192})");
  EXPECT_EQ(over.as_object().find("nextOffset")->as_uint(), 8192u);
  // A null limit acts like an absent one. Only one character is left after offset 8192, so the
  // default of 4096 returns just that.
  const json::Value tail = read_ok(R"({"kind":"paste","recordId":"over","offset":8192,"limit":null,"version":")" +
                                   over.as_object().find("version")->as_string() + R"("})");
  EXPECT_EQ(page_text(tail), "c");

  // Three-byte, four-byte and combining characters count one each and are never split.
  std::string mixed;
  for (int i = 0; i < 12; ++i) mixed += "\xE4\xB8\xAD";  // U+4E2D
  mixed += "\xF0\x9F\x98\x80";                           // U+1F600
  mixed += "e\xCC\x81";                                  // e + U+0301
  // The text holds 12 + 1 + 2 = 15 scalar values: the "e" and its combining accent count
  // separately although they show as one letter.
  store_.add_image({.id = "wide", .result = mixed});
  const json::Value ten = read_ok(R"({"kind":"ocr","recordId":"wide","limit":10})");
  // Ten characters of three bytes each make 30 bytes. Counting bytes would have cut the fourth
  // character after its first byte.
  EXPECT_EQ(page_text(ten), mixed.substr(0, 30));
  EXPECT_EQ(ten.as_object().find("totalChars")->as_uint(), 15u);
  EXPECT_EQ(ten.as_object().find("kind")->as_string(), "ocr");
  const std::string wide_version = ten.as_object().find("version")->as_string();
  const json::Value astral =
      read_ok(R"({"kind":"ocr","recordId":"wide","offset":12,"limit":2,"version":")" + wide_version + R"("})");
  // The literal is written in two parts because "e" is a hex digit and would otherwise be read as
  // part of the escape before it. The page ends between "e" and its accent: scalar values stay
  // whole, but a letter and its combining mark may fall on different pages.
  EXPECT_EQ(page_text(astral), "\xF0\x9F\x98\x80" "e");
  EXPECT_EQ(astral.as_object().find("nextOffset")->as_uint(), 14u);
}

// Separates a record whose text is empty from a page that is empty because reading has reached the
// end. An offset equal to the length is valid in both; one more is an error.
TEST_F(RecordTextReadTest, EmptyTextAndTheEndOfTheText) {
  store_.add_paste({.id = "empty", .text = ""});
  const json::Value empty = read_ok(R"({"kind":"paste","recordId":"empty"})");
  const std::string version = text_read_expected_version("paste", "empty", "");
  // The whole compact JSON is compared, so this also fixes the set of fields and their order.
  EXPECT_EQ(json::to_compact(empty),
            R"({"kind":"paste","recordId":"empty","version":")" + version +
                R"(","status":"empty","text":"","offset":0,"totalChars":0,"nextOffset":null,"hasMore":false})");
  EXPECT_EQ(read_error(R"({"kind":"paste","recordId":"empty","offset":1,"version":")" + version + R"("})"),
            "AI_TEXT_INVALID_RANGE: offset is beyond the end of the saved text");

  store_.add_paste({.id = "short", .text = "abc"});
  const std::string short_version = text_read_expected_version("paste", "short", "abc");
  // Offset 3 in a text of 3 characters gives an empty page, not an error. The status stays "ok"
  // because it describes the saved text, not this page; "empty" is for a record with no text.
  const json::Value at_end =
      read_ok(R"({"kind":"paste","recordId":"short","offset":3,"version":")" + short_version + R"("})");
  EXPECT_EQ(page_text(at_end), "");
  EXPECT_EQ(at_end.as_object().find("status")->as_string(), "ok");
  EXPECT_TRUE(at_end.as_object().find("nextOffset")->is_null());
  EXPECT_FALSE(at_end.as_object().find("hasMore")->as_bool());
  EXPECT_EQ(read_error(R"({"kind":"paste","recordId":"short","offset":4,"version":")" + short_version + R"("})"),
            "AI_TEXT_INVALID_RANGE: offset is beyond the end of the saved text");
}

// The three records share the same words and differ only in id or kind, so a version that left
// either out would come out equal and fail here.
TEST_F(RecordTextReadTest, VersionNamesKindIdAndText) {
  store_.add_paste({.id = "same", .text = "shared words"});
  store_.add_paste({.id = "other", .text = "shared words"});
  store_.add_image({.id = "same", .result = "shared words"});
  // Reads the first page without a version and returns the one the tool reports. Each call reads
  // again, which lets the test check that an unchanged record keeps its version.
  const auto version_of = [&](const char* kind, const char* id) {
    return read_ok(std::string(R"({"kind":")") + kind + R"(","recordId":")" + id + R"("})")
        .as_object()
        .find("version")
        ->as_string();
  };
  const std::string paste = version_of("paste", "same");
  EXPECT_EQ(paste, text_read_expected_version("paste", "same", "shared words"));
  EXPECT_EQ(version_of("paste", "same"), paste);
  EXPECT_EQ(version_of("ocr", "same"), text_read_expected_version("ocr", "same", "shared words"));
  EXPECT_NE(version_of("ocr", "same"), paste);
  EXPECT_NE(version_of("paste", "other"), paste);

  // A first page may carry the version; upper-case digits are well formed yet never equal.
  EXPECT_TRUE(read(R"({"kind":"paste","recordId":"same","version":")" + paste + R"("})").ok());
  std::string upper = paste;
  // Index 7 is the first digit after "sha256:". The label stays in lower case because "SHA256:"
  // would be refused as malformed before any comparison.
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // A digest made only of decimal digits would not change in upper case, and the next check would
  // then fail for the wrong reason. The assertion stops the test at that point.
  ASSERT_NE(upper, paste);
  EXPECT_EQ(read_error(R"({"kind":"paste","recordId":"same","version":")" + upper + R"("})"), kTextChangedError);

  // One changed character between two pages is reported, not stitched.
  store_.exec("UPDATE paste_items SET text_content = 'shared wordz' WHERE id = 'same'");
  EXPECT_EQ(read_error(R"({"kind":"paste","recordId":"same","offset":3,"version":")" + paste + R"("})"),
            kTextChangedError);
}

TEST_F(RecordTextReadTest, ReadLimitIsFourMebibytesOfStoredText) {
  // Three-byte characters: the limit counts bytes, not characters.
  const std::string at_limit = std::string(kSavedTextReadLimit - 3, 'a') + "\xE4\xB8\xAD";
  store_.add_paste({.id = "at", .text = at_limit});
  // One byte over the limit. The read is refused as a whole, even though the first page alone
  // would be small.
  store_.add_image({.id = "above", .result = at_limit + "b"});
  const json::Value page = read_ok(R"({"kind":"paste","recordId":"at","limit":8192})");
  EXPECT_EQ(page.as_object().find("totalChars")->as_uint(), static_cast<std::uint64_t>(kSavedTextReadLimit - 2));
  // The version covers the whole saved text, not just the 8192 characters returned on this page.
  EXPECT_EQ(page.as_object().find("version")->as_string(), text_read_expected_version("paste", "at", at_limit));
  EXPECT_EQ(read_error(R"({"kind":"ocr","recordId":"above"})"),
            "AI_TEXT_TOO_LARGE: Saved text exceeds the 4 MiB reading limit; no text was returned");
  // The last page of the largest text.
  const std::string version = page.as_object().find("version")->as_string();
  // Offset 4194302 equals the character count, so it is the end position and the page is empty.
  // One step back, 4194301, is the final three-byte character.
  const json::Value last = read_ok(R"({"kind":"paste","recordId":"at","offset":4194302,"version":")" + version +
                                   R"(","limit":8192})");
  EXPECT_EQ(page_text(last), "");
  const json::Value before_last = read_ok(R"({"kind":"paste","recordId":"at","offset":4194301,"version":")" +
                                          version + R"("})");
  EXPECT_EQ(page_text(before_last), "\xE4\xB8\xAD");
}

TEST_F(RecordTextReadTest, RowsOutsideTheScopeOrWithoutText) {
  // The one row here that gets an answer of its own: an image paste is reported as not being text,
  // while the rows refused below share the not-found error.
  store_.add_paste({.id = "picture", .kind = "image"});
  store_.add_image({.id = "gone", .result = "deleted text", .deleted_at_ms = 5});
  const std::int64_t hidden_tag = store_.add_tag("tag-hidden", "hidden");
  // add_paste returns the row key that tag() needs, so record and tag are linked in one step. The
  // filter further down names the same tag by its string id.
  store_.tag("paste", store_.add_paste({.id = "tagged", .text = "tagged text"}), hidden_tag);
  store_.add_paste({.id = "old", .text = "archived text", .archived_month = std::string("2023-01")});
  settings_.record_filter.excluded_tag_ids = {"tag-hidden"};
  settings_.record_filter.exclude_archived = true;

  EXPECT_EQ(read_error(R"({"kind":"paste","recordId":"picture"})"),
            "AI_TEXT_NOT_TEXT: This pasted record is an image, not saved text");
  // The last entry asks for an OCR record under an id that only a paste has, so an id is looked up
  // within its own kind.
  for (const char* args : {R"({"kind":"ocr","recordId":"gone"})", R"({"kind":"paste","recordId":"tagged"})",
                           R"({"kind":"paste","recordId":"old"})", R"({"kind":"paste","recordId":"nothing"})",
                           R"({"kind":"ocr","recordId":"tagged"})"})
    EXPECT_EQ(read_error(args), kTextNotFoundError) << args;

  // Stored bytes that are not UTF-8 cannot be served as text.
  store_.add_paste({.id = "broken", .text = "x"});
  // Byte C3 opens a two-byte sequence, but 28 is not a continuation byte. SQLite's cast from blob
  // to text keeps the bytes as they are, which puts invalid UTF-8 into the column without going
  // through the seeding call.
  store_.exec("UPDATE paste_items SET text_content = CAST(X'C328' AS TEXT) WHERE id = 'broken'");
  EXPECT_EQ(read_error(R"({"kind":"paste","recordId":"broken"})"), "AI_TEXT_READ_FAILED: Cannot read saved text");

  // The same records are served once the filter lets them through.
  settings_.record_filter = {};
  EXPECT_EQ(page_text(read_ok(R"({"kind":"paste","recordId":"tagged"})")), "tagged text");
  EXPECT_EQ(page_text(read_ok(R"({"kind":"paste","recordId":"old"})")), "archived text");
}

// Follows one private paste through the default mode, the redacting mode and a failing hook. The
// stored number must not appear in any of the three answers.
TEST_F(RecordTextReadTest, PrivateRecordsOnlyAsTheirRedactedText) {
  const std::int64_t private_tag = store_.add_tag("system:private", "private");
  store_.tag("paste", store_.add_paste({.id = "secret", .text = "call 555-0100"}), private_tag);
  store_.tag("ocr", store_.add_image({.id = "unredacted", .result = "no view"}), private_tag);
  // The hook has three outcomes: a redacted text, an empty optional for "no view", or an error.
  // This one has a view only for the paste "secret", which leaves the image "unredacted" without
  // one.
  set_resolve_record_privacy_hook([](const db::Connection&, RecordKind kind, const std::string& id)
                                      -> Result<std::optional<std::string>, StorageError> {
    if (kind == RecordKind::Paste && id == "secret") return std::optional<std::string>("call [REDACTED]");
    return std::optional<std::string>{};
  });

  // Excluded by default, whatever the view holds.
  EXPECT_EQ(read_error(R"({"kind":"paste","recordId":"secret"})"), kTextNotFoundError);

  // The hook stays the same and only the mode changes, so the different answer comes from the
  // mode.
  settings_.record_filter.private_records = PrivateRecordsMode::Redact;
  const json::Value page = read_ok(R"({"kind":"paste","recordId":"secret"})");
  EXPECT_EQ(page_text(page), "call [REDACTED]");
  // "call " is 5 characters and "[REDACTED]" is 10. The stored text has 13, so a total taken from
  // the original would show here.
  EXPECT_EQ(page.as_object().find("totalChars")->as_uint(), 15u);
  // The version is the digest of the redacted text. The client can compute it from what it
  // received, and it is not derived from the hidden original.
  EXPECT_EQ(page.as_object().find("version")->as_string(), text_read_expected_version("paste", "secret", "call [REDACTED]"));
  // A private record without a redacted view is not served at all.
  EXPECT_EQ(read_error(R"({"kind":"ocr","recordId":"unredacted"})"), kTextNotFoundError);

  // A failing privacy view is a read failure, not an empty answer.
  set_resolve_record_privacy_hook([](const db::Connection&, RecordKind, const std::string&)
                                      -> Result<std::optional<std::string>, StorageError> {
    return err(StorageError::invalid_data("privacy view broken"));
  });
  EXPECT_EQ(read_error(R"({"kind":"paste","recordId":"secret"})"), "AI_TEXT_READ_FAILED: Cannot read saved text");
}

// Checks the slicing function on its own. The sample has one character of each UTF-8 length plus a
// final "z": 5 characters in 1 + 2 + 3 + 4 + 1 = 11 bytes.
TEST(SliceTextByChars, SkipsAndTakesWholeScalarValues) {
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a é 中 😀 z
  struct Case {
    std::uint64_t skip;
    std::uint64_t take;
    std::string expected;
  };
  // Skipping 1 and taking 3 returns 2 + 3 + 4 = 9 bytes. A take beyond the end stops at the end,
  // and a skip of 5 or more gives an empty string, not an error.
  const Case cases[] = {
      {0, 0, ""},
      {0, 1, "a"},
      {1, 1, "\xC3\xA9"},
      {1, 3, "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {3, 10, "\xF0\x9F\x98\x80z"},
      {5, 1, ""},
      {9, 9, ""},
      {0, 100, text},
  };
  for (const Case& c : cases)
    EXPECT_EQ(slice_text_by_chars(text, c.skip, c.take), c.expected) << c.skip << "+" << c.take;
}

TEST(TextVersionForm, AcceptsOnlyTheDigestForm) {
  const std::string hex(64, 'a');
  EXPECT_FALSE(is_malformed_text_version("sha256:" + hex));
  // Upper-case hex digits are accepted as well formed. That is why an upper-cased version is
  // answered with AI_TEXT_CHANGED and not with AI_TEXT_INVALID_VERSION.
  EXPECT_FALSE(is_malformed_text_version("sha256:" + std::string(32, 'F') + std::string(32, '0')));
  // Each value breaks one part of the form: too few or too many digits, the label's case, the
  // separator, a digit that is not hex. The 71 letters have the right total length, 7 + 64, but no
  // label, so checking the length alone would let them through.
  for (const std::string& bad : {std::string("sha256:") + std::string(63, 'a'), "sha256:" + hex + "0",
                                 "SHA256:" + hex, "sha256-" + hex, "sha256:" + std::string(63, 'a') + "x",
                                 std::string(71, 'a'), std::string()})
    EXPECT_TRUE(is_malformed_text_version(bad)) << bad;
}

}  // namespace
}  // namespace tova::automation
