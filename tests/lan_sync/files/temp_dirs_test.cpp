// LAN temporary directories: where they live, what their owner marker proves, and that removal
// and the launch sweep never touch what they cannot prove to be an abandoned directory of ours.
#include "lan_sync/files/temp_dirs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "support/scoped_env.h"

namespace tova::lan_sync {
namespace {

namespace fs = std::filesystem;
using tova::testing::read_file;
using tova::testing::ScratchDir;
using tova::testing::write_file;


mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whether another open of the marker can take its lock (no live owner).
bool marker_lockable(const fs::path& marker) {
  const int fd = ::open(marker.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return locked;
}

// Renames the handle's directory (and the handle with it), as if it had been made under `name`.
fs::path rename_handle_dir(LanTempDir& dir, const std::string& name) {
  const fs::path renamed = fs::path(dir.path).parent_path() / name;
  fs::rename(dir.path, renamed);
  dir.path = renamed.string();
  return renamed;
}

class LanTempDirTest : public ::testing::Test {
 protected:
  fs::path root() const { return cache_ / "com.pelkaro.desktop" / "lan-tmp"; }

  LanTempDir create(std::string_view kind = kLanTempKindFiles) {
    auto dir = create_lan_temp_dir(kind);
    EXPECT_TRUE(dir) << (dir ? "" : dir.error());
    return dir ? std::move(dir).value() : LanTempDir();
  }

  // What an ended process leaves: its directory with a correct marker nobody holds locked.
  fs::path abandoned(std::string_view kind, char digit) {
    const std::string name = std::string(kLanTempDirPrefix) + std::string(kind) + "-" + std::string(32, digit);
    const fs::path dir = root() / name;
    fs::create_directories(dir);
    write_file(dir / std::string(kLanTempOwnerMarker), lan_temp_marker_text(name));
    return dir;
  }

  ScratchDir scratch_;
  fs::path cache_ = scratch_.path() / "cache";
  ::tova::testing::ScopedEnvVar cache_env_{"XDG_CACHE_HOME", cache_.string()};
};

TEST_F(LanTempDirTest, RootIsThePerUserCacheFolderNeverTheSystemTemporaryOne) {
  ::tova::testing::ScopedEnvVar tmpdir("TMPDIR", (scratch_.path() / "tmpdir").string());
  auto made = lan_temp_root(true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, fs::canonical(root()));
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(root().parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(scratch_.path() / "tmpdir"));

  // A relative XDG_CACHE_HOME is ignored for ~/.cache.
  ::tova::testing::ScopedEnvVar home("HOME", (scratch_.path() / "home").string());
  ::tova::testing::ScopedEnvVar relative("XDG_CACHE_HOME", "relative/cache");
  auto from_home = lan_temp_root(true);
  ASSERT_TRUE(from_home) << from_home.error();
  EXPECT_EQ(*from_home, fs::canonical(scratch_.path() / "home" / ".cache" / "com.pelkaro.desktop" / "lan-tmp"));
}

TEST_F(LanTempDirTest, RootLevelsMustBePrivateDirectoriesWithoutLinks) {
  // Each case starts from valid levels (both 0700) and spoils one; `elsewhere` is a private
  // folder outside the cache that a link may point to.
  struct Case {
    const char* what;
    void (*spoil)(const fs::path& app, const fs::path& lan_tmp, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"lan-tmp open to the group", [](const fs::path&, const fs::path& lan_tmp, const fs::path&) {
         ::chmod(lan_tmp.c_str(), 0750);
       }},
      {"application folder open to others", [](const fs::path& app, const fs::path&, const fs::path&) {
         ::chmod(app.c_str(), 0701);
       }},
      {"lan-tmp a link to a private folder", [](const fs::path&, const fs::path& lan_tmp, const fs::path& elsewhere) {
         fs::remove(lan_tmp);
         fs::create_directory_symlink(elsewhere, lan_tmp);
       }},
      {"application folder a link", [](const fs::path& app, const fs::path&, const fs::path& elsewhere) {
         fs::create_directory(elsewhere / "lan-tmp");
         ::chmod((elsewhere / "lan-tmp").c_str(), 0700);
         fs::remove_all(app);
         fs::create_directory_symlink(elsewhere, app);
       }},
      {"lan-tmp a file", [](const fs::path&, const fs::path& lan_tmp, const fs::path&) {
         fs::remove(lan_tmp);
         write_file(lan_tmp, "x");
       }},
  };
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cache_);
    fs::remove_all(elsewhere);
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    ASSERT_TRUE(lan_temp_root(true));
    c.spoil(root().parent_path(), root(), elsewhere);
    auto made = lan_temp_root(true);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "SYNC_FILE_WRITE_FAILED");
    auto dir = create_lan_temp_dir(kLanTempKindFiles);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), "SYNC_FILE_WRITE_FAILED");
    EXPECT_FALSE(sweep_stale_lan_temp_dirs());
  }
}

