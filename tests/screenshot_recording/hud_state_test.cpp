// The recording display's snapshot: its reader's refusals and accepted forms, the writer's exact
// text, the ordering of snapshots, the acknowledgement, the clipboard session and a poisoned lock.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "screenshot_recording/hud_state.h"

namespace tova {
namespace {

// Every field set away from its start value, keys in declaration order.
constexpr const char* kFullSnapshot =
    R"({"epoch":5,"revision":9,"sessionId":"s-1",)"
    R"("sources":{"screenshot":false,"paste":true,"path_reference":false,"clipboard":true},)"
    R"("items":[{"id":"a","kind":"image","status":"ready","preview":"data:x","text":"hello","format":"png"},)"
    R"({"id":"b","kind":"text","status":"pending","preview":"","text":null,"format":"text"}],)"
    R"("phase":"recording","mode":"burst","count":2,"readyCount":1,"pendingCount":1,)"
    R"("capturePending":true,"hudVisible":true,"hudExpanded":true,"hideOnCapture":false,)"
    R"("showTooltips":true,"language":"de","shortcut":"Super+Alt+R","theme":"dark"})";

// Uses EXPECT_TRUE because the ASSERT macros only work in functions returning void. After a parse
// failure the test is marked failed and goes on with a default value.
json::Value parse_json(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? std::move(v).value() : json::Value();
}

// The full snapshot with `key` replaced by the JSON `value` (or removed when value is empty).
json::Value full_with(const std::string& key, const std::string& value) {
  // Parsed anew on each call, so a case can edit its value further without touching the input of
  // another case.
  auto v = parse_json(kFullSnapshot);
  if (value.empty())
    v.as_object().erase(key);
  else
    v.as_object().set(key, parse_json(value));
  return v;
}

// Takes a parsed value rather than text, so a refusal seen through it comes from the snapshot
// reader and not from the JSON parser.
Result<RecordingHudSnapshot> read(const json::Value& v) { return deserialize_recording_hud_snapshot(v); }

// The phase and hud_visible set here make the snapshot one that wants showing; tests for the
// hidden case change one of them afterwards. The theme serves as a marker that tells which of two
// snapshots a store kept.
RecordingHudSnapshot shown_snapshot(std::uint64_t epoch, std::uint64_t revision, std::string theme = "dark") {
  RecordingHudSnapshot s;
  s.epoch = epoch;
  s.revision = revision;
  s.phase = "recording";
  s.hud_visible = true;
  s.theme = std::move(theme);
  return s;
}

TEST(RecordingHudSnapshotJson, FullSnapshotReadsAndWritesBackByteForByte) {
  auto s = read(parse_json(kFullSnapshot));
  // ASSERT leaves the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->epoch, 5u);
  EXPECT_EQ(s->revision, 9u);
  EXPECT_EQ(s->session_id, "s-1");
  // The four flags are positional: screenshot, paste, path_reference, clipboard. The input
  // alternates them, so two swapped neighbours would show up.
  EXPECT_EQ(s->sources, (RecordingSources{false, true, false, true}));
  ASSERT_EQ(s->items.size(), 2u);
  EXPECT_EQ(s->items[0].text, "hello");
  // A JSON null reads as an absent text, which is distinct from a text that is present, and the
  // writer below must turn it back into null.
  EXPECT_EQ(s->items[1].text, std::nullopt);
  EXPECT_EQ(s->ready_count, 1u);
  EXPECT_EQ(s->pending_count, 1u);
  EXPECT_TRUE(s->capture_pending);
  EXPECT_FALSE(s->hide_on_capture);
  EXPECT_EQ(s->shortcut, "Super+Alt+R");
  // Compares the whole text, so key order, spacing and the written null are all part of the
  // format. A new or moved field in the writer needs the same change in kFullSnapshot.
  EXPECT_EQ(serialize_recording_hud_snapshot(*s), kFullSnapshot);
}

TEST(RecordingHudSnapshotJson, AcceptedForms) {
  struct Case {
    const char* name;
    json::Value input;
    // Checks on the decoded snapshot.
    void (*check)(const RecordingHudSnapshot&);
  };
  // Each check is a lambda without captures, which is what lets it convert to the plain function
  // pointer in Case. Inputs that need two edits are built by a lambda called on the spot.
  const Case cases[] = {
      {"optional texts missing are written back as null", [] {
         auto v = full_with("sessionId", "");
         v.as_object().erase("mode");
         return v;
       }(),
       [](const RecordingHudSnapshot& s) {
         EXPECT_EQ(s.session_id, std::nullopt);
         EXPECT_EQ(s.mode, std::nullopt);
         const auto text = serialize_recording_hud_snapshot(s);
         // The neighbouring keys are part of the searched text, so this pins the place of the null
         // as well as its presence.
         EXPECT_NE(text.find(R"("revision":9,"sessionId":null,"sources")"), std::string::npos) << text;
         EXPECT_NE(text.find(R"("phase":"recording","mode":null,"count")"), std::string::npos) << text;
       }},
      {"null optional texts", full_with("sessionId", "null"),
       [](const RecordingHudSnapshot& s) { EXPECT_EQ(s.session_id, std::nullopt); }},
      {"an extra key is not kept", full_with("extra", R"({"x":1})"),
       [](const RecordingHudSnapshot& s) {
         EXPECT_EQ(serialize_recording_hud_snapshot(s), kFullSnapshot);
       }},
      {"empty sources take the settings' defaults", full_with("sources", "{}"),
       [](const RecordingHudSnapshot& s) { EXPECT_EQ(s.sources, (RecordingSources{true, false, false, false})); }},
      {"the largest unsigned revision", full_with("revision", "18446744073709551615"),
       [](const RecordingHudSnapshot& s) { EXPECT_EQ(s.revision, std::numeric_limits<std::uint64_t>::max()); }},
      {"keys in another order", parse_json(R"({"theme":"t","shortcut":"k","language":"en","showTooltips":false,)"
                                           R"("hideOnCapture":true,"hudExpanded":false,"hudVisible":true,)"
                                           R"("capturePending":false,"pendingCount":0,"readyCount":0,"count":0,)"
                                           R"("phase":"idle","items":[],"sources":{},"revision":2,"epoch":1})"),
       [](const RecordingHudSnapshot& s) {
         // This input lists the keys in reverse and leaves out sessionId and mode, so fields are
         // matched by name and not by position.
         EXPECT_EQ(s.epoch, 1u);
         EXPECT_EQ(s.revision, 2u);
         EXPECT_EQ(s.theme, "t");
         EXPECT_TRUE(s.hide_on_capture);
       }},
      {"arrays of 18 and 6 values", parse_json(R"([7,8,null,{"clipboard":true},)"
                                               R"([["i","k","s","p",null,"f"],["j","k","s","p","t","f"]],)"
                                               R"("recording",null,2,1,1,false,true,true,false,true,"fr","x","light"])"),
       [](const RecordingHudSnapshot& s) {
         // In the array form the position picks the field, in declaration order: index 0 is the
         // epoch, 1 the revision, 2 the session id, and 17 the theme. Optional fields still take a
         // slot, filled with null. The forms can be mixed: the sources here are an object inside
         // the array, while the items are arrays of six.
         EXPECT_EQ(s.epoch, 7u);
         EXPECT_EQ(s.revision, 8u);
         EXPECT_TRUE(s.sources.clipboard);
         ASSERT_EQ(s.items.size(), 2u);
         EXPECT_EQ(s.items[0], (RecordingItem{"i", "k", "s", "p", std::nullopt, "f"}));
         EXPECT_EQ(s.items[1].text, "t");
         EXPECT_TRUE(s.hud_expanded);
         EXPECT_EQ(s.theme, "light");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = read(c.input);
    ASSERT_TRUE(s.ok()) << s.error();
    c.check(*s);
  }
}

TEST(RecordingHudSnapshotJson, Refusals) {
  struct Case {
    const char* name;
    json::Value input;
    std::string error;  // empty: refused as no u64 (the float's printed digits are the parser's)
  };
  // Wraps one item's JSON in a one-element list inside an otherwise full snapshot, so the item is
  // the only thing that can be refused. The expected errors carry no index or path to the item.
  const auto item = [](const std::string& body) { return full_with("items", "[" + body + "]"); };
  // The texts are compared in full, so rewording an error in the reader breaks these cases. Some
  // inputs have two faults and fix which is reported: {"epoch":1,"epoch":2} lacks most fields, yet
  // the duplicate is named first. A duplicate is also caught when nothing is missing: insert(1,
  // ...) puts a second theme right after the opening brace of the full snapshot.
  const Case cases[] = {
      {"missing phase", full_with("phase", ""), "missing field `phase`"},
      {"first missing in declaration order", [] {
         // Both theme and revision are gone. The revision is declared earlier, so it is the one
         // named, although theme was removed first.
         auto v = full_with("theme", "");
         v.as_object().erase("revision");
         return v;
       }(),
       "missing field `revision`"},
      {"missing sources", full_with("sources", ""), "missing field `sources`"},
      {"missing items", full_with("items", ""), "missing field `items`"},
      {"repeated key", parse_json(R"({"epoch":1,"epoch":2})"), "duplicate field `epoch`"},
      {"repeated key after all fields", parse_json(std::string(kFullSnapshot).insert(1, R"("theme":"x",)")),
       "duplicate field `theme`"},
      {"negative revision", full_with("revision", "-1"), "invalid value: integer `-1`, expected u64"},
      {"fractional revision", full_with("revision", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {"exponent revision", full_with("revision", "1e2"), "invalid type: floating point `100.0`, expected u64"},
      {"revision beyond 64 bits", full_with("revision", "18446744073709551616"), ""},
      {"revision as text", full_with("revision", R"("9")"), R"(invalid type: string "9", expected u64)"},
      {"count as boolean", full_with("count", "true"), "invalid type: boolean `true`, expected u64"},
      {"boolean as number", full_with("hudVisible", "1"), "invalid type: integer `1`, expected a boolean"},
      {"phase as number", full_with("phase", "3"), "invalid type: integer `3`, expected a string"},
      {"phase null", full_with("phase", "null"), "invalid type: null, expected a string"},
      {"items as object", full_with("items", "{}"), "invalid type: map, expected a sequence"},
      {"sources as text", full_with("sources", R"("all")"), R"(invalid type: string "all", expected struct RecordingSources)"},
      {"item without format", item(R"({"id":"a","kind":"k","status":"s","preview":"p"})"), "missing field `format`"},
      {"item array of 5", item(R"(["a","k","s","p","f"])"), "invalid length 5, expected struct RecordingItem with 6 elements"},
      {"item array of 7", item(R"(["a","k","s","p",null,"f","x"])"), "invalid length 7, expected fewer elements in array"},
      {"item as text", item(R"("a")"), R"(invalid type: string "a", expected struct RecordingItem)"},
      {"array of 17", parse_json(R"([7,8,null,{},[],"recording",null,2,1,1,false,true,true,false,true,"fr","x"])"),
       "invalid length 17, expected struct RecordingHudSnapshot with 18 elements"},
      {"array of 19", parse_json(R"([7,8,null,{},[],"recording",null,2,1,1,false,true,true,false,true,"fr","x","l",1])"),
       "invalid length 19, expected fewer elements in array"},
      {"not an object", parse_json("null"), "invalid type: null, expected struct RecordingHudSnapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = read(c.input);
    ASSERT_FALSE(s.ok());
    // Only 18446744073709551616 takes this branch. It is 2^64, one more than a u64 holds, and is
    // refused as a float.
    if (c.error.empty())
      EXPECT_NE(s.error().find("expected u64"), std::string::npos) << s.error();
    else
      EXPECT_EQ(s.error(), c.error);
  }
}

// The list reader follows the same rules without a snapshot around it: a missing text is accepted
// as absent, and a repeated id is reported before the missing kind.
TEST(RecordingHudSnapshotJson, ItemsReadOnTheirOwn) {
  auto items = deserialize_recording_items(parse_json(R"([{"id":"a","kind":"k","status":"s","preview":"p","format":"f"}])"));
  ASSERT_TRUE(items.ok()) << items.error();
  EXPECT_EQ(*items, (std::vector<RecordingItem>{{"a", "k", "s", "p", std::nullopt, "f"}}));
  auto repeated = deserialize_recording_items(parse_json(R"([{"id":"a","id":"b"}])"));
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error(), "duplicate field `id`");
}

TEST(RecordingHudOrdering, SupersedesByEpochThenRevision) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t stored_epoch, stored_revision, epoch, revision;
    bool supersedes;
  };
  // The epoch decides first and the revision only breaks a tie, so (6, 0) replaces (5, 9) while
  // (4, 100) doesn't. An equal pair supersedes too. The rows with kMax rule out shortcuts such as
  // comparing sums: (kMax, 0) and (0, kMax) add up to the same number, yet the lower epoch must
  // lose.
  const Case cases[] = {
      {5, 9, 5, 9, true},    {5, 9, 5, 8, false},     {5, 9, 5, 10, true},  {5, 9, 6, 0, true},
      {5, 9, 4, 100, false}, {0, kMax, 1, 0, true},   {kMax, 0, 0, kMax, false},
      {kMax, kMax, kMax, kMax, true},                 {1, kMax, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.stored_epoch << "," << c.stored_revision << ") <- (" << c.epoch
                                    << "," << c.revision << ")");
    // The stored snapshot goes first and the incoming one second; swapping them would reverse
    // every result except that for equal pairs.
    EXPECT_EQ(recording_hud_snapshot_supersedes(shown_snapshot(c.stored_epoch, c.stored_revision), shown_snapshot(c.epoch, c.revision)),
              c.supersedes);
  }
}

// An empty store is a normal state and not an error: the text is the JSON null, and an
// acknowledgement succeeds with false. The pair (0, 0) makes sure that zero numbers don't match a
// snapshot that was never stored.
TEST(RecordingHudState, ReadsNullBeforeTheFirstUpdate) {
  RecordingHudState store;
  auto text = store.latest_json();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "null");
  auto ack = store.acknowledge(0, 0);
  ASSERT_TRUE(ack.ok());
  EXPECT_FALSE(*ack);
}

TEST(RecordingHudState, UpdatesAppliedOrDroppedAgainstStoredFiveNine) {
  struct Case {
    std::uint64_t epoch, revision;
    RecordingHudState::Update outcome;
  };
  const Case cases[] = {
      {5, 9, RecordingHudState::Update::Accepted},
      {5, 8, RecordingHudState::Update::Stale},
      {6, 0, RecordingHudState::Update::Accepted},
      {4, 100, RecordingHudState::Update::Stale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.epoch << "," << c.revision << ")");
    // A fresh store for each case, because an accepted (6, 0) would otherwise become the pair the
    // next case is compared with.
    RecordingHudState store;
    ASSERT_TRUE(store.update(shown_snapshot(5, 9, "stored")).ok());
    auto outcome = store.update(shown_snapshot(c.epoch, c.revision, "incoming"));
    ASSERT_TRUE(outcome.ok());
    // A stale update is still a successful call: the result is ok and its value says the snapshot
    // was dropped.
    EXPECT_EQ(*outcome, c.outcome);
    auto latest = store.latest();
    // Two layers must hold before the double dereference below: the call succeeded, and a snapshot
    // is stored.
    ASSERT_TRUE(latest.ok() && latest->has_value());
    // A repeat of the stored pair is applied again with its new content.
    const bool accepted = c.outcome == RecordingHudState::Update::Accepted;
    EXPECT_EQ((*latest)->theme, accepted ? "incoming" : "stored");
    EXPECT_EQ((*latest)->epoch, accepted ? c.epoch : 5u);
  }
}

// Storing doesn't depend on visibility. A reader gets the idle snapshot itself, not null, and so
// can see the phase that hides the window.
TEST(RecordingHudState, AHiddenSnapshotStaysStoredAndIsRead) {
  RecordingHudState store;
  auto idle = shown_snapshot(1, 1);
  idle.phase = "idle";
  ASSERT_TRUE(store.update(idle).ok());
  auto text = store.latest_json();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, serialize_recording_hud_snapshot(idle));
  EXPECT_NE(text->find(R"("phase":"idle")"), std::string::npos);
}

TEST(RecordingHudState, AcknowledgementCountsOnlyForTheStoredPairThatWantsShowing) {
  struct Case {
    const char* name;
    bool wants_shown;
    std::uint64_t epoch, revision;
    bool counts;
  };
  // The pair must match exactly, unlike the ordering of updates: revision 10 would replace 9 as an
  // update, but as an acknowledgement it refers to something not stored and doesn't count.
  const Case cases[] = {
      {"the stored pair", true, 5, 9, true},
      {"an older revision", true, 5, 8, false},
      {"a newer revision", true, 5, 10, false},
      {"another epoch", true, 6, 9, false},
      {"the stored pair of a hidden snapshot", false, 5, 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHudState store;
    auto s = shown_snapshot(5, 9);
    // The phase stays "recording", so this flag alone decides whether the snapshot wants showing.
    s.hud_visible = c.wants_shown;
    ASSERT_TRUE(store.update(s).ok());
    auto ack = store.acknowledge(c.epoch, c.revision);
    ASSERT_TRUE(ack.ok());
    EXPECT_EQ(*ack, c.counts);
  }
}

TEST(RecordingHudState, ClipboardSessionNeedsRecordingClipboardAndSessionId) {
  struct Case {
    const char* name;
    const char* phase;
    bool clipboard;
    std::optional<std::string> session_id;
    bool runs;
  };
  // Each refused case breaks one of the three conditions and keeps the other two. The phase is
  // matched with its case, so "Recording" doesn't run.
  const Case cases[] = {
      {"running", "recording", true, "s-7", true},
      {"empty session id", "recording", true, "", true},
      {"other phase", "Recording", true, "s-7", false},
      {"clipboard not a source", "recording", false, "s-7", false},
      {"no session id", "recording", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHudState store;
    auto s = shown_snapshot(1, 1);
    s.phase = c.phase;
    s.sources.clipboard = c.clipboard;
    s.session_id = c.session_id;
    ASSERT_TRUE(store.update(s).ok());
    // Stays unset unless the task runs, so the checks below compare both the returned flag and
    // whether the task was really called with the stored id.
    std::optional<std::string> seen;
    EXPECT_EQ(store.with_clipboard_session([&](const std::string& id) { seen = id; }), c.runs);
    EXPECT_EQ(seen, c.runs ? c.session_id : std::nullopt);
  }
  // With nothing stored there is no session to run for, and the task is skipped in the same way.
  RecordingHudState empty;
  EXPECT_FALSE(empty.with_clipboard_session([](const std::string&) {}));
}

TEST(RecordingHudState, ATaskFailingUnderTheLockPoisonsEveryLaterAccess) {
  RecordingHudState store;
  auto s = shown_snapshot(1, 1);
  // Clipboard and session id are both needed here: without them the task wouldn't be called,
  // nothing would throw and the lock would stay usable.
  s.sources.clipboard = true;
  s.session_id = "s";
  ASSERT_TRUE(store.update(s).ok());
  // The exception reaches the caller unchanged, and the store remembers that a task failed while
  // it held the lock.
  EXPECT_THROW(store.with_clipboard_session([](const std::string&) { throw std::runtime_error("collector failed"); }),
               std::runtime_error);

  const std::string poisoned(kRecordingHudPoisonedText);
  // Epoch 2 is newer than the stored 1, so a healthy store would accept this update; the refusal
  // can only come from the poisoned lock.
  auto update = store.update(shown_snapshot(2, 0));
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error(), poisoned);
  // This is the stored pair of a snapshot that wants showing, so it would otherwise count. The
  // poisoned store reports an error, not a plain false.
  auto ack = store.acknowledge(1, 1);
  ASSERT_FALSE(ack.ok());
  EXPECT_EQ(ack.error(), poisoned);
  auto latest = store.latest();
  ASSERT_FALSE(latest.ok());
  EXPECT_EQ(latest.error(), poisoned);
  auto text = store.latest_json();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), poisoned);
  // This call returns a bare bool and has no room for the error text, so a poisoned store looks
  // the same as one without a running session. The stored snapshot itself still meets all three
  // conditions.
  EXPECT_FALSE(store.with_clipboard_session([](const std::string&) {}));
}

}  // namespace
}  // namespace tova
