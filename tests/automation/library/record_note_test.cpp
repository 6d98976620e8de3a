// Reading a record's note for AI clients: the gate, the argument refusals, the note size limit,
// and that hidden, private and ungranted records all read as unavailable.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "automation/config/model.h"
#include "automation/library/record_note.h"
#include "automation/tools/call_depth.h"
#include "core/json.h"
#include "records/record_pages/seed.h"

namespace tova::automation {
namespace {

using tova::testing::ImageSeed;
using tova::testing::PasteSeed;
using tova::testing::PathRefSeed;
using tova::testing::SeedStore;

// Expected when AI access is off, when note reading is off, and when all three workspaces are
// closed.
constexpr const char* kNoteGateDenied =
    "AI permission denied. Enable the corresponding checkbox in Tovaline > AI access; AI cannot change permissions.";
// Also the answer for a note above the size limit and for a closed workspace while another one is
// open, so the text does not reveal the reason.
constexpr const char* kNoteUnavailable =
    "AI_RECORD_UNAVAILABLE: The record or group is unavailable in the user's AI access scope";

// Everything a note read needs is open here; the tests close single settings from this baseline.
Config note_read_settings() {
  Config c;
  c.ai_enabled = true;
  c.permissions = Permissions{};
  c.permissions.images = true;
  c.permissions.paste = true;
  c.permissions.references = true;
  c.permissions.read_notes = true;
  return c;
}

// Each test runs on its own fixture object, so seeded records and changed settings do not reach
// the next one.
class RecordNoteReadTest : public ::testing::Test {
 protected:
  // Unparsable arguments are recorded as a failure and replaced by a JSON null, so the failed
  // result is never dereferenced.
  Result<json::Value> read(const std::string& args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.ok()) << args;
    return read_record_note(store_.storage(), settings_, parsed ? *parsed : json::Value(nullptr));
  }
  // An unexpected success is turned into text that matches no error, which makes the comparison
  // fail and show the payload.
  std::string read_error(const std::string& args) {
    auto r = read(args);
    if (r) return "unexpected success: " + json::to_compact(*r);
    return r.error();
  }
  std::string read_compact(const std::string& args) {
    auto r = read(args);
    EXPECT_TRUE(r.ok()) << args << ": " << (r ? "" : r.error());
    return r ? json::to_compact(*r) : "";
  }

