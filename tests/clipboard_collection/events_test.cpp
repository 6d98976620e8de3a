// What a recording session hears of collected content (begin, complete or cancel), the pending
// input registered for every saved change, the saved event, and the fingerprint list's bound.
#include "clipboard_collection/events.h"

#include <gtest/gtest.h>

#include "commands/managed_state.h"
#include "screenshot_recording/hud_state.h"
#include "saving_fixture.h"
#include "support/image_fixtures.h"
#include "support/scratch.h"

namespace tova {
namespace {

class CollectionEventsTest : public testing::SavingTest {
 protected:
  void SetUp() override {
    SavingTest::SetUp();
    clear_pending_recording_inputs();
    states_.manage(hud_);
  }
  void record_clipboard(bool on, std::string phase = "recording") {
    RecordingHudSnapshot snapshot;
    snapshot.epoch = 1;
    snapshot.revision = ++revision_;
    snapshot.phase = std::move(phase);
    snapshot.session_id = "session-7";
    snapshot.sources.clipboard = on;
    ASSERT_TRUE(hud_->update(std::move(snapshot)));
  }
  std::vector<json::Value> inputs() {
    std::vector<json::Value> out;
    for (const auto& [name, payload] : events_seen())
      if (name == "content-recording-input") out.push_back(payload);
    return out;
  }
  // One collected change run as the worker runs it; the saved event when the save created records.
  std::optional<CollectionSavedEvent> collect(CollectedContent content, std::uint64_t change) {
    auto begin = begin_collection_recording_input(states_);
    auto outcome = save_collected_content(store_.storage(), content, std::nullopt);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().debug());
    if (!outcome) return std::nullopt;
    if (const auto* saved = std::get_if<CollectionSaved>(&*outcome)) saved_records_ = saved->records;
    auto done = complete_collection_recording_input(begin, *outcome, store_.storage(), "key", change);
    finish_content_recording_input(begin, done.completion);
    return done.saved_event;
  }

  StateRegistry states_;
  std::shared_ptr<RecordingHudState> hud_ = std::make_shared<RecordingHudState>();
  std::uint64_t revision_ = 0;
  CollectedRecords saved_records_;  // of the last save
};

TEST_F(CollectionEventsTest, NoSessionThatRecordsTheClipboardHearsNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"no snapshot", [] {}},
      {"clipboard source off", [this] { record_clipboard(false); }},
      {"paused", [this] { record_clipboard(true, "paused"); }},
  };
  std::uint64_t change = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ASSERT_TRUE(collect(CollectedText{"quiet " + std::to_string(change)}, change));
    ++change;
  }
  EXPECT_TRUE(inputs().empty());
}

TEST_F(CollectionEventsTest, ASavedTextCompletesAndADuplicateCancels) {
  record_clipboard(true);
  auto saved = collect(CollectedText{"recorded words"}, 10);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->kind, "paste");
  EXPECT_EQ(saved->count, 1u);
  ASSERT_EQ(saved_records_.ids.size(), 1u);
  const std::string item = saved_records_.ids[0];
  auto heard = inputs();
  ASSERT_EQ(heard.size(), 2u);
  const std::string id = heard[0].get("id")->as_string();
  // Every key, in order: the records are named only once the save is complete.
  EXPECT_EQ(json::to_compact(heard[0]), R"({"sessionId":"session-7","id":")" + id +
                                            R"(","action":"begin","text":null,"format":"text","recordKind":null,)"
                                            R"("recordIds":[]})");
  EXPECT_EQ(json::to_compact(heard[1]), R"({"sessionId":"session-7","id":")" + id +
                                            R"(","action":"complete","text":"recorded words","format":"text",)"
                                            R"("recordKind":"paste","recordIds":[")" + item + R"("]})");

  // The same text again: nothing new, so the session hears a cancel; the change is still registered.
  auto duplicate = collect(CollectedText{"recorded words"}, 11);
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(duplicate->count, 0u);
  heard = inputs();
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_EQ(heard[3].get("action")->as_string(), "cancel");
  EXPECT_TRUE(heard[3].get("text")->is_null());
  // The duplicate names no records, though it found the earlier item: the session has it already.
  EXPECT_EQ(saved_records_.ids, std::vector<std::string>{item});
  EXPECT_TRUE(heard[3].get("recordKind")->is_null());
  EXPECT_EQ(json::to_compact(*heard[3].get("recordIds")), "[]");
  EXPECT_TRUE(find_pending_recording_input("key", 11).has_value());
  EXPECT_TRUE(find_pending_recording_input("key", 10).has_value());
}

