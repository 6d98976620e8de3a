// The outgoing change of a record compared with what was sent last: only what differs, group
// wire keys kept for the session, images read (a WebP sent as PNG) and checked, the content and
// paste checks, and the scope's switches per kind.
#include "lan_sync/local/builders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base64.h"
#include "image_codec/image_codec.h"
#include "lan_sync/data/loader_store.h"
#include "lan_sync/local/loaders.h"
#include "lan_sync/data/transfer_sources.h"
#include "lan_sync/hub/member_transfers.h"
#include "storage/store.h"
#include "support/container_fixtures.h"
#include "support/image_fixtures.h"

namespace tova::lan_sync {
// Named, not anonymous: the test sources are compiled together.
namespace builders_test {

namespace fs = std::filesystem;
using loader_store::Bytes;
using loader_store::LoaderStore;

// The same side and grey give the same bytes again, so tests call this a second time to work out
// an expected hash or base64 text. A different grey stands for a different image.
Bytes grey_png_of(std::uint32_t side, std::uint8_t grey) {
  Bytes rows;
  for (std::uint32_t y = 0; y < side; ++y) {
    rows.push_back(0);
    for (std::uint32_t x = 0; x < side; ++x) rows.push_back(grey);
  }
  return image::fixtures::make_png({.width = side, .height = side, .color_type = 0, .bit_depth = 8, .rows = rows});
}

// The baseline scope with the listed switches on. Tests turn single switches off from here, so a
// part that goes missing can be put down to that switch. A switch not listed keeps its SyncScope
// default.
SyncScope everything() {
  SyncScope s;
  s.images = s.ocr = s.favorites = s.annotations = true;
  s.paste = s.paste_text = s.paste_images = s.paste_favorites = true;
  s.files = s.file_favorites = true;
  s.groups = s.pins = s.tags = s.notes = true;
  s.paste_groups = s.paste_pins = s.paste_tags = s.paste_notes = true;
  s.file_groups = s.file_pins = s.file_tags = s.file_notes = true;
  return s;
}

// The smallest document these tests send as valid: schema 1, an objects array and the four canvas
// numbers. The 4 by 4 canvas matches the 4x4 PNGs it is attached to.
const std::string kAnnotation =
    R"({"schemaVersion":1,"objects":[],"artboardWidth":4,"artboardHeight":4,"sourceLeft":0,"sourceTop":0})";

// The helpers run their work through on_writer, which supplies the connection and the storage.
// Group wire keys sit in a temp table, which SQLite keeps per connection, so a key stored by one
// build can be seen by a later one only on the same connection.
class SyncBuildersTest : public loader_store::LoaderStoreTest {
 protected:
  // Loads the record row first, then its content, handing `previous` on to the content loader. A
  // failure is recorded without stopping the test, and an empty state comes back, so later
  // expectations may fail as a consequence.
  ImageRecordState snapshot(const std::string& id, const ImageRecordState* previous = nullptr) {
    auto r = on_writer([&](db::Connection& c, Storage& s) -> Result<ImageRecordState, StorageError> {
      TOVA_TRY(auto row, load_sync_ocr_record(c, id));
      // A missing row is turned into an error here, so a mistyped id shows up as a failed
      // expectation with the id in its message.
      if (!row) return err(StorageError::invalid_data("no record " + id));
      return load_sync_record_content(c, s, *row, previous);
    });
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : ImageRecordState{};
  }
  SyncPasteItem paste(const std::string& id) {
    auto r = on_writer([&](db::Connection& c, Storage& s) { return load_sync_paste_item(c, s, id); });
    // The result wraps an optional, so both layers are tested. When the load worked but found no
    // item, the expectation fails with an empty message, because error() may be read only on a
    // failed result.
    EXPECT_TRUE(r && *r) << (r ? "" : r.error().display());
    return r && *r ? **r : SyncPasteItem{};
  }
  // Three outcomes have to be told apart: an error, success with an empty optional (nothing to
  // send), and success with a change. A null `previous` means the record was not sent before.
  Result<std::optional<SyncChange>, StorageError> build(const ImageRecordState& current,
                                                        const ImageRecordState* previous,
                                                        const SyncScope& scope = everything(),
                                                        const std::string& label = "dev") {
    // The change key has a fixed "dev:" prefix whatever `label` is. The label is passed
    // separately, so a test can vary it and watch the group wire key alone.
    return on_writer([&](db::Connection& c, Storage& s) {
      return build_record_sync_change(c, label, s, "dev:" + current.id, current, previous, scope);
    });
  }
  // Same three outcomes as build(). The key gets "paste-" before the id, so an image record and a
  // paste item with equal ids do not share a key.
  Result<std::optional<SyncChange>, StorageError> build_paste(const SyncPasteItem& current,
                                                              const SyncPasteItem* previous,
                                                              const SyncScope& scope = everything()) {
    return on_writer([&](db::Connection& c, Storage& s) {
      return build_paste_sync_change(c, "dev", s, "dev:paste-" + current.id, current, previous, scope);
    });
  }
  std::string wire_key_row(const std::string& kind, const std::string& local_id) {
    return on_writer([&](db::Connection& c, Storage&) {
      auto r = c.query_text("SELECT wire_key FROM temp.tovaline_lan_group_keys WHERE kind=?1 AND local_id=?2",
                            {kind, local_id});
      return r ? *r : std::string("<none>");
    });
  }
  // An image record "id" with a 4x4 PNG and content.
  void add_record(const std::string& id, std::uint8_t grey, const std::string& unknown_json = "{}") {
    const auto image = store_.insert_image_file(id + ".png", grey_png_of(4, grey));
    // `unknown_json` is where these tests put the favourite time and the group of a record. The
    // default "{}" therefore means neither favourite nor grouped.
    store_.insert_ocr({.id = id, .image_asset = image, .timestamp_ms = 1234, .result = "words",
                       .unknown_json = unknown_json});
  }

};

// With no previous state, each part goes out, including those that are empty on this record. The
// test separates "sent as empty" from "not sent".
TEST_F(SyncBuildersTest, FirstSendCarriesTheWholeRecord) {
  add_record("r", 10, R"({"favoriteAtMs":3})");
  const ImageRecordState state = snapshot("r");
  auto built = build(state, nullptr);
  ASSERT_TRUE(built) << built.error().display();
  ASSERT_TRUE(*built);
  const SyncChange& change = **built;
  EXPECT_EQ(change.key, "dev:r");
  EXPECT_EQ(change.record_kind, SyncRecordKind::Ocr);
  EXPECT_TRUE(change.created);
  EXPECT_EQ(change.timestamp, 1234);
  ASSERT_TRUE(change.content);
  EXPECT_EQ(change.content->result, "words");
  // The record holds no plain flag: favoriteAtMs 3 in `unknown_json` is what becomes `true` here.
  EXPECT_EQ(change.favorite, true);
  ASSERT_TRUE(change.image);
  EXPECT_EQ(change.image->sha256, loader_store::sha256_hex(grey_png_of(4, 10)));
  EXPECT_EQ(change.image->data, base64::encode(std::span<const std::uint8_t>(grey_png_of(4, 10))));
  ASSERT_TRUE(change.annotation);
  // The record has no annotation, and on a first send that is said with an explicit clear. An
  // empty optional would mean that the annotation is not part of the change.
  EXPECT_TRUE(change.annotation->is_clear());
  ASSERT_TRUE(change.organization);
  ASSERT_TRUE(change.organization->group);
  // The same rule holds for the group, which is present but cleared, and for the note, which is
  // present as empty text.
  EXPECT_TRUE(change.organization->group->is_clear());
  EXPECT_EQ(change.organization->note, "");
  EXPECT_FALSE(change.organization->selected);

  // A bare row has its content read by the builder: the same change.
  auto row = on_writer([&](db::Connection& c, Storage&) { return load_sync_ocr_record(c, "r"); });
  // Both layers must hold before the double dereference below: the query worked, and a row was
  // found.
  ASSERT_TRUE(row && *row);
  auto from_row = build(**row, nullptr);
  ASSERT_TRUE(from_row) << from_row.error().display();
  EXPECT_EQ(*from_row, *built);
}

TEST_F(SyncBuildersTest, NothingNewGivesNoChangeAndOneChangedPartGivesOnlyThatPart) {
  add_record("r", 11);
  const ImageRecordState first = snapshot("r");
  // The second snapshot is taken with `first` as its predecessor and then compared with it, the
  // same order the later steps use.
  auto again = build(snapshot("r", &first), &first);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(*again);

  // Changes the favourite alone and leaves row_version as it was. The difference must still be
  // found, and the other parts must stay out of the change.
  store_.execute("UPDATE ocr_records SET unknown_json = '{\"favoriteAtMs\":9}' WHERE id = 'r'");
  auto favourite = build(snapshot("r", &first), &first);
  ASSERT_TRUE(favourite && *favourite);
  const SyncChange& change = **favourite;
  EXPECT_EQ(change.favorite, true);
  EXPECT_FALSE(change.created);
  EXPECT_FALSE(change.timestamp);
  EXPECT_FALSE(change.content);
  EXPECT_FALSE(change.image);
  EXPECT_FALSE(change.annotation);
  EXPECT_FALSE(change.organization);

  // Here the text and row_version move together, unlike in the favourite update above.
  store_.execute("UPDATE ocr_records SET result = 'new words', row_version = 2 WHERE id = 'r'");
  // The comparison is still with `first`, so the favourite set earlier differs as well. That is
  // why only the content and the image are checked here.
  auto text = build(snapshot("r", &first), &first);
  ASSERT_TRUE(text && *text);
  ASSERT_TRUE((*text)->content);
  EXPECT_EQ((*text)->content->result, "new words");
  EXPECT_FALSE((*text)->image);
}

TEST_F(SyncBuildersTest, SwitchedOffPartsAreNeverSent) {
  add_record("r", 12, R"({"favoriteAtMs":3})");
  SyncScope scope = everything();
  // The images switch governs the whole image record: text and favourites are still switched on,
  // yet nothing is sent. The outcome is an empty optional, not an error.
  scope.images = false;
  auto off = build(snapshot("r"), nullptr, scope);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);

