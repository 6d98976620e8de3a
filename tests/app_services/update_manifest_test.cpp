/*
 * Runs tables of manifest bodies, version texts and language values through
 * evaluate_update_manifest, parse_release_version and the JSON codec, and compares the results
 * with the expected ones. Bodies come either from small builders that paste JSON fragments
 * together or from raw literals, where the exact spelling matters. A body then goes through one
 * wrapper that fixes the platform key and the address check, so a case varies the document, the
 * application version and the language. The tests keep two kinds of trouble apart: a broken
 * document or platform entry is an error, while broken release notes still give a successful
 * result with no notes and notes_complete false.
 */
#include "app_services/update_manifest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"

namespace tova {
namespace {

// The same text is written out again in entry() and in the raw bodies below. If it changes in one
// place alone, those bodies no longer hold an entry for the platform asked about, and they take
// the path without an entry.
constexpr std::string_view kKey = "linux-x86_64";

// Stands in for the URL parser above this module: an address is acceptable unless it says
// "refused", so a test can tell which entry's address was looked at.
bool address_ok(std::string_view address) { return address.find("refused") == std::string_view::npos; }

// The defaults fit most cases: an application at 1.4.0 asking for the English document, which is
// also the language manifest() writes. A case about another language or application version passes
// its own.
Result<UpdateCheckResult> evaluate(std::string_view body, std::string_view current = "1.4.0",
                                   UpdateLanguage language = UpdateLanguage::En) {
  return evaluate_update_manifest(body, kKey, current, language, &address_ok);
}

// A manifest in English; `releases` left out when empty.
std::string manifest(std::string_view platforms, std::string_view releases = "") {
  // Both arguments are pasted in as they are, without quoting or escaping, so they must be whole
  // JSON values. The refusal cases use this to put invalid UTF-8 or a value of the wrong type into
  // an otherwise good document.
  std::string out = R"({"schemaVersion":2,"language":"en","platforms":)" + std::string(platforms);
  // An empty argument leaves the key out, while the text null writes the key with a null value.
  // The outcome table needs both forms and expects the same result from them.
  if (!releases.empty()) out += R"(,"releases":)" + std::string(releases);
  return out + "}";
}

// `platforms` with this platform's entry at `version`.
std::string entry(std::string_view version) {
  // The address here passes address_ok, so when a body built from this entry is refused, the
  // version is the part to blame. The version is not checked, which lets cases pass 1.04.0 or
  // 1.4.0-rc.1.
  return R"({"linux-x86_64":{"version":")" + std::string(version) + R"(","url":"https://example.org/get?v=1"}})";
}

// Builds a complete release record whose texts carry the version, so that records in one list
// differ from each other.
std::string note(std::string_view version) {
  // Kept as a std::string because the pieces below are joined with +, which needs a string
  // operand.
  const std::string v(version);
  // The day takes the third character of the version: 1.5.0 gives 2026-03-05 and 1.10.0 gives
  // 2026-03-01. A version needs at least two characters, since substr throws when its start lies
  // past the end; the malformed 1.5 still works and gives 5.
  return R"({"version":")" + v + R"(","date":"2026-03-0)" + v.substr(2, 1) + R"(","dateLabel":"March )" + v +
         R"(","summary":"Summary )" + v + R"(","notes":[{"title":"T )" + v + R"(","text":"X )" + v + R"("}]})";
}

// Joins the records in the order given, without sorting or dropping repeats, so a case can hand
// over an unsorted list or one with duplicates.
std::string notes(std::initializer_list<std::string_view> versions) {
  std::string out = "[";
  // The opening bracket makes the length 1 before the first record, so the comma is left out there
  // and written before each later one.
  for (auto v : versions) out += (out.size() > 1 ? "," : "") + note(v);
  return out + "]";
}

// Reduces the result to its version texts in result order. Comparing that vector with the expected
// one checks which notes were chosen and how they were sorted in a single step.
std::vector<std::string> shown_versions(const UpdateCheckResult& r) {
  std::vector<std::string> out;
  for (const auto& n : r.releases) out.push_back(n.version);
  return out;
}