TEST_F(CollectionEventsTest, CollectedFilesCompleteWithTheirPathsOnePerLine) {
  testing::ScratchDir outside;
  testing::write_file(outside.path() / "a.txt", "a");
  testing::write_file(outside.path() / "b.txt", "b");
  record_clipboard(true);
  auto saved = collect(CollectedFiles{{(outside.path() / "a.txt").string(), (outside.path() / "b.txt").string()}}, 20);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->kind, "path_ref");
  auto heard = inputs();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].get("format")->as_string(), "path");
  const std::string text = heard[1].get("text")->as_string();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // Both references, in the order of the paths the text lists.
  ASSERT_EQ(saved_records_.ids.size(), 2u);
  EXPECT_EQ(text, saved_records_.paths[0] + "\n" + saved_records_.paths[1]);
  EXPECT_EQ(heard[1].get("recordKind")->as_string(), "path_ref");
  EXPECT_EQ(json::to_compact(*heard[1].get("recordIds")),
            R"([")" + saved_records_.ids[0] + R"(",")" + saved_records_.ids[1] + R"("])");
  EXPECT_TRUE(heard[0].get("recordKind")->is_null());
}

TEST_F(CollectionEventsTest, SavedEventsNumberThemselvesAndNameTheWorkspace) {
  auto first = collect(CollectedText{"one"}, 30);
  auto second = collect(CollectedText{"two"}, 31);
  ASSERT_TRUE(first && second);
  auto sequence = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  EXPECT_EQ(sequence(second->event_id), sequence(first->event_id) + 1);
  EXPECT_EQ(first->event_id.rfind("clipboard-" + std::to_string(::getpid()) + "-", 0), 0u);

  notify_record_saved("ocr");
  emit_clipboard_collection_saved(*first);
  notify_record_saved("unknown");
  std::vector<std::string> names;
  for (const auto& [name, payload] : events_seen())
    if (name == "workspace-content-added" || name == "clipboard-collection-saved")
      names.push_back(name + (payload.get("workspace") ? ":" + payload.get("workspace")->as_string() : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"workspace-content-added:image", "clipboard-collection-saved"}));
}

// The saved event names the records that hold what was saved, so the window can recognise a
// collected image without searching the store; every key is written, in order.
TEST_F(CollectionEventsTest, SavedEventsNameTheirRecords) {
  testing::ScratchDir outside;
  testing::write_file(outside.path() / "a.txt", "a");
  const auto png = image::fixtures::make_png({.width = 3, .height = 2, .color_type = 2,
                                              .rows = image::fixtures::Bytes(2 * 3 * 3, 0x40)});
  struct Case {
    const char* name;
    CollectedContent content;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"image", CollectedImage{png}, "ocr"},
      {"text", CollectedText{"named words"}, "paste"},
      {"files", CollectedFiles{{(outside.path() / "a.txt").string()}}, "path_ref"},
  };
  std::uint64_t change = 40;
  std::vector<std::string> image_ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = collect(c.content, ++change);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved_records_.ids.size(), 1u);
    EXPECT_EQ(saved->record_ids, saved_records_.ids);
    if (std::string_view(c.kind) == "ocr") image_ids = saved->record_ids;
    EXPECT_EQ(json::to_compact(json::encode(*saved)),
              R"({"eventId":")" + saved->event_id + R"(","savedAt":)" + std::to_string(saved->saved_at) +
                  R"(,"kind":")" + c.kind + R"(","count":1,"recordIds":[")" + saved_records_.ids[0] + R"("]})");
  }
  // An image copied again is no new record: its event counts none and still names the record.
  auto again = collect(CollectedImage{png}, ++change);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->count, 0u);
  EXPECT_EQ(again->record_ids, image_ids);

  // A payload written before the ids were sent still reads, with none.
  auto older = json::decode<CollectionSavedEvent>(
      *json::parse(R"({"eventId":"clipboard-1-2-3","savedAt":5,"kind":"ocr","count":1})"));
  ASSERT_TRUE(older);
  EXPECT_TRUE(older->record_ids.empty());
}

TEST(CollectedFingerprints, KeepTheNewestSixtyFour) {
  CollectedFingerprints list;
  remember_collected_text_fingerprint(list, std::nullopt, MonoInstant(1));
  EXPECT_TRUE(list.empty());
  for (int i = 0; i < 65; ++i) remember_collected_text_fingerprint(list, std::to_string(i), MonoInstant(i));
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list.front().first, "1");
  EXPECT_EQ(list.back().first, "64");
}

}  // namespace
}  // namespace tova