  scope = everything();
  // The reverse case, with images on and the other record parts off. With its four switches off,
  // the organisation is left out entirely instead of being sent as an empty one.
  scope.ocr = scope.favorites = scope.annotations = scope.groups = scope.pins = scope.tags = scope.notes = false;
  auto image_only = build(snapshot("r"), nullptr, scope);
  ASSERT_TRUE(image_only && *image_only);
  EXPECT_TRUE((*image_only)->image);
  EXPECT_FALSE((*image_only)->content);
  EXPECT_FALSE((*image_only)->favorite);
  EXPECT_FALSE((*image_only)->annotation);
  EXPECT_FALSE((*image_only)->organization);
}

TEST_F(SyncBuildersTest, GroupWireKeysLastTheSession) {
  add_record("r", 13, R"({"imageGroup":{"id":"g1","name":"Trip","position":0}})");
  const ImageRecordState first = snapshot("r");
  // The first build makes the wire key from the label and the group id, "dev" and "g1" giving
  // "dev:g1", and stores it under the kind "ocr".
  auto sent = build(first, nullptr);
  ASSERT_TRUE(sent && *sent) << (sent ? "" : sent.error().display());
  ASSERT_TRUE((*sent)->organization && (*sent)->organization->group && (*sent)->organization->group->set);
  EXPECT_EQ((*sent)->organization->group->set->key, "dev:g1");
  EXPECT_EQ(wire_key_row("ocr", "g1"), "dev:g1");

  store_.execute(R"(UPDATE ocr_records SET unknown_json = '{"imageGroup":{"id":"g1","name":"Holiday","position":0}}')");
  // The label differs on purpose. A key made afresh would be "other-label:g1", so getting "dev:g1"
  // shows that the stored key is reused while the new name still goes out.
  auto renamed = build(snapshot("r", &first), &first, everything(), "other-label");
  ASSERT_TRUE(renamed && *renamed) << (renamed ? "" : renamed.error().display());
  const auto& group = (*renamed)->organization->group->set;
  ASSERT_TRUE(group);
  EXPECT_EQ(group->key, "dev:g1");
  EXPECT_EQ(group->name, "Holiday");

  store_.execute(R"(UPDATE ocr_records SET unknown_json = '{}')");
  // The comparison is with `first`, which had group g1, so the missing group counts as a
  // difference and is sent as a clear.
  auto cleared = build(snapshot("r", &first), &first);
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_TRUE((*cleared)->organization->group->is_clear());
}

TEST_F(SyncBuildersTest, PinsTagsAndNotesWhenTheyDiffer) {
  add_record("r", 14);
  const ImageRecordState first = snapshot("r");
  const auto pk = store_.query_i64("SELECT record_pk FROM ocr_records WHERE id = 'r'");
  store_.execute("INSERT INTO ocr_archive_pins (record_pk, position, pinned_at_ms) VALUES (?1, 0, 1)", {pk});
  auto pinned = build(snapshot("r", &first), &first);
  ASSERT_TRUE(pinned && *pinned);
  ASSERT_TRUE((*pinned)->organization);
  // A row in ocr_archive_pins sets the third flag and leaves the other two false. Tags, note and
  // group are equal in both snapshots and so stay absent.
  EXPECT_EQ((*pinned)->organization->pins, (SyncPins{false, false, true}));
  EXPECT_FALSE((*pinned)->organization->tags);
  EXPECT_FALSE((*pinned)->organization->note);
  EXPECT_FALSE((*pinned)->organization->group);

  // The tag is stored with an id, a name and a lower-case form. The name "Work" is what is
  // expected in the change.
  const auto tag = store_.insert_tag("t1", "Work", "work");
  store_.execute("INSERT INTO ocr_record_tags (record_pk, tag_pk) VALUES (?1, ?2)", {pk, tag});
  // Notes are tied to a record by kind and text id, whereas the pins and tags above use the
  // numeric record_pk.
  store_.execute("INSERT INTO record_notes (kind, record_id, content, row_version, updated_at_ms) "
                 "VALUES ('ocr', 'r', 'remember', 1, 1)");
  const ImageRecordState second = snapshot("r", &first);
  auto tagged = build(second, &first);
  ASSERT_TRUE(tagged && *tagged);
  EXPECT_EQ((*tagged)->organization->tags, (std::vector<std::string>{"Work"}));
  EXPECT_EQ((*tagged)->organization->note, "remember");
}

TEST_F(SyncBuildersTest, AnnotationsFollowTheirImage) {
  const auto image = store_.insert_image_file("a.png", grey_png_of(4, 20));
  const auto rendered = store_.insert_image_file("a-r.png", grey_png_of(4, 21));
  store_.insert_ocr({.id = "a", .image_asset = image});
  store_.insert_annotation(image, rendered, kAnnotation);
  const ImageRecordState first = snapshot("a");
  auto sent = build(first, nullptr);
  ASSERT_TRUE(sent && *sent) << (sent ? "" : sent.error().display());
  ASSERT_TRUE((*sent)->annotation && (*sent)->annotation->set);
  // Grey 21 is the rendered picture and grey 20 the source, so this hash proves that the
  // annotation carries the rendered file.
  EXPECT_EQ((*sent)->annotation->set->rendered.sha256, loader_store::sha256_hex(grey_png_of(4, 21)));
  EXPECT_EQ((*sent)->annotation->set->output_width, 4u);

  // A new image brings the annotation again although the annotation itself is unchanged.
  const auto replacement = store_.insert_image_file("b.png", grey_png_of(4, 22));
  // The annotation hangs on its source image, not on the record. Both rows must move to the new
  // file, or the record would no longer lead to its annotation.
  store_.execute("UPDATE annotation_documents SET source_asset_file_pk = ?1", {replacement});
  store_.execute("UPDATE ocr_records SET image_asset_file_pk = ?1 WHERE id = 'a'", {replacement});
  const ImageRecordState second = snapshot("a", &first);
  auto replaced = build(second, &first);
  ASSERT_TRUE(replaced && *replaced) << (replaced ? "" : replaced.error().display());
  EXPECT_TRUE((*replaced)->image);
  ASSERT_TRUE((*replaced)->annotation);
  EXPECT_TRUE((*replaced)->annotation->set);

  store_.execute("DELETE FROM annotation_documents");
  // Compared with `second`, which already has the replacement image, so the image stays out and
  // the removed annotation goes as a clear.
  auto removed = build(snapshot("a", &second), &second);
  ASSERT_TRUE(removed && *removed);
  EXPECT_FALSE((*removed)->image);
  ASSERT_TRUE((*removed)->annotation);
  EXPECT_TRUE((*removed)->annotation->is_clear());
}

TEST_F(SyncBuildersTest, ABadAnnotationDocumentEndsTheBuild) {
  const auto image = store_.insert_image_file("c.png", grey_png_of(4, 23));
  const auto rendered = store_.insert_image_file("c-r.png", grey_png_of(4, 24));
  store_.insert_ocr({.id = "c", .image_asset = image});
  // The document has a wrong schema version and no canvas either. The schema is tested first, so
  // the expected message is the one about format or size.
  store_.insert_annotation(image, rendered, R"({"schemaVersion":2,"objects":[]})");
  // snapshot() expects loading to work, so the refusal has to come from the build. It ends the
  // whole build; the record is not sent without its annotation.
  auto built = build(snapshot("c"), nullptr);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "数据格式错误：同步标注文档格式或大小不受支持");
}