TEST_F(LanTempDirTest, CreatedDirectoryCarriesItsLockedMarker) {
  for (std::string_view kind : {kLanTempKindFiles, kLanTempKindDrops}) {
    LanTempDir dir = create(kind);
    const fs::path path(dir.path);
    const std::string name = path.filename().string();
    EXPECT_EQ(path.parent_path(), fs::canonical(root()));
    EXPECT_TRUE(is_lan_temp_dir_name(name)) << name;
    EXPECT_TRUE(name.starts_with("tovaline-lan-v1-" + std::string(kind) + "-")) << name;
    EXPECT_EQ(mode_of(path), 0700u);
    const fs::path marker = path / ".tovaline-lan-owner";
    EXPECT_EQ(mode_of(marker), 0600u);
    const std::string text = read_file(marker);
    EXPECT_EQ(text, "TOVALINE-LAN-TEMPORARY-DIRECTORY\nversion=1\nroot=" + name + "\n");
    EXPECT_EQ(text.size(), 103u);
    EXPECT_FALSE(marker_lockable(marker));
    EXPECT_FALSE(dir.removed);
  }
  EXPECT_FALSE(create_lan_temp_dir("uploads"));
}

TEST_F(LanTempDirTest, DirectoryNamePattern) {
  const std::string hex(32, 'a');
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tovaline-lan-v1-files-" + hex, true},
      {"tovaline-lan-v1-drops-0123456789abcdef0123456789abcdef", true},
      {"tovaline-lan-v1-files-" + std::string(31, 'a') + "A", false},  // upper-case digit
      {"tovaline-lan-v1-files-" + std::string(31, 'a'), false},        // 53 characters
      {"tovaline-lan-v1-files-" + std::string(33, 'a'), false},        // 55 characters
      {"tovaline-lan-v1-other-" + hex, false},
      {"tovaline-lan-v2-files-" + hex, false},
      {"tovaline-lan-v1-files_" + hex, false},
      {"tovaline-lan-v1-files-" + std::string(31, 'a') + "g", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_lan_temp_dir_name(name), expected) << name;
}

