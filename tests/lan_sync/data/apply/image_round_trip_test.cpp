// An image record travelling between two stores the way an exchange moves it: the change the
// builders make of a record on one store is applied on the other, and what the applier keeps as
// the base decides what the receiving side sends back.
#include <gtest/gtest.h>

#include "lan_sync/data/apply/image_apply_fixture.h"
#include "lan_sync/data/apply/images.h"
#include "lan_sync/local/local_ids.h"
#include "lan_sync/local/builders.h"
#include "lan_sync/local/loaders.h"
#include "lan_sync/local/record_state.h"
#include "lan_sync/model/scope.h"
#include "storage/retention.h"

namespace tova::lan_sync {
namespace {

using image_apply_test::content_of;
using image_apply_test::ImageStore;
using image_apply_test::new_image_change;
using image_apply_test::sync_png;

SyncScope image_scope() {
  SyncScope scope;
  scope.images = scope.ocr = scope.favorites = scope.annotations = true;
  return scope;
}

// The record's snapshot as the outgoing side reads it.
ImageRecordState snapshot_of(ImageStore& s, const std::string& id) {
  auto conn = lock_writer_connection(s.storage());
  EXPECT_TRUE(conn);
  auto row = load_sync_ocr_record(**conn, id);
  EXPECT_TRUE(row && *row) << id;
  auto full = load_sync_record_content(**conn, s.storage(), **row, nullptr);
  EXPECT_TRUE(full) << (full ? "" : full.error().display());
  return *full;
}

std::optional<SyncChange> outgoing(ImageStore& s, const std::string& key, const ImageRecordState& snapshot,
                                   const ImageRecordState* previous) {
  auto conn = lock_writer_connection(s.storage());
  EXPECT_TRUE(conn);
  auto built = build_record_sync_change(**conn, "devA", s.storage(), key, snapshot, previous, image_scope());
  EXPECT_TRUE(built) << (built ? "" : built.error().display());
  return built ? *built : std::nullopt;
}

std::shared_ptr<const ImageRecordState> received(ImageStore& s, const std::string& id,
                                                 const std::shared_ptr<const ImageRecordState>& base,
                                                 const SyncChange& change) {
  std::vector<std::filesystem::path> created;
  RetentionSettings retention;
  ImageApplyContext context{id, &s.storage(), base.get(), &change, &created, &retention};
  auto applied = apply_received_image_record(context);
  EXPECT_TRUE(applied) << (applied ? "" : applied.error().display());
  if (!applied || !*applied) return nullptr;
  return (*applied)->state;
}

TEST(ImageRecordRoundTrip, ABuiltChangeAppliedElsewhereArrivesWholeAndLocalEditsGoBackOut) {
  ImageStore a;
  ImageStore b;
  // A record on A (itself received from a third device, so it has every part).
  SyncChange origin = new_image_change("devC:1", sync_png(8, 6, 3));
  origin.content = content_of("hello", {"v1"});
  origin.favorite = true;
  const std::string a_id = lan_image_record_id("devC:1");
  ASSERT_NE(received(a, a_id, nullptr, origin), nullptr);

  const std::string key = "devA:" + a_id;
  const ImageRecordState sent = snapshot_of(a, a_id);
  auto first = outgoing(a, key, sent, nullptr);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->created);

  const std::string b_id = lan_image_record_id(key);
  auto b_base = received(b, b_id, nullptr, *first);
  ASSERT_NE(b_base, nullptr);
  const ImageRecordState on_b = snapshot_of(b, b_id);
  ASSERT_TRUE(on_b.content && sent.content);
  EXPECT_EQ(on_b.content->ocr, sent.content->ocr);
  EXPECT_EQ(on_b.content->image_sha256, sent.content->image_sha256);
  EXPECT_TRUE(on_b.favorite);
  // Nothing to send back for a record exactly as received.
  EXPECT_FALSE(outgoing(b, key, on_b, b_base.get()).has_value());

  // A edits the text; only the content travels and B takes it.
  a.exec("UPDATE ocr_records SET result = 'edited on A', row_version = row_version + 1 WHERE id = ?1", {a_id});
  const ImageRecordState a_edited = snapshot_of(a, a_id);
  auto second = outgoing(a, key, a_edited, &sent);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->image.has_value());
  ASSERT_TRUE(second->content.has_value());
  b_base = received(b, b_id, b_base, *second);
  ASSERT_NE(b_base, nullptr);
  EXPECT_EQ(b.text("SELECT result FROM ocr_records WHERE id = ?1", {b_id}), "edited on A");

  // B edits the text too, then A's next edit arrives: B keeps its text, and its next change
  // carries that text back to A.
  b.exec("UPDATE ocr_records SET result = 'edited on B', row_version = row_version + 1 WHERE id = ?1", {b_id});
  a.exec("UPDATE ocr_records SET result = 'edited again on A', row_version = row_version + 1 WHERE id = ?1", {a_id});
  auto third = outgoing(a, key, snapshot_of(a, a_id), &a_edited);
  ASSERT_TRUE(third.has_value());
  b_base = received(b, b_id, b_base, *third);
  ASSERT_NE(b_base, nullptr);
  EXPECT_EQ(b.text("SELECT result FROM ocr_records WHERE id = ?1", {b_id}), "edited on B");
  auto back = outgoing(b, key, snapshot_of(b, b_id), b_base.get());
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->content.has_value());
  EXPECT_EQ(back->content->result, "edited on B");
}

}  // namespace
}  // namespace tova::lan_sync