TEST_F(SyncBuildersTest, RecordImagesByFormat) {
  auto guard = read_storage_state(*store_.state());
  ASSERT_TRUE(guard);
  const auto image_of = [&](const std::string& name, const Bytes& bytes) {
    store_.write_data_file("assets/" + name, bytes);
    // No asset row is inserted for these files, so the pk of 1 is just a filler. The bytes are
    // found through the managed path, where the line above wrote them.
    return build_sync_image(**guard, {.asset_file_pk = 1, .managed_path = "assets/" + name, .is_present = true});
  };

  Bytes rgba;
  for (int i = 0; i < 4; ++i) rgba.insert(rgba.end(), {200, 100, 50, 255});
  const Bytes webp = image::fixtures::webp_with_exif(image::fixtures::make_webp_lossless(2, 2, rgba), 2, 2,
                                                     image::fixtures::exif_block(6, false));
  auto converted = image_of("w.webp", webp);
  ASSERT_TRUE(converted) << converted.error().display();
  auto png = base64::decode(converted->data);
  ASSERT_TRUE(png);
  EXPECT_EQ(image::guess_format(*png), image::Format::Png);
  // The hash belongs to the converted PNG that is sent, not to the stored WebP, so a receiver can
  // check it against the decoded data.
  EXPECT_EQ(converted->sha256, loader_store::sha256_hex(*png));
  // The orientation travels with the snapshot.
  EXPECT_EQ(image::read_orientation(*png, image::Format::Png), 6);

  const Bytes gif = image::fixtures::make_gif({.palette = {0, 0, 0, 255, 255, 255}, .indices = {1}});
  auto refused = image_of("g.gif", gif);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "数据格式错误：同步图片仅支持 PNG、JPEG、BMP 和 TIFF");

  Bytes broken = grey_png_of(4, 1);
  // Cutting 20 bytes removes the 12-byte IEND chunk and the 8 bytes before it. The signature at
  // the start is intact, so recognising the format is not enough to accept the file.
  broken.resize(broken.size() - 20);
  auto truncated = image_of("t.png", broken);
  ASSERT_FALSE(truncated);
}

