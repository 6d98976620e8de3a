#include "lan_sync/model/receive_rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tova::lan_sync {
namespace {

SyncScope trim_all_on() {
  SyncScope s;
  for (bool* b : {&s.images, &s.ocr, &s.favorites, &s.annotations, &s.paste, &s.paste_text, &s.paste_images,
                  &s.paste_favorites, &s.files, &s.file_favorites, &s.groups, &s.pins, &s.tags, &s.notes,
                  &s.clipboard_collected, &s.paste_groups, &s.paste_pins, &s.paste_tags, &s.paste_notes,
                  &s.paste_clipboard_collected, &s.file_groups, &s.file_pins, &s.file_tags, &s.file_notes,
                  &s.file_clipboard_collected})
    *b = true;
  return s;
}

SyncOrganization trim_full_organization() {
  SyncOrganization org;
  org.selection_generation = 3;
  org.selection_rule = std::string(64, 'a');
  org.group = GroupChange{SyncGroup{"paste:g", "G", 0, std::nullopt}};
  org.pins = SyncPins{true, false, false};
  org.tags = std::vector<std::string>{"t"};
  org.note = "n";
  return org;
}

// A change carrying every part, whatever its kind holds, so the trim shows what it removes.
SyncChange trim_full_change(SyncRecordKind kind) {
  SyncChange c;
  c.key = "peer:1";
  c.record_kind = kind;
  c.collected = true;
  c.timestamp = 5;
  c.content = SyncContent{};
  c.text = "text";
  c.image = SyncImage{std::string(64, 'b'), "AA=="};
  c.favorite = true;
  c.annotation = AnnotationChange{};
  c.file = SyncFile{"f.txt", 1, std::string(64, 'c')};
  c.organization = trim_full_organization();
  return c;
}

struct TrimmedParts {
  bool content, text, image, favorite, annotation, file, organization;
  bool operator==(const TrimmedParts&) const = default;
};
TrimmedParts trimmed_parts_of(const SyncChange& c) {
  return {c.content.has_value(), c.text.has_value(),       c.image.has_value(),       c.favorite.has_value(),
          c.annotation.has_value(), c.file.has_value(), c.organization.has_value()};
}
std::ostream& operator<<(std::ostream& os, const TrimmedParts& p) {
  return os << "content=" << p.content << " text=" << p.text << " image=" << p.image << " favorite=" << p.favorite
            << " annotation=" << p.annotation << " file=" << p.file << " organization=" << p.organization;
}

TEST(ReceiveRule, NotAllowedRemovesEveryPartAndKeepsTheIdentity) {
  SyncChange c = trim_full_change(SyncRecordKind::PasteText);
  c.created = true;
  EXPECT_FALSE(apply_receive_rule_to_change(trim_all_on(), c, false));
  EXPECT_EQ(trimmed_parts_of(c), (TrimmedParts{false, false, false, false, false, false, false}));
  EXPECT_EQ(c.key, "peer:1");
  EXPECT_EQ(c.record_kind, SyncRecordKind::PasteText);
  EXPECT_TRUE(c.created);
  EXPECT_EQ(c.timestamp, 5);
  EXPECT_TRUE(c.collected);
}

TEST(ReceiveRule, KindSwitchesRemoveTheirParts) {
  struct Row {
    const char* what;
    SyncRecordKind kind;
    std::function<void(SyncScope&)> off;
    TrimmedParts left;
    bool deliverable;
  };
  const auto none = [](SyncScope&) {};
  const std::vector<Row> rows = {
      // Image records keep content, image, favourite, annotation; the file and text are not theirs
      // to trim.
      {"image record, all on", SyncRecordKind::Ocr, none, {true, true, true, true, true, true, true}, true},
      {"image record, images off", SyncRecordKind::Ocr, [](SyncScope& s) { s.images = false; },
       {false, true, false, false, false, true, false}, false},
      {"image record, ocr off", SyncRecordKind::Ocr, [](SyncScope& s) { s.ocr = false; },
       {false, true, true, true, true, true, true}, true},
      {"image record, favourites off", SyncRecordKind::Ocr, [](SyncScope& s) { s.favorites = false; },
       {true, true, true, false, true, true, true}, true},
      {"image record, annotations off", SyncRecordKind::Ocr, [](SyncScope& s) { s.annotations = false; },
       {true, true, true, true, false, true, true}, true},
      {"path, all on", SyncRecordKind::PathFile, none, {true, true, true, true, true, true, true}, true},
      {"path, files off", SyncRecordKind::PathFile, [](SyncScope& s) { s.files = false; },
       {true, true, true, false, true, false, false}, false},
      {"path, file favourites off", SyncRecordKind::PathFile, [](SyncScope& s) { s.file_favorites = false; },
       {true, true, true, false, true, true, true}, true},
      // Paste items never take content or annotation.
      {"paste text, all on", SyncRecordKind::PasteText, none, {false, true, true, true, false, true, true}, true},
      {"paste text, paste favourites off", SyncRecordKind::PasteText,
       [](SyncScope& s) { s.paste_favorites = false; }, {false, true, true, false, false, true, true}, true},
      {"paste text, paste off", SyncRecordKind::PasteText, [](SyncScope& s) { s.paste = false; },
       {false, false, false, false, false, true, false}, false},
      {"paste text, paste text off", SyncRecordKind::PasteText, [](SyncScope& s) { s.paste_text = false; },
       {false, false, false, false, false, true, false}, false},
      {"paste text, paste images off", SyncRecordKind::PasteText, [](SyncScope& s) { s.paste_images = false; },
       {false, true, true, true, false, true, true}, true},
      {"paste image, paste images off", SyncRecordKind::PasteImage, [](SyncScope& s) { s.paste_images = false; },
       {false, false, false, false, false, true, false}, false},
      {"paste image, paste text off", SyncRecordKind::PasteImage, [](SyncScope& s) { s.paste_text = false; },
       {false, true, true, true, false, true, true}, true},
  };
  for (const auto& row : rows) {
    SyncScope scope = trim_all_on();
    row.off(scope);
    SyncChange c = trim_full_change(row.kind);
    EXPECT_EQ(apply_receive_rule_to_change(scope, c, true), row.deliverable) << row.what;
    EXPECT_EQ(trimmed_parts_of(c), row.left) << row.what;
  }
}

TEST(ReceiveRule, OrganisationPartsFollowTheSwitchesOfTheChangesKind) {
  struct Row {
    const char* what;
    SyncRecordKind kind;
    std::function<void(SyncScope&)> off;
    bool group, pins, tags, note;
  };
  const std::vector<Row> rows = {
      {"image groups off", SyncRecordKind::Ocr, [](SyncScope& s) { s.groups = false; }, false, true, true, true},
      {"image pins and notes off", SyncRecordKind::Ocr, [](SyncScope& s) { s.pins = s.notes = false; }, true, false,
       true, false},
      {"paste switches do not touch image records", SyncRecordKind::Ocr,
       [](SyncScope& s) { s.paste_groups = s.paste_tags = false; }, true, true, true, true},
      {"paste tags off", SyncRecordKind::PasteText, [](SyncScope& s) { s.paste_tags = false; }, true, true, false,
       true},
      {"image switches do not touch paste items", SyncRecordKind::PasteImage,
       [](SyncScope& s) { s.groups = s.pins = s.tags = s.notes = false; }, true, true, true, true},
      {"file groups and pins off", SyncRecordKind::PathFile, [](SyncScope& s) { s.file_groups = s.file_pins = false; },
       false, false, true, true},
      {"file notes off", SyncRecordKind::PathFile, [](SyncScope& s) { s.file_notes = false; }, true, true, true, false},
  };
  for (const auto& row : rows) {
    SyncScope scope = trim_all_on();
    row.off(scope);
    SyncChange c = trim_full_change(row.kind);
    c.organization->selected = true;  // keeps the organisation even when everything else goes
    ASSERT_TRUE(apply_receive_rule_to_change(scope, c, true)) << row.what;
    ASSERT_TRUE(c.organization) << row.what;
    EXPECT_EQ(c.organization->group.has_value(), row.group) << row.what;
    EXPECT_EQ(c.organization->pins.has_value(), row.pins) << row.what;
    EXPECT_EQ(c.organization->tags.has_value(), row.tags) << row.what;
    EXPECT_EQ(c.organization->note.has_value(), row.note) << row.what;
    EXPECT_EQ(c.organization->selection_generation, 3u) << row.what;
  }
}

TEST(ReceiveRule, AnOrganisationLeftWithOnlyItsSelectionBookkeepingIsRemoved) {
  SyncScope scope = trim_all_on();
  scope.paste_groups = scope.paste_pins = scope.paste_tags = scope.paste_notes = false;

  SyncChange bookkeeping_only;
  bookkeeping_only.key = "peer:1";
  bookkeeping_only.record_kind = SyncRecordKind::PasteText;
  bookkeeping_only.organization = trim_full_organization();
  EXPECT_FALSE(apply_receive_rule_to_change(scope, bookkeeping_only, true));
  EXPECT_FALSE(bookkeeping_only.organization.has_value());

  // A deselection alone is worth delivering.
  SyncChange deselected = bookkeeping_only;
  deselected.organization = trim_full_organization();
  deselected.organization->selected = false;
  EXPECT_TRUE(apply_receive_rule_to_change(scope, deselected, true));
  ASSERT_TRUE(deselected.organization.has_value());
  EXPECT_EQ(deselected.organization->selected, false);

  // An organisation alone, with a part the scope takes, is deliverable.
  SyncChange tags_only = bookkeeping_only;
  tags_only.organization = SyncOrganization{};
  tags_only.organization->tags = std::vector<std::string>{};
  EXPECT_TRUE(apply_receive_rule_to_change(trim_all_on(), tags_only, true));
}

TEST(ReceiveRule, ACreatedChangeWithoutItsMainPartIsNotDeliverable) {
  struct Row {
    const char* what;
    SyncRecordKind kind;
    std::function<void(SyncChange&)> strip;
    bool deliverable;
  };
  const std::vector<Row> rows = {
      {"image record without image", SyncRecordKind::Ocr, [](SyncChange& c) { c.image.reset(); }, false},
      {"paste image without image", SyncRecordKind::PasteImage, [](SyncChange& c) { c.image.reset(); }, false},
      {"paste text without text", SyncRecordKind::PasteText, [](SyncChange& c) { c.text.reset(); }, false},
      {"path without file", SyncRecordKind::PathFile, [](SyncChange& c) { c.file.reset(); }, false},
      {"paste text keeps its text, loses its image", SyncRecordKind::PasteText, [](SyncChange& c) { c.image.reset(); },
       true},
  };
  for (const auto& row : rows) {
    SyncChange c = trim_full_change(row.kind);
    c.created = true;
    row.strip(c);
    EXPECT_EQ(apply_receive_rule_to_change(trim_all_on(), c, true), row.deliverable) << row.what;
  }
  // Not created: the favourite alone is a change to deliver.
  SyncChange favourite_only;
  favourite_only.key = "peer:1";
  favourite_only.record_kind = SyncRecordKind::PathFile;
  favourite_only.favorite = false;
  EXPECT_TRUE(apply_receive_rule_to_change(trim_all_on(), favourite_only, true));
  SyncChange empty = favourite_only;
  empty.favorite.reset();
  EXPECT_FALSE(apply_receive_rule_to_change(trim_all_on(), empty, true));
}

}  // namespace
}  // namespace tova::lan_sync