  SeedStore store_;
  Config settings_ = note_read_settings();
};

// Three records share one id, so a note must be found by kind and id together; by id alone, the
// paste record would pick up a note that is not its own.
TEST_F(RecordNoteReadTest, NotesPerKindAndRecordsWithoutOne) {
  store_.add_image({.id = "same"});
  store_.add_paste({.id = "same", .text = "x"});
  store_.add_path_ref({.id = "same"});
  store_.add_note("ocr", "same", "image note");
  store_.add_note("path_ref", "same", "reference note");
  // Only the ocr note gets this time; the path_ref note keeps the seeded value 1 expected below.
  // The number does not fit in 32 bits, so a narrowed timestamp would show.
  store_.exec("UPDATE record_notes SET updated_at_ms = 1700000000123 WHERE kind = 'ocr'");

  EXPECT_EQ(read_compact(R"({"kind":"ocr","recordId":"same"})"),
            R"({"kind":"ocr","recordId":"same","note":"image note","status":"ok","updatedAt":1700000000123})");
  EXPECT_EQ(read_compact(R"({"kind":"path_ref","recordId":"same"})"),
            R"({"kind":"path_ref","recordId":"same","note":"reference note","status":"ok","updatedAt":1})");
  // The paste record of the same id has no note of its own.
  EXPECT_EQ(read_compact(R"({"kind":"paste","recordId":"same"})"),
            R"({"kind":"paste","recordId":"same","note":"","status":"empty","updatedAt":null})");
  // A note row whose record is gone is not served.
  store_.add_note("paste", "orphan", "left behind");
  EXPECT_EQ(read_error(R"({"kind":"paste","recordId":"orphan"})"), kNoteUnavailable);
}

TEST_F(RecordNoteReadTest, GateAndArgumentRefusals) {
  // 512 characters is the longest id accepted; 513 is among the refused arguments further down.
  store_.add_paste({.id = std::string(512, 'p'), .text = "x"});
  const std::string args = R"({"kind":"paste","recordId":")" + std::string(512, 'p') + R"("})";
  // These arguments work with the baseline settings, so the refusals in the loop come from the
  // settings alone.
  EXPECT_TRUE(read(args).ok());

  struct GateCase {
    const char* name;
    bool ai_enabled;
    bool read_notes;
    bool any_workspace;
  };
  // Each case closes one condition and leaves the other two open, so each is shown to be enough
  // for a refusal.
  for (const GateCase& c : {GateCase{"access off", false, true, true}, GateCase{"notes off", true, false, true},
                            GateCase{"no workspace", true, true, false}}) {
    settings_ = note_read_settings();
    settings_.ai_enabled = c.ai_enabled;
    settings_.permissions.read_notes = c.read_notes;
    if (!c.any_workspace) settings_.permissions.images = settings_.permissions.paste = settings_.permissions.references = false;
    EXPECT_EQ(read_error(args), kNoteGateDenied) << c.name;
  }
  settings_ = note_read_settings();
  settings_.ai_enabled = false;
  {
    // The inner block ends the guard's life here, so the argument checks below run as ordinary
    // outside calls.
    AssistantCallGuard assistant;
    EXPECT_TRUE(read(args).ok()) << "inside the assistant";
  }

  settings_ = note_read_settings();
  // The entries are wrapped in std::string because the loop can only deduce the list's type when
  // all of them have the same one. Whether a field is absent, empty, too long, unknown or of the
  // wrong type, the answer is the same bare code.
  for (const std::string bad :
       {std::string(R"({"recordId":"a"})"), std::string(R"({"kind":"paste"})"),
        std::string(R"({"kind":"paste","recordId":""})"),
        R"({"kind":"paste","recordId":")" + std::string(513, 'p') + R"("})",
        std::string(R"({"kind":"paste","recordId":"a","extra":1})"), std::string(R"({"kind":"note","recordId":"a"})"),
        std::string(R"({"kind":"paste","recordId":7})")})
    EXPECT_EQ(read_error(bad), "AI_NOTE_INVALID_ARGUMENTS") << bad;
}

TEST_F(RecordNoteReadTest, HiddenPrivateAndUngrantedRecordsAreUnavailable) {
  const std::int64_t private_tag = store_.add_tag("system:private", "private");
  const std::int64_t hidden_tag = store_.add_tag("tag-hidden", "hidden");
  store_.tag("paste", store_.add_paste({.id = "secret", .text = "x"}), private_tag);
  store_.tag("paste", store_.add_paste({.id = "tagged", .text = "x"}), hidden_tag);
  store_.add_image({.id = "deleted", .deleted_at_ms = 9});
  store_.add_image({.id = "visible"});
  // Notes are stored under both kinds for each id, so a refusal below for one of these ids cannot
  // be due to a missing note.
  for (const char* id : {"secret", "tagged", "deleted", "visible"}) {
    store_.add_note("paste", id, "note");
    store_.add_note("ocr", id, "note");
  }
  settings_.record_filter.excluded_tag_ids = {"tag-hidden"};
  // Redaction serves text, never notes.
  settings_.record_filter.private_records = PrivateRecordsMode::Redact;
  settings_.permissions.read_text = {.images = true, .paste = true};

  for (const char* args : {R"({"kind":"paste","recordId":"secret"})", R"({"kind":"paste","recordId":"tagged"})",
                           R"({"kind":"ocr","recordId":"deleted"})", R"({"kind":"ocr","recordId":"missing"})"})
    EXPECT_EQ(read_error(args), kNoteUnavailable) << args;

  // The tool itself answers a closed workspace like a hidden record.
  EXPECT_TRUE(read(R"({"kind":"ocr","recordId":"visible"})").ok());
  // Paste and references stay open, so the general gate still passes and the refusal concerns this
  // record's workspace only.
  settings_.permissions.images = false;
  EXPECT_EQ(read_error(R"({"kind":"ocr","recordId":"visible"})"), kNoteUnavailable);
}

TEST_F(RecordNoteReadTest, NotesUpToFortyThousandBytes) {
  store_.add_path_ref({.id = "at"});
  store_.add_path_ref({.id = "above"});
  // Two-byte characters: the limit counts stored bytes.
  std::string at_limit;
  // 20000 characters of two bytes make exactly 40000 bytes. The extra "x" gives 40001, which is
  // refused outright and not shortened; a limit counting characters would see only 20001.
  for (int i = 0; i < 20000; ++i) at_limit += "\xC3\xA9";
  store_.add_note("path_ref", "at", at_limit);
  store_.add_note("path_ref", "above", at_limit + "x");
  auto r = read(R"({"kind":"path_ref","recordId":"at"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->as_object().find("note")->as_string(), at_limit);
  EXPECT_EQ(read_error(R"({"kind":"path_ref","recordId":"above"})"), kNoteUnavailable);
}

}  // namespace
}  // namespace tova::automation
