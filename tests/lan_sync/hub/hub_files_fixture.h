// A room with a host and three members and an in-memory session file table that records what the
// hub asked of it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "lan_sync/codes.h"
#include "lan_sync/hub/change_checks.h"
#include "lan_sync/hub/file_requests.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/scope.h"

namespace tova::lan_sync::hub_files_test {

// Peer ids are 32 characters long and differ from the first character on, which is the part the
// fixture's join puts into a device name.
inline const std::string kHost = "a0000000000000000000000000000000";
inline const std::string kA = "b1111111111111111111111111111111";
inline const std::string kB = "c2222222222222222222222222222222";
inline const std::string kC = "d3333333333333333333333333333333";

// The digest is one digit repeated 64 times, not a hash of any content, so two calls give
// different files when the digit differs. The name is the same for each.
inline SyncFile test_file(std::uint64_t size = 10, char digit = '1') {
  return SyncFile{"report.txt", size, std::string(64, digit)};
}

// Prepared files by digest, named entries ("<name>:<sha256>": holds and finished uploads), and
// running uploads by their entry name with the offset reached.
struct FakeFileTable final : SessionFileTable {
  struct Prepared {
    SyncFile file;
    std::string bytes;
  };
  // Keyed by digest alone, so preparing a second file with the same digest replaces the first.
  std::map<std::string, Prepared> prepared;
  std::set<std::string> entries;
  std::map<std::string, std::pair<SyncFile, std::uint64_t>> running;
  std::vector<std::string> released;
  std::vector<std::string> discarded;
  int prepare_calls = 0;
  int chunk_calls = 0;

  static std::string entry(std::string_view name, std::string_view sha) {
    return std::string(name) + ":" + std::string(sha);
  }
  // A finished upload under `upload_name` (the file is prepared).
  void add_upload(std::string_view upload_name, const SyncFile& file) {
    // The content is made up as file.size bytes of 'x'; whatever bytes a test sent in chunks are
    // not kept.
    prepared[file.sha256] = Prepared{file, std::string(file.size, 'x')};
    entries.insert(entry(upload_name, file.sha256));
  }