// Pins the accepted grammar: exactly three decimal numbers separated by dots, with no sign, space,
// prefix, suffix or leading zero.
TEST(ReleaseVersionSyntax, StrictThreeNumbers) {
  struct Case {
    std::string_view text;
    std::optional<ReleaseVersion> expected;
  };
  // The number 18446744073709551615 is the largest 64-bit unsigned value and is accepted in each
  // position. One more has to be refused, because wrapping around would turn
  // 18446744073709551616.0.0 into 0.0.0. A lone 0 is a valid field, but 04 and 00 are not.
  const Case cases[] = {
      {"1.4.0", ReleaseVersion{1, 4, 0}},
      {"0.0.0", ReleaseVersion{0, 0, 0}},
      {"10.20.30", ReleaseVersion{10, 20, 30}},
      {"18446744073709551615.0.0", ReleaseVersion{18446744073709551615ull, 0, 0}},
      {"0.18446744073709551615.18446744073709551615",
       ReleaseVersion{0, 18446744073709551615ull, 18446744073709551615ull}},
      {"18446744073709551616.0.0", std::nullopt},
      {"0.0.99999999999999999999", std::nullopt},
      {"1.4", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.04.0", std::nullopt},
      {"01.4.0", std::nullopt},
      {"1.4.00", std::nullopt},
      {"1.4.0-rc.1", std::nullopt},
      {"1.2.3+7", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"1.2.3\n", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {".1.2", std::nullopt},
      {"1.a.3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"", std::nullopt},
      {"\xef\xbc\x91.2.3", std::nullopt},  // a full-width digit one
  };
  for (const auto& c : cases) {
    auto got = parse_release_version(c.text);
    // An empty expectation means refusal, so one table serves both outcomes.
    if (c.expected) {
      // A fatal check, because the next line dereferences the result and there is no version to
      // read when parsing failed.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      // Fatal for the opposite reason: error() is read next and belongs to a failed result.
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), kInvalidUpdateManifest) << c.text;
    }
  }
}

// Ordering must go by the numbers from major to patch. As text, 1.10.0 would sort before 1.9.0,
// because the character 1 comes before 9.
TEST(ReleaseVersionSyntax, ComparesFieldByFieldAsNumbers) {
  // Calls value() without a check, so the texts used below have to be valid versions.
  auto v = [](std::string_view t) { return parse_release_version(t).value(); };
  EXPECT_LT(v("1.9.0"), v("1.10.0"));
  EXPECT_LT(v("1.4.9"), v("1.5.0"));
  EXPECT_LT(v("0.99.99"), v("1.0.0"));
  // These two patch numbers differ by one at the top of the 64-bit range. A comparison through
  // double would round both to the same value and find them equal.
  EXPECT_LT(v("1.0.18446744073709551614"), v("1.0.18446744073709551615"));
  EXPECT_EQ(v("2.0.0"), v("2.0.0"));
}

// Every row must fail with the same error code, so the row name in the message is what tells a
// maintainer which defect slipped through.
TEST(UpdateManifestEvaluation, DocumentsThatAreRefused) {
  const std::string platforms = entry("1.5.0");
  // The two defaults let most rows give just a name and a body. Rows about the language or the
  // application version fill in the rest.
  struct Case {
    const char* name;
    std::string body;
    UpdateLanguage language = UpdateLanguage::En;
    std::string current = "1.4.0";
  };
  // Most document-level rows use an empty platform map, which is acceptable in itself, so the
  // refusal comes from the named defect. The value 4294967298 is 2^32 + 2: cut to 32 bits it would
  // read as the accepted 2. The application version is checked even when the document has no entry
  // for the platform, as the rows with an empty map and dev or 1.5-beta show.
  const Case cases[] = {
      {"schemaVersion 1", R"({"schemaVersion":1,"language":"en","platforms":{}})"},
      {"schemaVersion 3", R"({"schemaVersion":3,"language":"en","platforms":{}})"},
      {"schemaVersion as text", R"({"schemaVersion":"2","language":"en","platforms":{}})"},
      {"schemaVersion fractional", R"({"schemaVersion":2.5,"language":"en","platforms":{}})"},
      {"schemaVersion written as a float", R"({"schemaVersion":2.0,"language":"en","platforms":{}})"},
      {"schemaVersion negative", R"({"schemaVersion":-2,"language":"en","platforms":{}})"},
      {"schemaVersion past 32 bits", R"({"schemaVersion":4294967298,"language":"en","platforms":{}})"},
      {"language of the other document", manifest("{}"), UpdateLanguage::Zh},
      {"language unknown", R"({"schemaVersion":2,"language":"fr","platforms":{}})"},
      {"language in capitals", R"({"schemaVersion":2,"language":"EN","platforms":{}})"},
      {"schemaVersion missing", R"({"language":"en","platforms":{}})"},
      {"language missing", R"({"schemaVersion":2,"platforms":{}})"},
      {"platforms missing", R"({"schemaVersion":2,"language":"en"})"},
      {"platforms a list", R"({"schemaVersion":2,"language":"en","platforms":[]})"},
      {"platforms null", R"({"schemaVersion":2,"language":"en","platforms":null})"},
      {"schemaVersion twice", R"({"schemaVersion":2,"language":"en","schemaVersion":2,"platforms":{}})"},
      {"language twice", R"({"schemaVersion":2,"language":"en","platforms":{},"language":"en"})"},
      {"platforms twice", R"({"schemaVersion":2,"language":"en","platforms":{},"platforms":{}})"},
      {"releases twice", R"({"schemaVersion":2,"language":"en","platforms":{},"releases":null,"releases":null})"},
      {"array form short", R"([2,"en",{}])"},
      {"array form long", R"([2,"en",{},null,1])"},
      {"not an object", R"("manifest")"},
      {"not JSON", "<html>502</html>"},
      {"empty body", ""},
      {"white space only", " \n\t"},
      {"cut short", R"({"schemaVersion":2,"language":"en","platforms":{})"},
      {"trailing comma", manifest("{}") + ","},
      {"second value", manifest("{}") + " {}"},
      {"trailing text", manifest("{}") + "\nx"},
      {"trailing NUL", manifest("{}") + std::string(1, '\0')},
      {"byte-order mark", "\xEF\xBB\xBF" + manifest("{}")},
      {"form feed after it", manifest("{}") + "\f"},
      {"invalid UTF-8 in a text", manifest(R"({"x\xff":1})")},
      {"entry not a record", manifest(R"({"linux-x86_64":"1.5.0"})")},
      {"entry null", manifest(R"({"linux-x86_64":null})")},
      {"entry without url", manifest(R"({"linux-x86_64":{"version":"1.5.0"}})")},
      {"entry without version", manifest(R"({"linux-x86_64":{"url":"https://example.org/"}})")},
      {"entry version a number", manifest(R"({"linux-x86_64":{"version":150,"url":"https://example.org/"}})")},
      {"entry array too short", manifest(R"({"linux-x86_64":["1.5.0"]})")},
      {"entry array too long", manifest(R"({"linux-x86_64":["1.5.0","https://example.org/",1]})")},
      {"entry version 1.4", manifest(entry("1.4"))},
      {"entry version 1.04.0", manifest(entry("1.04.0"))},
      {"entry version 1.4.0-rc.1", manifest(entry("1.4.0-rc.1"))},
      {"entry version past 64 bits", manifest(entry("18446744073709551616.0.0"))},
      {"entry address refused", manifest(R"({"linux-x86_64":{"version":"1.5.0","url":"https://refused/"}})")},
      {"entry address refused by its later key",
       manifest(R"({"linux-x86_64":{"version":"1.5.0","url":"https://ok/","url":"https://refused/"}})")},
      {"later entry of the platform invalid",
       manifest(R"({"linux-x86_64":{"version":"1.5.0","url":"https://ok/"},"linux-x86_64":{"version":"x"}})")},
      {"application version without a core", manifest(platforms), UpdateLanguage::En, "dev"},
      {"application version without a core, no entry", manifest("{}"), UpdateLanguage::En, "dev"},
      {"application version core 1.5", manifest("{}"), UpdateLanguage::En, "1.5-beta"},
      {"application version empty", manifest("{}"), UpdateLanguage::En, ""},
      {"application version with a leading v", manifest(platforms), UpdateLanguage::En, "v1.4.0"},
  };
  for (const auto& c : cases) {
    // The struct lists the language before the application version, while evaluate takes them the
    // other way round.
    auto got = evaluate(c.body, c.current, c.language);
    // Stops at the first body that is wrongly accepted, since error() on the next line needs a
    // failed result.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), kInvalidUpdateManifest) << c.name;
  }
}

// The counterpart of the refusals: unusual spellings of a document that must still be read, with
// the version found for the platform.
TEST(UpdateManifestEvaluation, DocumentFormsThatAreAccepted) {
  struct Case {
    const char* name;
    std::string body;
    UpdateLanguage language;
    // Empty when the document has no entry for the platform asked about. That is a valid answer
    // and not an error.
    std::optional<std::string> latest;
  };
  const Case cases[] = {
      {"trailing spaces and line breaks", manifest("{}") + " \r\n\t\n", UpdateLanguage::En, std::nullopt},
      {"leading white space", "\n  " + manifest("{}"), UpdateLanguage::En, std::nullopt},
      {"Chinese document for zh", R"({"schemaVersion":2,"language":"zh","platforms":{}})", UpdateLanguage::Zh,
       std::nullopt},
      {"language as a map with null", R"({"schemaVersion":2,"language":{"en":null},"platforms":{}})",
       UpdateLanguage::En, std::nullopt},
      {"array form with releases null", R"([2,"en",{},null])", UpdateLanguage::En, std::nullopt},
      {"array form with an entry", R"([2,"en",)" + entry("1.3.0") + ",[]]", UpdateLanguage::En, "1.3.0"},
      {"keys in another order", R"({"platforms":{},"releases":null,"language":"en","schemaVersion":2})",
       UpdateLanguage::En, std::nullopt},
      {"unknown keys, one repeated", R"({"schemaVersion":2,"x":1,"language":"en","x":[],"platforms":{},"y":{}})",
       UpdateLanguage::En, std::nullopt},
      {"entry as an array", manifest(R"({"linux-x86_64":["1.3.0","https://example.org/"]})"), UpdateLanguage::En,
       "1.3.0"},
      {"entry with unknown keys", manifest(R"({"linux-x86_64":{"v":1,"version":"1.3.0","url":"https://e/","n":[]}})"),
       UpdateLanguage::En, "1.3.0"},
      {"entry with url twice takes the later",
       manifest(R"({"linux-x86_64":{"version":"1.3.0","url":"https://refused/","url":"https://ok/"}})"),
       UpdateLanguage::En, "1.3.0"},
      {"entry with version twice takes the later",
       manifest(R"({"linux-x86_64":{"version":"bad","url":"https://ok/","version":"1.2.0"}})"), UpdateLanguage::En,
       "1.2.0"},
      {"platform given twice takes the later entry",
       manifest(R"({"linux-x86_64":{"version":"bad"},"linux-x86_64":{"version":"1.1.0","url":"https://ok/"}})"),
       UpdateLanguage::En, "1.1.0"},
      {"other platforms never examined",
       manifest(R"({"macos-universal":{"version":"x"},"linux-aarch64":null,"windows":{"url":"https://refused/"}})"),
       UpdateLanguage::En, std::nullopt},
      {"the key compared case-sensitively", manifest(R"({"Linux-x86_64":{"version":"9.9.9","url":"https://e/"}})"),
       UpdateLanguage::En, std::nullopt},
      {"version 0.0.0", manifest(entry("0.0.0")), UpdateLanguage::En, "0.0.0"},
      {"largest major", manifest(entry("18446744073709551615.0.0")), UpdateLanguage::En, "18446744073709551615.0.0"},
  };
  for (const auto& c : cases) {
    auto got = evaluate(c.body, "1.4.0", c.language);
    // The error text is streamed when the check fails, so calling error() here does no harm on
    // success.
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->language, c.language) << c.name;
    EXPECT_EQ(got->latest_version, c.latest) << c.name;
    // The application version comes back as it was passed in, whatever the document holds.
    EXPECT_EQ(got->current_version, "1.4.0") << c.name;
  }
}

// One row of the outcome table. The order of shown matters, as it is compared element by element,
// and complete is the expected notes_complete.
struct OutcomeCase {
  const char* name;
  std::string current;
  std::string body;
  std::optional<std::string> latest;
  bool update;
  std::vector<std::string> shown;
  bool complete;
};

// Covers the decision about an update and the choice of notes. Notes count when they lie above the
// application version and at or below the latest one; an application on a pre-release also gets
// the notes of its own core version.
TEST(UpdateManifestEvaluation, UpdatesAndTheNotesShown) {
  // An object where a list belongs. With no update to offer the result stays complete, which shows
  // that the notes were not looked at; with an update the same value gives an empty, incomplete
  // list.
  const std::string bad_list = R"({"not":"a list"})";
  // With application 1.4.0 and latest 1.6.0, the notes 1.6.0, 1.4.0, 1.5.0, 1.7.0 and 1.3.0 shrink
  // to 1.6.0 and 1.5.0. Without a record for 1.6.0 the rest is still shown but marked incomplete.
  // One malformed or repeated record empties the whole list, even when the repeat is outside the
  // range. In 1.5.0+build-7 the dash follows the plus sign, so it belongs to the build part and
  // does not make a pre-release.
  const OutcomeCase cases[] = {
      {"no entry, invalid notes not examined", "1.4.0", manifest("{}", bad_list), std::nullopt, false, {}, true},
      {"same version", "1.4.0", manifest(entry("1.4.0"), notes({"1.4.0"})), "1.4.0", false, {}, true},
      {"same version, notes not examined", "1.4.0", manifest(entry("1.4.0"), bad_list), "1.4.0", false, {}, true},
      {"pre-release of the latest", "1.4.0-beta.1", manifest(entry("1.4.0"), notes({"1.4.0", "1.3.0"})), "1.4.0",
       true, {"1.4.0"}, true},
      {"build part dropped, not a pre-release", "1.4.0+5", manifest(entry("1.4.0"), notes({"1.4.0"})), "1.4.0",
       false, {}, true},
      {"dash inside the build part", "1.5.0+build-7", manifest(entry("1.5.0"), notes({"1.5.0"})), "1.5.0", false,
       {}, true},
      {"pre-release with a build part", "1.5.0-rc.1+7", manifest(entry("1.5.0"), notes({"1.5.0"})), "1.5.0", true,
       {"1.5.0"}, true},
      {"newer application", "1.5.0", manifest(entry("1.4.9"), notes({"1.4.9"})), "1.4.9", false, {}, true},
      {"numeric, not textual", "1.10.0", manifest(entry("1.9.0"), notes({"1.9.0"})), "1.9.0", false, {}, true},
      {"notes in range, newest first", "1.4.0",
       manifest(entry("1.6.0"), notes({"1.6.0", "1.4.0", "1.5.0", "1.7.0", "1.3.0"})), "1.6.0", true,
       {"1.6.0", "1.5.0"}, true},
      {"no notes for the latest", "1.4.0", manifest(entry("1.6.0"), notes({"1.4.0", "1.5.0", "1.7.0", "1.3.0"})),
       "1.6.0", true, {"1.5.0"}, false},
      {"numeric order of the notes", "1.0.0", manifest(entry("1.10.0"), notes({"1.2.0", "1.10.0", "1.9.0"})),
       "1.10.0", true, {"1.10.0", "1.9.0", "1.2.0"}, true},
      {"no note in range", "1.4.0", manifest(entry("1.6.0"), notes({"1.7.0", "1.4.0"})), "1.6.0", true, {}, false},
      {"empty list", "1.4.0", manifest(entry("1.6.0"), "[]"), "1.6.0", true, {}, false},
      {"releases absent", "1.4.0", manifest(entry("1.6.0")), "1.6.0", true, {}, false},
      {"releases null", "1.4.0", manifest(entry("1.6.0"), "null"), "1.6.0", true, {}, false},
      {"releases an object", "1.4.0", manifest(entry("1.6.0"), bad_list), "1.6.0", true, {}, false},
      {"repeated version outside the range", "1.4.0", manifest(entry("1.6.0"), notes({"1.6.0", "1.0.0", "1.0.0"})),
       "1.6.0", true, {}, false},
      {"repeated version inside the range", "1.4.0", manifest(entry("1.6.0"), notes({"1.5.0", "1.6.0", "1.5.0"})),
       "1.6.0", true, {}, false},
      {"a notes version that does not parse", "1.4.0", manifest(entry("1.6.0"), notes({"1.6.0", "1.5"})), "1.6.0",
       true, {}, false},
      {"a notes version with a pre-release", "1.4.0", manifest(entry("1.6.0"), notes({"1.6.0", "1.5.0-rc.1"})),
       "1.6.0", true, {}, false},
      {"an entry without dateLabel", "1.4.0",
       manifest(entry("1.6.0"),
                "[" + note("1.6.0") + R"(,{"version":"1.5.0","date":"d","summary":"s","notes":[]}])"),
       "1.6.0", true, {}, false},
      {"a note without text", "1.4.0",
       manifest(entry("1.6.0"),
                R"([{"version":"1.6.0","date":"d","dateLabel":"l","summary":"s","notes":[{"title":"t"}]}])"),
       "1.6.0", true, {}, false},
      {"a notes entry that is not a record", "1.4.0", manifest(entry("1.6.0"), "[" + note("1.6.0") + ",3]"), "1.6.0",
       true, {}, false},
      {"notes entry array too short", "1.4.0", manifest(entry("1.6.0"), R"([["1.6.0","d","l","s"]])"), "1.6.0", true,
       {}, false},
      {"note array too long", "1.4.0",
       manifest(entry("1.6.0"), R"([["1.6.0","d","l","s",[["t","x","y"]]]])"), "1.6.0", true, {}, false},
      {"notes in array forms", "1.4.0", manifest(entry("1.6.0"), R"([["1.6.0","d","l","s",[["t","x"]]]])"), "1.6.0",
       true, {"1.6.0"}, true},
      {"a pre-release application keeps its own version's notes", "1.4.0-beta",
       manifest(entry("1.5.0"), notes({"1.3.0", "1.4.0", "1.5.0"})), "1.5.0", true, {"1.5.0", "1.4.0"}, true},
  };
  for (const auto& c : cases) {
    auto got = evaluate(c.body, c.current);
    // Success is required in the rows with broken notes too, because a bad list must not hide an
    // available update.
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    // Pre-release and build parts must survive here, although the comparison with the latest
    // version treats them separately.
    EXPECT_EQ(got->current_version, c.current) << c.name;
    EXPECT_EQ(got->latest_version, c.latest) << c.name;
    EXPECT_EQ(got->update_available, c.update) << c.name;
    EXPECT_EQ(shown_versions(*got), c.shown) << c.name;
    EXPECT_EQ(got->notes_complete, c.complete) << c.name;
  }
}

// The texts must come out exactly as JSON decoding leaves them, with no escaping, trimming or date
// formatting on the way.
TEST(UpdateManifestEvaluation, NotesArePassedThroughAsDecoded) {
  // One record mixes the awkward forms: a repeated date, an unknown key, JSON unicode escapes, a
  // note with a repeated title and a second note in array form. The raw literal keeps the
  // backslashes, so it is the JSON decoder that resolves the escapes.
  const std::string releases =
      R"([{"version":"1.5.0","date":"2026-03-01","dateLabel":"<b>March</b> 1","date":"2026-03-02","extra":1,)"
      R"("summary":"Fixes & \u4e2d\u6587","notes":[{"title":"A","text":"one","title":"B"},["C","two"]]}])";
  auto got = evaluate(manifest(entry("1.5.0"), releases));
  ASSERT_TRUE(got) << got.error();
  // Fatal, because the reference on the next line points at the first element.
  ASSERT_EQ(got->releases.size(), 1u);
  const ReleaseNotes& n = got->releases[0];
  EXPECT_EQ(n.version, "1.5.0");
  EXPECT_EQ(n.date, "2026-03-02");  // the later of a repeated key
  // Markup stays as text in the result, so whoever displays the label has to treat it as plain
  // text.
  EXPECT_EQ(n.date_label, "<b>March</b> 1");
  // The two escapes become three UTF-8 bytes each.
  EXPECT_EQ(n.summary, "Fixes & \xe4\xb8\xad\xe6\x96\x87");
  ASSERT_EQ(n.notes.size(), 2u);
  EXPECT_EQ(n.notes[0].title, "B");
  EXPECT_EQ(n.notes[0].text, "one");
  EXPECT_EQ(n.notes[1].title, "C");
  EXPECT_EQ(n.notes[1].text, "two");
}

// Compares the encoded text as a whole, which fixes key names, key order and null handling
// together.
TEST(UpdateManifestEvaluation, TheResultJsonHasItsSixKeysInOrder) {
  // The release is written in array form, but the expected output below uses objects with named
  // keys: the accepted input forms do not carry over into the output.
  auto with_notes = evaluate(manifest(entry("1.5.0"), R"([["1.5.0","d","l","s",[["t","x"]]]])"), "1.4.0-rc.2");
  ASSERT_TRUE(with_notes) << with_notes.error();
  EXPECT_EQ(json::encode_text(*with_notes),
            R"({"language":"en","currentVersion":"1.4.0-rc.2","latestVersion":"1.5.0","updateAvailable":true,)"
            R"("releases":[{"version":"1.5.0","date":"d","dateLabel":"l","summary":"s","notes":[{"title":"t","text":"x"}]}],)"
            R"("notesComplete":true})");
  // There are two ways to encode, through a value tree and straight to text. They must agree, or
  // callers would see different output depending on the path they use.
  EXPECT_EQ(json::to_compact(json::encode(*with_notes)), json::encode_text(*with_notes));

  // The case without an entry: latestVersion is written as null and not left out, releases is an
  // empty list, and notesComplete is true because there is nothing to show.
  auto no_entry = evaluate(R"({"schemaVersion":2,"language":"zh","platforms":{}})", "1.4.0+9", UpdateLanguage::Zh);
  ASSERT_TRUE(no_entry) << no_entry.error();
  EXPECT_EQ(json::encode_text(*no_entry),
            R"({"language":"zh","currentVersion":"1.4.0+9","latestVersion":null,"updateAvailable":false,)"
            R"("releases":[],"notesComplete":true})");
}

TEST(UpdateLanguageJson, NamesAndTheSingleKeyMap) {
  struct Case {
    std::string_view text;
    std::optional<UpdateLanguage> expected;
  };
  // The map form needs exactly one known key with a null value. An empty object as the value, a
  // second key or a list around the name is refused.
  const Case cases[] = {
      {R"("zh")", UpdateLanguage::Zh}, {R"("en")", UpdateLanguage::En},
      {R"({"en":null})", UpdateLanguage::En}, {R"({"zh":null})", UpdateLanguage::Zh},
      {R"("fr")", std::nullopt}, {R"("zh_CN")", std::nullopt}, {R"({"en":{}})", std::nullopt},
      {R"({"en":null,"zh":null})", std::nullopt}, {R"(["en"])", std::nullopt}, {"null", std::nullopt},
      {"1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = json::decode_text<UpdateLanguage>(c.text);
    // Compares success with the expectation in both directions, and fatally, so the dereference
    // below is reached with a decoded value.
    ASSERT_EQ(got.ok(), c.expected.has_value()) << c.text;
    if (c.expected) EXPECT_EQ(*got, *c.expected) << c.text;
  }
  // Encoding gives the plain name, although decoding also takes the map form.
  EXPECT_EQ(json::encode_text(UpdateLanguage::Zh), R"("zh")");
  EXPECT_EQ(json::encode_text(UpdateLanguage::En), R"("en")");
}

}  // namespace
}  // namespace tova
