// Path references whose files are real: a scratch home, rows seeded by SQL into its store before a
// `tovaline bridge` starts, and the bridge's answers read back one request at a time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "support/scratch.h"

namespace tova::testing {

// One row for add_ref(). byte_size is stored as given, not measured from the file, so a test that
// needs the two to agree sets it itself.
struct RefSeed {
  std::string id;
  std::filesystem::path original_path;
  std::int64_t byte_size = 0;
  // Names the pk of an AssetSeed; left empty, the column is NULL.
  std::optional<std::int64_t> backup_asset_file_pk;
  std::optional<std::string> backup_path;  // the legacy column
  std::string unknown_json = "{}";
};

// One asset_files row for add_asset(); each optional left empty is written as NULL.
struct AssetSeed {
  std::int64_t pk = 0;
  std::optional<std::string> managed_path;
  std::optional<std::string> external_path;
  std::optional<std::int64_t> byte_size;
  std::optional<std::int64_t> modified_at_ms;
  std::optional<std::string> sha256;
};

// Doubles each single quote so that it stays inside the literal: it's becomes 'it''s'.
inline std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}
template <typename T>
std::string sql_opt(const std::optional<T>& v) {
  if (!v) return "NULL";
  // The branch must be chosen at compile time, because std::to_string has no overload for
  // std::string.
  if constexpr (std::is_same_v<T, std::string>)
    return sql_text(*v);
  else
    return std::to_string(*v);
}

class PathFileBridgeTest : public AppHomeTest {
 protected:
  void TearDown() override {
    // A test that never called start() has no bridge to finish.
    if (bridge_) EXPECT_EQ(bridge_->finish(), 0);
  }

  // The user's files, outside the data folder.
  std::filesystem::path files() const { return dir_.path() / "files"; }
  std::filesystem::path put(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, bytes);
    return path;
  }

  void add_asset(const AssetSeed& a) {
    // All asset files share the parent row with asset_pk 1, so it is inserted once, ahead of the
    // first of them.
    if (!asset_parent_) {
      sql_ += "INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'file', 1);";
      asset_parent_ = true;
    }
    sql_ += fmt::format(
        "INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, external_path, role, byte_size, "
        "modified_at_ms, sha256) VALUES ({}, 1, {}, {}, 'path_reference_backup', {}, {}, {});",
        a.pk, sql_opt(a.managed_path), sql_opt(a.external_path), sql_opt(a.byte_size), sql_opt(a.modified_at_ms),
        sql_opt(a.sha256));
  }
  // Statements run in the order they were added, so add an asset before the reference that names
  // its pk.
  void add_ref(const RefSeed& r) {
    sql_ += fmt::format(
        "INSERT INTO path_references(id, original_path, backup_asset_file_pk, backup_path, filename, byte_size, "
        "created_at_ms, unknown_json) VALUES ({}, {}, {}, {}, {}, {}, 1000, {});",
        sql_text(r.id), sql_text(r.original_path.string()), sql_opt(r.backup_asset_file_pk),
        sql_opt(r.backup_path), sql_text(r.original_path.filename().string()), r.byte_size,
        sql_text(r.unknown_json));
  }

  // Seeds what was added and starts the bridge over the scratch home.
  void start() {
    // The SQL collected so far goes in before the bridge exists; rows added after this call are
    // not seeded.
    if (!sql_.empty()) seed(sql_);
    bridge_ = std::make_unique<BridgeSession>(env(), std::vector<std::string>{"bridge"});
  }

  // The reply object of one request: {"id", "ok"} or {"id", "error"}.
  json::Value request(const std::string& cmd, const json::Value& args) {
    // Ids count up from 1, so each request in a test has its own and its reply can be told apart.
    const int id = ++last_id_;
    bridge_->write(json::Value(json::Object{{"id", json::Value(id)}, {"cmd", json::Value(cmd)}, {"args", args}}));
    return bridge_->reply(id);
  }
  json::Value request_id(const std::string& cmd, const std::string& id) {
    return request(cmd, json::Value(json::Object{{"id", json::Value(id)}}));
  }

  static std::int64_t mtime_ms(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Nanoseconds are cut, not rounded, to whole milliseconds: 12 s and 345678901 ns give 12345.
    // If stat fails, the zeroed struct yields 0 and the test goes on, marked as failed.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  }

  std::unique_ptr<BridgeSession> bridge_;

 private:
  std::string sql_;
  bool asset_parent_ = false;
  int last_id_ = 0;
};

}  // namespace tova::testing