  Result<std::string> prepared_file_path(const SyncFile& file) override {
    const auto found = prepared.find(file.sha256);
    // The size has to match as well as the digest. A file prepared with 10 bytes is not ready when
    // asked for with 11.
    if (found == prepared.end() || found->second.file.size != file.size) {
      return err(std::string(kSyncFileNotReady));
    }
    return "/spool/" + file.sha256;
  }
  Status<> hold_prepared_file(std::string_view hold_name, const SyncFile& file) override {
    // A hold needs the file to be prepared first. Holding twice under one name leaves a single
    // entry, because entries is a set.
    if (!prepared_file_path(file).ok()) return err(std::string(kSyncFileNotReady));
    entries.insert(entry(hold_name, file.sha256));
    return ok_status();
  }
  Status<> release_prepared_file(std::string_view hold_name, const SyncFile& file) override {
    // Logged before the erase and whether or not the hold existed, so a test sees each request.
    // The prepared file itself stays.
    released.push_back(entry(hold_name, file.sha256));
    entries.erase(entry(hold_name, file.sha256));
    return ok_status();
  }
  Result<std::uint64_t> prepare_file_upload(std::string_view upload_name, const SyncFile& file) override {
    ++prepare_calls;
    // Indexing creates a missing upload with offset 0, while a known one keeps its offset. After a
    // first chunk of 4 bytes, preparing again returns 4 and the sender can go on from there.
    auto& upload = running[entry(upload_name, file.sha256)];
    upload.first = file;
    return upload.second;
  }
  Result<std::uint64_t> accept_file_chunk(std::string_view upload_name, std::string_view sha256,
                                          std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    ++chunk_calls;
    const auto found = running.find(entry(upload_name, sha256));
    // A chunk must start exactly where the last one ended, so a repeated chunk, a gap and an
    // upload that was not prepared get the same error.
    if (found == running.end() || found->second.second != offset) return err(std::string(kSyncFileInvalidOffset));
    found->second.second += bytes.size();
    // The upload counts as finished when the offset equals the announced size. Its running entry
    // stays, so a later prepare returns the full size.
    if (found->second.second == found->second.first.size) add_upload(upload_name, found->second.first);
    return found->second.second;
  }
  Result<std::vector<std::uint8_t>> read_sync_file_chunk(const SyncFile& file, std::uint64_t offset) override {
    const auto found = prepared.find(file.sha256);
    if (found == prepared.end()) return err(std::string(kSyncFileUnavailable));
    // An offset equal to the size is allowed and yields an empty chunk; only one past the end is
    // an error.
    if (offset > found->second.bytes.size()) return err(std::string(kSyncFileInvalidOffset));
    // A chunk holds at most 524,288 bytes. A file of 600,000 bytes read from offset 524,288 gives
    // the remaining 75,712.
    const std::string_view rest = std::string_view(found->second.bytes).substr(offset, 524'288);
    return std::vector<std::uint8_t>(rest.begin(), rest.end());
  }
  void discard_file_upload(std::string_view upload_name, const SyncFile& file) override {
    discarded.push_back(entry(upload_name, file.sha256));
    // The finished entry and the running state both go, but the prepared file stays readable by
    // its digest.
    entries.erase(entry(upload_name, file.sha256));
    running.erase(entry(upload_name, file.sha256));
  }
  // Takes the joined "<name>:<sha256>" form. An upload still running is not in entries, so the
  // answer for it is false.
  bool holds(std::string_view name_and_sha) override { return entries.contains(std::string(name_and_sha)); }
};

// A selection mark as a sender writes it: selected, the fingerprint of its rule and its generation,
// all three together.
inline SyncOrganization selection_mark(std::uint64_t generation, const SelectionRule& rule = default_selection_rule()) {
  return SyncOrganization{
      .selection_generation = generation, .selection_rule = selection_rule_hash(rule), .selected = true};
}

// Every kind switch on, the default selection rule.
inline SyncScope every_kind_scope() {
  SyncScope scope;
  // The switches are listed by hand, so one that is not in this list keeps its default value.
  for (bool* flag : {&scope.images, &scope.ocr, &scope.favorites, &scope.annotations, &scope.paste,
                     &scope.paste_text, &scope.paste_images, &scope.paste_favorites, &scope.files,
                     &scope.file_favorites, &scope.groups, &scope.pins, &scope.tags, &scope.notes,
                     &scope.paste_groups, &scope.paste_pins, &scope.paste_tags, &scope.paste_notes, &scope.file_groups,
                     &scope.file_pins, &scope.file_tags, &scope.file_notes}) {
    *flag = true;
  }
  return scope;
}

class HubFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(clock_);
    room_ = new_hub_room(kHost, "Host", 5);
    room_.file_table = files_;
    room_.scope = every_kind_scope();
    // Runs once the room's scope is set, and before the members join.
    sync_host_member_scope(room_);
    for (const std::string& peer : {kA, kB, kC}) join(peer);
  }
  void TearDown() override {
    // Takes the test clock out again, so that it does not stay installed for the next test.
    set_clock(nullptr);
  }

  // What a join does to the room: one more join, then the member inserted.
  void join(const std::string& peer) {
    room_.join_count += 1;
    // The name takes the first character of the id, so kA joins as "Device b".
    insert_room_member(room_, peer, "Device " + peer.substr(0, 1));
  }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  // Kept under its concrete type as well as in the room, so tests can read the logs and counters
  // of the very table the room uses.
  std::shared_ptr<FakeFileTable> files_ = std::make_shared<FakeFileTable>();
  HubRoom room_;
};

}  // namespace tova::lan_sync::hub_files_test