TEST_F(LanTempDirTest, RemovalTakesEverythingButNeverFollowsLinks) {
  LanTempDir dir = create();
  const fs::path path(dir.path);
  const fs::path outside = scratch_.path() / "outside";
  fs::create_directories(outside / "deep");
  write_file(outside / "deep" / "keep.txt", "keep");
  write_file(outside / "keep.txt", "keep");

  fs::create_directories(path / "a" / "b" / "c");
  write_file(path / "a" / "b" / "c" / "file", "x");
  write_file(path / "prepared", "y");
  fs::create_directory_symlink(outside, path / "dir-link");
  fs::create_symlink(outside / "keep.txt", path / "a" / "file-link");
  fs::create_symlink(scratch_.path() / "missing", path / "dangling");

  ASSERT_TRUE(remove_lan_temp_dir(dir));
  EXPECT_TRUE(dir.removed);
  EXPECT_EQ(dir.marker.get(), -1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
  EXPECT_EQ(read_file(outside / "deep" / "keep.txt"), "keep");
  // Removing again, or a directory somebody else removed, is success.
  EXPECT_TRUE(remove_lan_temp_dir(dir));
}

TEST_F(LanTempDirTest, RemovalWithoutOwnershipProofRemovesNothing) {
  struct Case {
    const char* what;
    // Spoils the handle or the directory; returns the path whose content must survive.
    fs::path (*spoil)(LanTempDir& dir, const fs::path& scratch);
  };
  const Case cases[] = {
      {"marker edited", [](LanTempDir& dir, const fs::path&) {
         const fs::path marker = fs::path(dir.path) / ".tovaline-lan-owner";
         const std::string name = fs::path(dir.path).filename().string();
         std::string text = lan_temp_marker_text(name);
         text.back() = ' ';
         EXPECT_EQ(::pwrite(dir.marker.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
         return fs::path(dir.path);
       }},
      {"marker replaced by a copy", [](LanTempDir& dir, const fs::path&) {
         const fs::path marker = fs::path(dir.path) / ".tovaline-lan-owner";
         const std::string text = read_file(marker);
         fs::remove(marker);
         write_file(marker, text);
         return fs::path(dir.path);
       }},
      {"marker replaced by a link to it", [](LanTempDir& dir, const fs::path& scratch) {
         const fs::path marker = fs::path(dir.path) / ".tovaline-lan-owner";
         fs::rename(marker, scratch / "moved-marker");
         fs::create_symlink(scratch / "moved-marker", marker);
         return fs::path(dir.path);
       }},
      {"name with an upper-case digit",
       [](LanTempDir& dir, const fs::path&) {
         std::string name = fs::path(dir.path).filename().string();
         name.back() = 'A';
         return rename_handle_dir(dir, name);
       }},
      {"name of 53 characters",
       [](LanTempDir& dir, const fs::path&) {
         std::string name = fs::path(dir.path).filename().string();
         name.pop_back();
         return rename_handle_dir(dir, name);
       }},
      {"name of 55 characters",
       [](LanTempDir& dir, const fs::path&) {
         return rename_handle_dir(dir, fs::path(dir.path).filename().string() + "0");
       }},
      {"its folder opened to the group", [](LanTempDir& dir, const fs::path&) {
         ::chmod(fs::path(dir.path).parent_path().c_str(), 0770);
         return fs::path(dir.path);
       }},
      {"path now a link to a directory", [](LanTempDir& dir, const fs::path& scratch) {
         const fs::path moved = scratch / "moved-dir";
         fs::rename(dir.path, moved);
         fs::create_directory_symlink(moved, dir.path);
         return moved;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LanTempDir dir = create();
    write_file(fs::path(dir.path) / "payload", "data");
    const fs::path survivor = c.spoil(dir, scratch_.path());
    auto removed = remove_lan_temp_dir(dir);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "SYNC_FILE_WRITE_FAILED");
    EXPECT_FALSE(dir.removed);
    EXPECT_EQ(read_file(survivor / "payload"), "data");
    // Nor does dropping the handle.
    const fs::path kept = survivor;
    { LanTempDir dropped = std::move(dir); }
    EXPECT_EQ(read_file(kept / "payload"), "data");
    fs::remove_all(kept);
    fs::remove(scratch_.path() / "moved-marker");
    fs::remove_all(root());
  }
}

TEST_F(LanTempDirTest, HandleWithoutMarkerRemovesOnlyAnEmptyDirectory) {
  LanTempDir dir = create();
  const fs::path path(dir.path);
  dir.marker = UniqueFd();
  EXPECT_FALSE(remove_lan_temp_dir(dir));  // the marker is still in it
  EXPECT_TRUE(fs::exists(path / ".tovaline-lan-owner"));
  fs::remove(path / ".tovaline-lan-owner");
  EXPECT_TRUE(remove_lan_temp_dir(dir));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LanTempDirTest, DroppingTheHandleRemovesTheDirectory) {
  fs::path path;
  {
    LanTempDir dir = create();
    path = dir.path;
    write_file(path / "x", "x");
    LanTempDir moved = std::move(dir);
    EXPECT_TRUE(fs::exists(path));  // the moved-from handle owns nothing
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LanTempDirTest, MarkerChecks) {
  LanTempDir dir = create();
  const std::string name = fs::path(dir.path).filename().string();
  EXPECT_EQ(owner_marker_matches(dir.marker.get(), name).value(), true);
  EXPECT_EQ(owner_marker_matches(dir.marker.get(), "tovaline-lan-v1-files-" + std::string(32, '0')).value(), false);

  const fs::path marker = fs::path(dir.path) / ".tovaline-lan-owner";
  EXPECT_EQ(owner_marker_is_regular(marker).value(), true);
  EXPECT_EQ(owner_marker_is_regular(fs::path(dir.path) / "absent").value(), false);
  fs::create_symlink(marker, fs::path(dir.path) / "link");
  EXPECT_EQ(owner_marker_is_regular(fs::path(dir.path) / "link").value(), false);
  write_file(fs::path(dir.path) / "big", std::string(257, 'x'));
  EXPECT_EQ(owner_marker_is_regular(fs::path(dir.path) / "big").value(), false);

  // The right text followed by more bytes, or a marker grown past 256 bytes, is not ours.
  const std::string extended = lan_temp_marker_text(name) + "x";
  ASSERT_EQ(::pwrite(dir.marker.get(), extended.data(), extended.size(), 0), static_cast<ssize_t>(extended.size()));
  EXPECT_EQ(owner_marker_matches(dir.marker.get(), name).value(), false);
  const std::string large(300, 'x');
  ASSERT_EQ(::pwrite(dir.marker.get(), large.data(), large.size(), 0), static_cast<ssize_t>(large.size()));
  EXPECT_EQ(owner_marker_matches(dir.marker.get(), name).value(), false);
  EXPECT_FALSE(owner_marker_matches(-1, name));
}

TEST_F(LanTempDirTest, SweepRemovesOnlyAbandonedDirectoriesOfOurs) {
  LanTempDir live = create();
  write_file(fs::path(live.path) / "in-use", "x");
  const fs::path stale_files = abandoned(kLanTempKindFiles, '1');
  write_file(stale_files / "left", "x");
  fs::create_directories(stale_files / "nested");
  const fs::path stale_drops = abandoned(kLanTempKindDrops, '2');

  // Lookalikes the sweep must leave alone.
  const fs::path wrong_marker = abandoned(kLanTempKindFiles, '3');
  write_file(wrong_marker / ".tovaline-lan-owner", lan_temp_marker_text("tovaline-lan-v1-files-" + std::string(32, '4')));
  const fs::path no_marker = root() / ("tovaline-lan-v1-files-" + std::string(32, '5'));
  fs::create_directories(no_marker);
  const fs::path marker_link = abandoned(kLanTempKindFiles, '6');
  const std::string link_text = read_file(marker_link / ".tovaline-lan-owner");
  write_file(scratch_.path() / "real-marker", link_text);
  fs::remove(marker_link / ".tovaline-lan-owner");
  fs::create_symlink(scratch_.path() / "real-marker", marker_link / ".tovaline-lan-owner");
  const fs::path other_name = root() / "tovaline-lan-v1-files-UPPER";
  fs::create_directories(other_name);
  const fs::path target_dir = scratch_.path() / "target";
  fs::create_directories(target_dir);
  write_file(target_dir / ".tovaline-lan-owner", lan_temp_marker_text("tovaline-lan-v1-files-" + std::string(32, '7')));
  const fs::path dir_link = root() / ("tovaline-lan-v1-files-" + std::string(32, '7'));
  fs::create_directory_symlink(target_dir, dir_link);

  ASSERT_TRUE(sweep_stale_lan_temp_dirs());
  EXPECT_FALSE(fs::exists(stale_files));
  EXPECT_FALSE(fs::exists(stale_drops));
  EXPECT_TRUE(fs::exists(fs::path(live.path) / "in-use"));
  EXPECT_FALSE(marker_lockable(fs::path(live.path) / ".tovaline-lan-owner"));
  EXPECT_TRUE(fs::exists(wrong_marker / ".tovaline-lan-owner"));
  EXPECT_TRUE(fs::exists(no_marker));
  EXPECT_TRUE(fs::exists(fs::symlink_status(marker_link / ".tovaline-lan-owner")));
  EXPECT_TRUE(fs::exists(other_name));
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir_link)));
  EXPECT_TRUE(fs::exists(target_dir / ".tovaline-lan-owner"));
}

TEST_F(LanTempDirTest, SweepFindsTheDirectoryOfAnEndedProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child makes its directory and ends without removing it, as a crashed process does.
    auto dir = create_lan_temp_dir(kLanTempKindFiles);
    if (!dir) ::_exit(1);
    write_file(fs::path(dir->path) / "staged", "x");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);

  ASSERT_TRUE(sweep_stale_lan_temp_dirs());
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 0);
}

TEST_F(LanTempDirTest, SweepWithoutAFolderHasNothingToDo) {
  EXPECT_TRUE(sweep_stale_lan_temp_dirs());
  EXPECT_FALSE(fs::exists(root()));
}

}  // namespace
}  // namespace tova::lan_sync
