// Reservations of path-reference files made by A, whose last exchange came after every join.
#pragma once

#include "../hub_files_fixture.h"
#include "lan_sync/hub/auto_files/ready.h"
#include "lan_sync/hub/auto_files/reserve.h"

namespace tova::lan_sync::hub_files_test {

// The announcement of a file record of `owner`: created, timestamped, without its file.
inline SyncChange path_announcement(const std::string& owner, const std::string& rest = "doc") {
  SyncChange change;
  change.key = owner + ":path-" + rest;
  change.record_kind = SyncRecordKind::PathFile;
  change.created = true;
  change.timestamp = 1'700'000'000'000;
  return change;
}

inline SyncChange with_file(SyncChange change, const SyncFile& file = test_file()) {
  change.file = file;
  return change;
}

class AutoFileTest : public HubFilesTest {
 protected:
  void SetUp() override {
    HubFilesTest::SetUp();
    room_.members.at(kA).epoch = room_.join_count;
  }
  Result<Response> reserve(const std::string& sender, std::vector<SyncChange> changes) {
    return reserve_auto_file_changes(room_, sender, std::move(changes));
  }
  std::string error_of(const Result<Response>& result) { return result.ok() ? "ok" : result.error(); }
};

}  // namespace tova::lan_sync::hub_files_test
