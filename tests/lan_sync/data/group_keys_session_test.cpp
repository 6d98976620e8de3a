// Group wire keys through a session's whole tracking life: the builders store a first key in the
// tracking's table, the session keeps it when the tracking is removed, a reused session gets it
// back (whatever label builds next), and a fresh session starts over.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lan_sync/local/builders.h"
#include "lan_sync/data/loader_store.h"
#include "lan_sync/local/loaders.h"
#include "lan_sync/data/tracking/tracking.h"
#include "lan_sync/hub/change_tracking.h"
#include "lan_sync/session/storage_session.h"
#include "storage/store.h"
#include "support/image_fixtures.h"

namespace tova::lan_sync {
// Named, not anonymous: the test sources are compiled together.
namespace group_keys_session_test {

SyncScope groups_only() {
  SyncScope scope;
  scope.images = true;
  scope.groups = true;
  return scope;
}

class GroupKeysAcrossSessionsTest : public loader_store::LoaderStoreTest {
 protected:
  void SetUp() override {
    LoaderStoreTest::SetUp();
    const auto png =
        image::fixtures::make_png({.width = 1, .height = 1, .color_type = 0, .bit_depth = 8, .rows = {0, 1}});
    const auto image = store_.insert_image_file("g.png", png);
    store_.insert_ocr({.id = "member",
                       .image_asset = image,
                       .unknown_json = R"({"imageGroup":{"id":"trip","name":"Trip","position":0}})"});
  }

  // The wire key the builders give the record's group under `label`.
  std::string group_key(const std::string& label) {
    auto built = on_writer([&](db::Connection& c, Storage& s) -> Result<std::optional<SyncChange>, StorageError> {
      TOVA_TRY(auto row, load_sync_ocr_record(c, "member"));
      TOVA_TRY(auto state, load_sync_record_content(c, s, *row, nullptr));
      return build_record_sync_change(c, label, s, label + ":member", state, nullptr, groups_only());
    });
    if (!built) return "error: " + built.error().display();
    if (!*built || !(*built)->organization || !(*built)->organization->group ||
        !(*built)->organization->group->set)
      return "no group";
    return (*built)->organization->group->set->key;
  }

  std::shared_ptr<SyncStorageSession> start_session() {
    auto session = install_session_change_tracking(*store_.state(), "peer-a");
    EXPECT_TRUE(session) << (session ? "" : session.error());
    return session ? *session : nullptr;
  }
  void end_session(SyncStorageSession& session) {
    auto guard = write_storage_state(*store_.state());
    ASSERT_TRUE(guard);
    auto removed = remove_sync_change_tracking(session, **guard);
    ASSERT_TRUE(removed) << removed.error();
  }
};

TEST_F(GroupKeysAcrossSessionsTest, AReusedSessionKeepsItsKeysAndAFreshOneStartsOver) {
  auto session = start_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(group_key("peer-a"), "peer-a:trip");
  // Once stored, the key stands whatever label builds.
  EXPECT_EQ(group_key("someone-else"), "peer-a:trip");

  end_session(*session);
  ASSERT_EQ(session->saved_group_keys.size(), 1u);
  EXPECT_EQ(session->saved_group_keys[0], (SavedGroupKey{"ocr", "trip", "peer-a:trip"}));
  // Without the tracking there is no table to keep a key in.
  EXPECT_TRUE(group_key("peer-a").starts_with("error: "));

  {
    auto guard = read_storage_state(*store_.state());
    ASSERT_TRUE(guard);
    auto reinstalled = reinstall_session_change_tracking(*session, **guard);
    ASSERT_TRUE(reinstalled) << reinstalled.error();
  }
  EXPECT_EQ(group_key("renamed-device"), "peer-a:trip");

  end_session(*session);
  auto fresh = start_session();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(group_key("renamed-device"), "renamed-device:trip");
}

}  // namespace group_keys_session_test
}  // namespace tova::lan_sync