TEST_F(SyncBuildersTest, WebpRecordImagesKeepTheirProfileAndStayStill) {
  namespace fx = image::fixtures;
  auto guard = read_storage_state(*store_.state());
  ASSERT_TRUE(guard);
  const auto image_of = [&](const std::string& name, const Bytes& bytes) {
    store_.write_data_file("assets/" + name, bytes);
    return build_sync_image(**guard, {.asset_file_pk = 1, .managed_path = "assets/" + name, .is_present = true});
  };
  Bytes rgba;
  for (int i = 0; i < 4; ++i) rgba.insert(rgba.end(), {10, 20, 30, 255});
  const Bytes simple = fx::make_webp_lossless(2, 2, rgba);

  constexpr std::uint8_t kIccFlag = 0x20;
  // The extended header announces a profile and the ICCP chunk supplies it. The flagged file
  // further down has the same flag without the chunk.
  const Bytes profiled =
      fx::webp_extended(simple, 2, 2, kIccFlag, fx::riff_chunk("ICCP", fx::minimal_icc_profile()));
  auto converted = image_of("profiled.webp", profiled);
  ASSERT_TRUE(converted) << converted.error().display();
  auto png = base64::decode(converted->data);
  ASSERT_TRUE(png);
  const auto chunks = fx::png_chunk_types(*png);
  // PNG spells its profile chunk "iCCP" and WebP spells it "ICCP", so finding this name shows that
  // the profile was carried into the new container.
  EXPECT_NE(std::find(chunks.begin(), chunks.end(), "iCCP"), chunks.end());

  // An animation is refused with its own message instead of being cut down to a single frame.
  auto animated = image_of("moving.webp", fx::webp_animated(simple, 2, 2));
  ASSERT_FALSE(animated);
  EXPECT_EQ(animated.error().display(), "数据格式错误：动画 WebP 请在「设备传输」中选择原文件发送");

  // A profile flag without its chunk: the colour profile cannot be read.
  auto broken = image_of("flagged.webp", fx::webp_extended(simple, 2, 2, kIccFlag, {}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "数据格式错误：无法读取图片色彩配置");
}

TEST(EncodeSyncVersionsJsonTest, VersionCountSizeAndIds) {
  // Ids run "v0", "v1" and so on, hence unique and not empty, so the count is what decides the 128
  // and 129 cases.
  const auto with_versions = [](std::size_t count) {
    SyncContent content;
    for (std::size_t i = 0; i < count; ++i) content.versions.push_back({.id = "v" + std::to_string(i)});
    return content;
  };
  const std::string too_large = "数据格式错误：同步识别内容超过大小限制";
  const std::string bad_id = "数据格式错误：同步识别版本标识为空或重复";
  SyncContent duplicate = with_versions(2);
  duplicate.versions[1].id = "v0";
  SyncContent empty_id = with_versions(1);
  empty_id.versions[0].id = "";
  SyncContent long_id = with_versions(1);
  // The id limit is tested on both sides: 1,025 characters are refused with the same message as an
  // empty or repeated id, and 1,024 pass.
  long_id.versions[0].id = std::string(1'025, 'i');
  SyncContent max_id = with_versions(1);
  max_id.versions[0].id = std::string(1'024, 'i');
  SyncContent big;
  // The text alone already has 4,194,304 characters, so the JSON written around it takes the total
  // over the limit.
  big.result = std::string(4'194'304, 'x');
  SyncContent fits;
  std::string probe;
  // Serialising an empty content measures that surrounding JSON. Filling the rest with 'x', which
  // needs no escaping, brings the total to exactly 4,194,304 bytes, the largest size accepted.
  serialize_sync_versions(fits, probe);
  fits.result = std::string(4'194'304 - probe.size(), 'x');

  const std::vector<std::pair<SyncContent, std::string>> cases = {
      {with_versions(128), ""}, {with_versions(129), too_large}, {duplicate, bad_id}, {empty_id, bad_id},
      {long_id, bad_id},        {max_id, ""},                    {big, too_large},     {fits, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = encode_sync_versions_json(cases[i].first);
    EXPECT_EQ(r ? std::string() : r.error().display(), cases[i].second) << "case " << i;
  }
}

TEST_F(SyncBuildersTest, PasteChangesByKind) {
  const auto text_asset = store_.insert_asset({.managed_path = "assets/t.txt"});
  store_.insert_paste("t", "text", "hello", text_asset);
  const auto image_asset = store_.insert_image_file("p.png", grey_png_of(2, 5));
  store_.insert_paste("i", "image", std::nullopt, image_asset);

  const SyncPasteItem text = paste("t");
  auto first = build_paste(text, nullptr);
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().display());
  EXPECT_EQ((*first)->record_kind, SyncRecordKind::PasteText);
  EXPECT_TRUE((*first)->created);
  EXPECT_EQ((*first)->text, "hello");
  EXPECT_EQ((*first)->timestamp, 77);
  // A first send states "not a favourite" as false instead of leaving the value empty.
  EXPECT_EQ((*first)->favorite, false);

  auto unchanged = build_paste(paste("t"), &text);
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
  // The new modification time is expected as the timestamp of the change, so 99 goes out together
  // with the edited text.
  store_.execute("UPDATE paste_items SET text_content = 'edited', modified_at_ms = 99 WHERE id = 't'");
  auto edited = build_paste(paste("t"), &text);
  ASSERT_TRUE(edited && *edited);
  EXPECT_EQ((*edited)->text, "edited");
  EXPECT_EQ((*edited)->timestamp, 99);
  EXPECT_FALSE((*edited)->created);

  const SyncPasteItem picture = paste("i");
  auto image = build_paste(picture, nullptr);
  ASSERT_TRUE(image && *image) << (image ? "" : image.error().display());
  EXPECT_EQ((*image)->record_kind, SyncRecordKind::PasteImage);
  ASSERT_TRUE((*image)->image);
  EXPECT_FALSE((*image)->text);

  SyncScope no_text = everything();
  no_text.paste_text = false;
  auto gated = build_paste(text, nullptr, no_text);
  ASSERT_TRUE(gated);
  EXPECT_FALSE(*gated);
  // The images of paste items still go while only the text switch is off.
  auto still = build_paste(picture, nullptr, no_text);
  ASSERT_TRUE(still && *still);
}

TEST_F(SyncBuildersTest, OrganisationSwitchesPerKind) {
  // The state is built by hand with all four parts filled and no previous one. A missing part in
  // the result can then come only from the switches or the kind.
  OrganizationState state;
  state.note = "n";
  state.tags = {"A"};
  state.pinned_history = true;
  state.group = RecordGroupPart{"g", "G", 1, std::nullopt};
  struct Case {
    SyncRecordKind kind;
    std::function<void(SyncScope&)> change;
    bool expect_group, expect_pins, expect_tags, expect_note;
  };
  const std::vector<Case> cases = {
      {SyncRecordKind::Ocr, [](SyncScope&) {}, true, true, true, true},
      {SyncRecordKind::Ocr, [](SyncScope& s) { s.images = false; }, false, false, false, false},
      {SyncRecordKind::Ocr, [](SyncScope& s) { s.pins = s.notes = false; }, true, false, true, false},
      {SyncRecordKind::PasteText, [](SyncScope& s) { s.paste_groups = s.paste_tags = false; }, false, true, false,
       true},
      {SyncRecordKind::PasteImage, [](SyncScope& s) { s.paste_notes = false; }, true, true, true, false},
      {SyncRecordKind::PasteImage, [](SyncScope& s) { s.paste_images = false; }, false, false, false, false},
      {SyncRecordKind::PasteText, [](SyncScope& s) { s.paste = false; }, false, false, false, false},
      {SyncRecordKind::PathFile, [](SyncScope& s) { s.file_pins = false; }, true, false, true, true},
      {SyncRecordKind::PathFile, [](SyncScope& s) { s.files = false; }, false, false, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SyncScope scope = everything();
    cases[i].change(scope);
    auto built = on_writer([&](db::Connection& c, Storage&) {
      return build_sync_organization(c, "dev", cases[i].kind, state, nullptr, scope);
    });
    ASSERT_TRUE(built) << built.error().display();
    // When no part is expected, the optional itself must be empty, as with images off for Ocr. The
    // loop then skips the checks below, which would dereference it.
    const bool any = cases[i].expect_group || cases[i].expect_pins || cases[i].expect_tags || cases[i].expect_note;
    ASSERT_EQ(built->has_value(), any) << "case " << i;
    if (!any) continue;
    EXPECT_EQ((*built)->group.has_value(), cases[i].expect_group) << "case " << i;
    EXPECT_EQ((*built)->pins.has_value(), cases[i].expect_pins) << "case " << i;
    EXPECT_EQ((*built)->tags.has_value(), cases[i].expect_tags) << "case " << i;
    EXPECT_EQ((*built)->note.has_value(), cases[i].expect_note) << "case " << i;
  }
  // Each kind has its own wire keys: paste_text and paste_image share "paste".
  EXPECT_EQ(wire_key_row("ocr", "g"), "dev:g");
  EXPECT_EQ(wire_key_row("paste", "g"), "dev:g");
  // Changes of kind PathFile store their group keys under "path_ref". The local id "g" is the same
  // for each kind, so the three rows show that the kind is part of the lookup.
  EXPECT_EQ(wire_key_row("path_ref", "g"), "dev:g");
}

TEST_F(SyncBuildersTest, TransferChangesCarryTheRecordButNoOrganisation) {
  // The record is given a group on purpose: the organisation missing from the transfer change
  // below is then left out by the builder, not absent from the data.
  add_record("r", 30, R"({"favoriteAtMs":3,"imageGroup":{"id":"g","name":"G","position":0}})");
  const auto text_asset = store_.insert_asset({.managed_path = "assets/t.txt"});
  store_.insert_paste("t", "text", "hi", text_asset);
  const std::string key = "peer:transfer-1";
  auto ocr = on_writer([&](db::Connection& c, Storage& s) { return build_ocr_transfer_change(c, s, "r", key); });
  ASSERT_TRUE(ocr && *ocr) << (ocr ? "" : ocr.error().display());
  // The caller's key is used as it stands. These builders take neither a scope nor a previous
  // state, so the change is marked as created.
  EXPECT_EQ((*ocr)->key, key);
  EXPECT_TRUE((*ocr)->created);
  EXPECT_TRUE((*ocr)->image);
  EXPECT_EQ((*ocr)->favorite, true);
  EXPECT_FALSE((*ocr)->organization);
  auto pasted = on_writer([&](db::Connection& c, Storage& s) { return build_paste_transfer_change(c, s, "t", key); });
  ASSERT_TRUE(pasted && *pasted) << (pasted ? "" : pasted.error().display());
  EXPECT_EQ((*pasted)->text, "hi");
  EXPECT_FALSE((*pasted)->organization);

  store_.insert_ocr({.id = "imageless"});
  // A record without an image and an id that does not exist end alike, in success with an empty
  // optional. Callers must test the optional as well as the result.
  for (const std::string id : {"imageless", "nobody"}) {
    auto missing = on_writer([&](db::Connection& c, Storage& s) { return build_ocr_transfer_change(c, s, id, key); });
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing) << id;
  }
  // Checks only that the three callbacks are set; they are not called here.
  const TransferChangeSources sources = application_transfer_change_sources();
  EXPECT_TRUE(sources.load_group_snapshot);
  EXPECT_TRUE(sources.build_ocr_change);
  EXPECT_TRUE(sources.build_paste_change);
}

}  // namespace builders_test
}  // namespace tova::lan_sync
