// The path check on its own: grants hold real paths, a stored path matches as given or resolved,
// and the caller reads the descriptor that was checked, not whatever the path names later.
#include <fcntl.h>
#include <unistd.h>

#include "image_assets/path_grants.h"
#include "image_assets/read_fixture.h"

namespace tova::testing {
namespace {

class PathGrantsTest : public ImageCommandTest {};

TEST_F(PathGrantsTest, GrantsHoldRealPaths) {
  const fs::path target = put(outside() / "picked.png", "p");
  fs::create_symlink(target, outside() / "alias.png");
  PathGrants grants;
  EXPECT_FALSE(grants.add(outside() / "missing.png"));
  ASSERT_TRUE(grants.add(outside() / "alias.png"));
  const fs::path real = fs::canonical(target);
  EXPECT_TRUE(grants.contains(real));
  EXPECT_FALSE(grants.contains(outside() / "alias.png"));
  // The process-wide set is another instance: nothing granted there yet.
  EXPECT_FALSE(PathGrants::instance().contains(real));
}

TEST_F(PathGrantsTest, StoredPathsMatchAsGivenOrResolved) {
  const fs::path target = put(outside() / "target.png", "t");
  fs::create_symlink(target, outside() / "as-stored.png");
  fs::create_symlink(outside() / "as-stored.png", outside() / "other-link.png");
  exec(fmt::format("INSERT INTO path_references (id, original_path, filename, byte_size, created_at_ms) "
                   "VALUES ('r1', '{}', 'as-stored.png', 1, 1)",
                   (outside() / "as-stored.png").string()));
  auto state = shared_state();
  // The stored text names a link: the path as given matches it.
  EXPECT_TRUE(open_allowed_file(state.get(), outside() / "as-stored.png").ok());
  // Another link to the same file matches neither by name nor by its real path.
  auto other = open_allowed_file(state.get(), outside() / "other-link.png");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().kind, PathAccessError::Kind::Outside);
  // A stored real path admits every link to it.
  exec(fmt::format("UPDATE path_references SET original_path = '{}'", fs::canonical(target).string()));
  EXPECT_TRUE(open_allowed_file(state.get(), outside() / "other-link.png").ok());
}

// A reference received from a paired device grants nothing by its original path: an edit or a
// folder move can leave it naming any file.
TEST_F(PathGrantsTest, ReceivedReferencesGrantNoOriginalPath) {
  const fs::path target = put(outside() / "received.txt", "r");
  auto state = shared_state();
  const std::string received_id = "lan-file-" + std::string(64, 'c');
  const std::pair<const char*, const char*> rows[] = {{received_id.c_str(), "{}"}, {"r2", R"({"lanTransferReceived":true})"}};
  for (const auto& [id, unknown] : rows) {
    exec("DELETE FROM path_references");
    exec(fmt::format("INSERT INTO path_references (id, original_path, filename, byte_size, created_at_ms, "
                     "unknown_json) VALUES ('{}', '{}', 'a', 1, 1, '{}')",
                     id, target.string(), unknown));
    auto refused = open_allowed_file(state.get(), target);
    ASSERT_FALSE(refused.ok()) << id;
    EXPECT_EQ(refused.error().kind, PathAccessError::Kind::Outside);
  }
  exec("UPDATE path_references SET unknown_json = '{}'");
  EXPECT_TRUE(open_allowed_file(state.get(), target).ok());
}

TEST_F(PathGrantsTest, TheCheckedDescriptorIsTheOneRead) {
  const fs::path inside = put("assets/checked.png", "checked");
  const fs::path secret = put(outside() / "secret.png", "secret");
  auto state = shared_state();
  auto file = open_allowed_file(state.get(), inside);
  ASSERT_TRUE(file.ok());
  // The path is swapped for a link out of the data folder after the check.
  fs::remove(inside);
  fs::create_symlink(secret, inside);
  auto bytes = read_open_file(file->fd(), 1024);
  ASSERT_TRUE(bytes.ok());
  ASSERT_TRUE(bytes->has_value());
  EXPECT_EQ(std::string((*bytes)->begin(), (*bytes)->end()), "checked");
  // A new check of the swapped path refuses it.
  EXPECT_EQ(open_allowed_file(state.get(), inside).error().kind, PathAccessError::Kind::Outside);
}

TEST_F(PathGrantsTest, KindsOfRefusal) {
  fs::create_directories(outside());
  ASSERT_EQ(::mkfifo((data_dir() / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((outside() / "pipe").c_str(), 0600), 0);
  auto state = shared_state();
  struct Case {
    fs::path path;
    PathAccessError::Kind kind;
    bool is_directory = false;
  } cases[] = {
      {data_dir() / "nothing", PathAccessError::Kind::NotFound},
      {data_dir(), PathAccessError::Kind::NotRegular, true},
      {data_dir() / "pipe", PathAccessError::Kind::NotRegular},  // opened without waiting for a writer
      {outside() / "pipe", PathAccessError::Kind::Outside},
      {outside(), PathAccessError::Kind::Outside},
      {"assets/x.png", PathAccessError::Kind::Relative},  // never looked up in the working directory
  };
  for (const auto& c : cases) {
    auto r = open_allowed_file(state.get(), c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
    EXPECT_EQ(r.error().is_directory, c.is_directory) << c.path;
  }
}

}  // namespace
}  // namespace tova::testing
