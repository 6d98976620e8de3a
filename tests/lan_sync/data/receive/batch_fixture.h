// A scratch record store and scripted appliers for the tests of the received batch: each applier
// answers from a per-key script and records what it was asked.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/data/receive/apply.h"
#include "lan_sync/session/storage_session.h"
#include "storage/retention.h"
#include "storage/store.h"
#include "lan_sync/data/path_ref_seed.h"
#include "support/scratch.h"

namespace tova::lan_sync::batch_fixture {

// The image table's state in these tests.
struct FakeImageState {
  std::string id;
  int version = 0;
};

// What the scripted image applier does for one call.
struct ImageScript {
  std::optional<std::string> error;
  bool skipped = false;
  bool changed = true;
  bool image_changed = false;
  std::vector<std::string> archived;
  // Files it "writes" before it answers (created under the scratch folder).
  std::vector<std::string> files;
};

// What the scripted paste or path applier answers for one call.
struct ListScript {
  std::optional<std::string> error;
  std::optional<ApplyOutcome> outcome;
};

class ScriptedAppliers {
 public:
  explicit ScriptedAppliers(std::filesystem::path scratch) : scratch_(std::move(scratch)) { bind(); }
  ScriptedAppliers(const ScriptedAppliers&) = delete;
  ScriptedAppliers& operator=(const ScriptedAppliers&) = delete;

  std::map<std::string, ImageScript> image;                // by key; a missing key: changed, created
  std::map<std::string, ListScript> paste;                 // by key; missing: nothing to report
  std::map<std::string, ListScript> path;                  // by key; missing: nothing to report
  std::map<std::string, std::string> refuse;               // validation failures by key
  std::vector<std::string> calls;                          // "image:<local id>", "paste:<key>", "path:<key>"
  std::vector<std::shared_ptr<const void>> bases;          // the base each image call got
  std::vector<std::filesystem::path> written;              // files the image applier made

  // The appliers to apply with; they answer from the scripts above.
  const ReceivedChangeAppliers& appliers() const { return bound_; }

 private:
  void bind() {
    ReceivedChangeAppliers& a = bound_;
    a.validate = [this](const SyncChange& change) -> Status<> {
      if (auto it = refuse.find(change.key); it != refuse.end()) return err(it->second);
      return ok_status();
    };
    a.image_state_id = [](const std::shared_ptr<const void>& state) {
      return static_cast<const FakeImageState*>(state.get())->id;
    };
    a.image = [this](const std::string& local_id, Storage&, const std::shared_ptr<const void>& base,
                     const SyncChange& change, std::vector<std::filesystem::path>& created,
                     const RetentionSettings&) -> Result<ImageRecordApplyAnswer> {
      calls.push_back("image:" + local_id);
      bases.push_back(base);
      ImageScript script;
      if (auto it = image.find(change.key); it != image.end()) script = it->second;
      for (const std::string& name : script.files) {
        const auto file = scratch_ / name;
        std::filesystem::create_directories(file.parent_path());
        tova::testing::write_file(file, "png");
        created.push_back(file);
        written.push_back(file);
      }
      if (script.error) return err(*script.error);
      ImageRecordApplyAnswer answer;
      answer.skipped = script.skipped;
      const int version = base ? static_cast<const FakeImageState*>(base.get())->version + 1 : 1;
      answer.state = std::make_shared<const FakeImageState>(FakeImageState{local_id, version});
      answer.changed = script.changed;
      answer.created = !base;
      answer.image_changed = script.image_changed;
      answer.outcome.archived_ids = script.archived;
      return answer;
    };
    a.paste = [this](SessionKindTables& pastes, Storage&, const SyncChange& change,
                     const RetentionSettings&) -> Result<std::optional<ApplyOutcome>> {
      calls.push_back("paste:" + change.key);
      pastes.record_map[change.key] = std::make_shared<const int>(1);
      return answer(paste, change.key);
    };
    a.path = [this](SyncStorageSession& session, Storage&, const SyncChange& change,
                    const RetentionSettings&) -> Result<std::optional<ApplyOutcome>> {
      calls.push_back("path:" + change.key);
      session.paths.record_map[change.key] = std::make_shared<const int>(1);
      return answer(path, change.key);
    };
  }

  static Result<std::optional<ApplyOutcome>> answer(const std::map<std::string, ListScript>& scripts,
                                                    const std::string& key) {
    const auto it = scripts.find(key);
    if (it == scripts.end()) return std::optional<ApplyOutcome>();
    if (it->second.error) return err(*it->second.error);
    return it->second.outcome;
  }

  std::filesystem::path scratch_;
  ReceivedChangeAppliers bound_;
};

// A record store in a scratch folder and a session opened for it.
class BatchStore : public path_ref_seed::PathRefStore {
 public:
  BatchStore() {
    session.database_path = database_path();
    session.local_peer_id = "me";
  }

  std::filesystem::path database_path() const {
    auto guard = read_storage_state(*state());
    return *(*guard)->database_path();
  }

  // A path reference row (no backup copy).
  void insert_path_reference(const std::string& id, const std::string& original_path,
                             const std::string& unknown_json = "{}") const {
    insert(path_ref_seed::PathRefRow{.id = id, .original_path = original_path, .filename = "f.txt",
                                     .unknown_json = unknown_json});
  }

  SyncStorageSession session;
};

inline SyncChange change_of(std::string key, SyncRecordKind kind, bool created) {
  SyncChange change;
  change.key = std::move(key);
  change.record_kind = kind;
  change.created = created;
  change.timestamp = 1000;
  switch (kind) {
    case SyncRecordKind::Ocr:
    case SyncRecordKind::PasteImage: change.image = SyncImage{std::string(64, 'a'), "cG5n"}; break;
    case SyncRecordKind::PasteText: change.text = "hello"; break;
    case SyncRecordKind::PathFile: change.file = SyncFile{"f.txt", 1, std::string(64, 'b')}; break;
  }
  return change;
}

inline ApplyOutcome outcome_of(std::string local_id, SyncRecordKind kind, bool created, bool content) {
  ApplyOutcome outcome;
  outcome.local_id = std::move(local_id);
  outcome.record_kind = kind;
  outcome.created = created;
  outcome.content_received = content;
  return outcome;
}

}  // namespace tova::lan_sync::batch_fixture
