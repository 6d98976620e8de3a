// A storage session of device "dev" on a scratch store, with the outgoing selection and the
// record loaders bound to the hub: exchanges run through the hub's own transaction and
// bookkeeping, or the selection is called alone to see its lists.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto.h"
#include "lan_sync/local/record_organization.h"
#include "lan_sync/local/record_state.h"
#include "lan_sync/data/selection/outgoing_changes.h"
#include "lan_sync/data/selection/selection_store.h"
#include "lan_sync/hub/exchange_transaction.h"
#include "lan_sync/session/storage_session.h"
#include "lan_sync/session/collecting_parts.h"
#include "support/image_fixtures.h"

namespace tova::lan_sync {

// One exchange of `session` through the hub: the changes it would send (the plain ones, then
// those whose file follows).
inline std::vector<SyncChange> run_exchange(const StorageState& state, SyncStorageSession& session,
                                            const SyncScope& scope) {
  auto guard = write_storage_state(state);
  EXPECT_TRUE(guard);
  auto out = prepare_outgoing_exchange(session, **guard, scope);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  if (!out) return {};
  std::vector<SyncChange> changes = std::move(out->changes);
  for (FileChange& file : out->file_changes) changes.push_back(std::move(file.change));
  return changes;
}

inline std::vector<std::string> keys_of(const std::vector<SyncChange>& changes) {
  std::vector<std::string> keys;
  for (const SyncChange& change : changes) keys.push_back(change.key);
  return keys;
}

class OutgoingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.parts = collecting_parts(collect_selected_outgoing_changes);
    session_.local_peer_id = "dev";
    session_.database_path = store_.data_dir() / kDatabaseFileName;
  }

  static SyncScope base_scope() {
    SyncScope scope;
    scope.images = scope.ocr = true;
    scope.paste = scope.paste_text = scope.paste_images = true;
    scope.files = true;
    return scope;
  }
  static SyncScope marked_scope() {
    SyncScope scope = base_scope();
    scope.selection.marked_only = true;
    scope.selection.favorites = true;
    return scope;
  }

  // One exchange through the hub: the changes it would send.
  std::vector<SyncChange> exchange(const SyncScope& scope) { return run_exchange(*store_.state(), session_, scope); }
  // Makes `scope`'s rule the session's, as the hub does when the rule is replaced (a changed rule
  // empties the mark intents), so marks made afterwards count.
  void commit_rule(const SyncScope& scope) {
    auto guard = write_storage_state(*store_.state());
    ASSERT_TRUE(guard);
    auto done = commit_selection_rule(session_, **guard, scope);
    ASSERT_TRUE(done) << done.error();
  }
  // The selection alone, committed, without the hub's bookkeeping.
  Result<OutgoingChanges, StorageError> collect(const SyncScope& scope) {
    return store_.in_write_transaction([&](db::Connection& conn, Storage& storage) {
      const OutgoingContext context{session_.selection, scope,          session_.local_peer_id,  session_.images,
                                    session_.pastes,    session_.paths, session_.pending_images, storage,
                                    session_storage_parts(session_)};
      return selection::collect_outgoing_changes(context, conn);
    });
  }
  OutgoingChanges collected(const SyncScope& scope) {
    auto r = collect(scope);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? std::move(r).value() : OutgoingChanges{};
  }

  // A 2x2 grey PNG (its shade makes each one different) as a managed asset file with its digest.
  std::int64_t png_file(const std::string& name, std::uint8_t shade = 7) {
    image::fixtures::PngSpec spec;
    spec.width = spec.height = 2;
    spec.rows = {shade, shade, shade, shade};
    const auto bytes = image::fixtures::make_png(spec);
    const std::string text(bytes.begin(), bytes.end());
    return store_.insert_file_asset("assets/" + name + ".png", text, sha256_hex_of(text));
  }
  void new_image_record(const std::string& id, const std::string& unknown_json = "{}") {
    store_.insert_image_record(id, png_file(id), unknown_json);
    store_.touch("ocr", id, true);
  }

  std::int64_t rows_of(const std::string& table) { return store_.count("SELECT COUNT(*) FROM temp." + table); }

  selection_store::SelectionStore store_;
  SyncStorageSession session_;
};

}  // namespace tova::lan_sync
