// The model folder: where it is, the link guard, file identities, digest checks, the installation
// record, the runtime library lookup and the memo of the last verified installation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "privacy_model/files.h"
#include "support/scoped_env.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;
namespace pm = privacy_model;

const std::string kFilesRevision = "89abcdef0123456789abcdef0123456789abcdef";

// A model folder in a scratch folder whose three files match the release made for them.
class ModelFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = scratch_.path() / "cache" / "model";
    fs::create_directories(folder_);
    const std::vector<std::string> contents = {"graph bytes", std::string(3 * 1024 * 1024 + 17, 'w'), "{\"v\":1}"};
    release_.revision = kFilesRevision;
    for (std::size_t i = 0; i < pm::kModelFileCount; ++i) {
      const std::string name(pm::kModelFileNames[i]);
      write_file(folder_ / name, contents[i]);
      release_.files.push_back({name, contents[i].size(), sha256_hex_of(contents[i])});
    }
    release_.hub = "https://hub.example.org";
    release_.mirror = "https://mirror.example.org";
    release_.publisher = "Morwenda";
  }

  fs::path file(std::size_t i) const { return folder_ / release_.files[i].name; }

  ScratchDir scratch_;
  fs::path folder_;
  pm::PrivacyModelRelease release_;
};

TEST(PrivacyModelCacheDirTest, FollowsTheCacheVariableOnlyWhenAbsolute) {
  ScratchDir dir;
  pm::PrivacyModelRelease release;
  release.revision = kFilesRevision;
  ScopedEnvVar home("HOME", dir.path().string());
  {
    ScopedEnvVar cache("XDG_CACHE_HOME", "/var/cache/someone");
    auto folder = pm::privacy_model_cache_dir(release);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, fs::path("/var/cache/someone/Tovaline/morwenda-guard") / kFilesRevision);
  }
  for (const char* value : {"relative/cache", "", static_cast<const char*>(nullptr)}) {
    ScopedEnvVar cache("XDG_CACHE_HOME", value ? std::optional<std::string>(value) : std::nullopt);
    auto folder = pm::privacy_model_cache_dir(release);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, dir.path() / ".cache" / "Tovaline" / "morwenda-guard" / kFilesRevision)
        << (value ? value : "unset");
  }
}

TEST_F(ModelFolder, LinkGuardPassesAPlainFolderAndOneThatCannotBeExamined) {
  EXPECT_TRUE(pm::check_model_folder_links(folder_));
  EXPECT_TRUE(pm::check_model_folder_links(folder_ / "missing" / "deeper"));
  // A path through a file cannot be examined beyond it: no link either.
  EXPECT_TRUE(pm::check_model_folder_links(file(0) / "x"));
}

TEST_F(ModelFolder, LinkGuardRefusesRelativePathsAndLinkedNames) {
  EXPECT_EQ(pm::check_model_folder_links("").error(), "storage_unavailable");
  EXPECT_EQ(pm::check_model_folder_links("cache/model").error(), "storage_unavailable");

  // The folder itself as a link is refused whoever owns it, even with every file correct.
  const fs::path linked = scratch_.path() / "linked-model";
  fs::create_directory_symlink(folder_, linked);
  EXPECT_EQ(pm::check_model_folder_links(linked).error(), "storage_unavailable");
  EXPECT_EQ(pm::snapshot_model_files(linked, release_).error(), "storage_unavailable");
  EXPECT_FALSE(pm::is_privacy_model_installed(linked, release_));

  for (const std::string name : {"model_int8.onnx", "model_int8.onnx.part", "model_int8.onnx_data.part",
                                 "tokenizer.json.part", "tokenizer.json", "installation.json", "installation.tmp"}) {
    ScratchDir dir;
    const fs::path target = dir.path() / "target";
    write_file(target, "x");
    fs::remove(folder_ / name);
    fs::create_symlink(target, folder_ / name);
    EXPECT_EQ(pm::check_model_folder_links(folder_).error(), "storage_unavailable") << name;
    fs::remove(folder_ / name);
  }
  // Other names may be anything.
  fs::create_symlink(file(0), folder_ / "notes.txt");
  EXPECT_TRUE(pm::check_model_folder_links(folder_));
}

TEST_F(ModelFolder, LinkedAncestorIsFollowedOnlyWhenRootOwnsTheLink) {
  const fs::path link = scratch_.path() / "moved-cache";
  fs::create_directory_symlink(scratch_.path() / "cache", link);
  if (::geteuid() != 0) {
    EXPECT_EQ(pm::check_model_folder_links(link / "model").error(), "storage_unavailable");
    GTEST_SKIP() << "a link owned by root can be made only by root";
  }
  // Made by root, the link is root's: followed, and the target walked by the same rules.
  EXPECT_TRUE(pm::check_model_folder_links(link / "model"));
  auto snapshot = pm::snapshot_model_files(link / "model", release_);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ((*snapshot)[0].path, link / "model" / "model_int8.onnx");

  // A relative target, and a root link whose target passes through a link of someone else.
  const fs::path relative = scratch_.path() / "relative-cache";
  fs::create_directory_symlink("cache", relative);
  EXPECT_TRUE(pm::check_model_folder_links(relative / "model"));
  const fs::path foreign = scratch_.path() / "foreign";
  fs::create_directory_symlink(scratch_.path() / "cache", foreign);
  ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(pm::check_model_folder_links(foreign / "model").error(), "storage_unavailable");
  const fs::path through = scratch_.path() / "through";
  fs::create_directory_symlink(foreign, through);
  EXPECT_EQ(pm::check_model_folder_links(through / "model").error(), "storage_unavailable");
  // A loop of root's links ends.
  fs::create_directory_symlink(scratch_.path() / "loop-b", scratch_.path() / "loop-a");
  fs::create_directory_symlink(scratch_.path() / "loop-a", scratch_.path() / "loop-b");
  EXPECT_EQ(pm::check_model_folder_links(scratch_.path() / "loop-a" / "model").error(), "storage_unavailable");
}

TEST_F(ModelFolder, SnapshotGivesTheIdentitiesOrTheFirstFault) {
  auto snapshot = pm::snapshot_model_files(folder_, release_);
  ASSERT_TRUE(snapshot) << snapshot.error();
  for (std::size_t i = 0; i < pm::kModelFileCount; ++i) {
    EXPECT_EQ((*snapshot)[i].path, file(i));
    EXPECT_EQ((*snapshot)[i].size, release_.files[i].size);
    struct stat st {};
    ASSERT_EQ(::lstat(file(i).c_str(), &st), 0);
    EXPECT_EQ((*snapshot)[i].inode, st.st_ino);
    EXPECT_EQ((*snapshot)[i].device, static_cast<std::uint64_t>(st.st_dev));
    const auto nanos = [](long n) { return static_cast<std::uint32_t>(n); };
    EXPECT_EQ((*snapshot)[i].modified, (pm::FileTime{st.st_mtim.tv_sec, nanos(st.st_mtim.tv_nsec)}));
    EXPECT_EQ((*snapshot)[i].changed, (pm::FileTime{st.st_ctim.tv_sec, nanos(st.st_ctim.tv_nsec)}));
  }

  ::truncate(file(2).c_str(), static_cast<off_t>(release_.files[2].size - 1));
  EXPECT_EQ(pm::snapshot_model_files(folder_, release_).error(), "privacy_model_not_ready");
  fs::remove(file(2));
  EXPECT_EQ(pm::snapshot_model_files(folder_, release_).error(), "storage_unavailable");
  fs::create_directory(file(2));
  EXPECT_EQ(pm::snapshot_model_files(folder_, release_).error(), "storage_unavailable");
}

TEST_F(ModelFolder, IdentityNoticesASameSizeReplacement) {
  auto before = pm::read_file_identity(file(0));
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(*pm::read_file_identity(file(0)), *before);

  // Same size, same modification time, another inode.
  const fs::path other = folder_ / "other";
  write_file(other, std::string(release_.files[0].size, 'z'));
  const struct timespec times[2] = {{before->modified.seconds, static_cast<long>(before->modified.nanoseconds)},
                                    {before->modified.seconds, static_cast<long>(before->modified.nanoseconds)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  fs::rename(other, file(0));
  auto replaced = pm::read_file_identity(file(0));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size, before->size);
  EXPECT_EQ(replaced->modified, before->modified);
  EXPECT_NE(*replaced, *before);

  // Rewritten in place with the modification time put back: the status-change time tells.
  auto in_place = *replaced;
  // Status-change times come from a coarse clock: wait for it to move past the one recorded.
  const fs::path probe = scratch_.path() / "probe";
  for (int i = 0; i < 5000; ++i) {
    write_file(probe, "p");
    if (pm::read_file_identity(probe).value().changed != in_place.changed) break;
    ::usleep(200);
  }
  write_file(file(0), std::string(release_.files[0].size, 'y'));
  ASSERT_EQ(::utimensat(AT_FDCWD, file(0).c_str(), times, 0), 0);
  auto rewritten = pm::read_file_identity(file(0));
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->inode, in_place.inode);
  EXPECT_NE(*rewritten, in_place);

  // Links are not followed, and only regular files have identities.
  fs::create_symlink(file(1), folder_ / "link");
  EXPECT_EQ(pm::read_file_identity(folder_ / "link").error(), "storage_unavailable");
  EXPECT_EQ(pm::read_file_identity(folder_).error(), "storage_unavailable");
  EXPECT_EQ(pm::read_file_identity(folder_ / "missing").error(), "storage_unavailable");
}

TEST(FileIdentityTest, EqualOnlyWhenEveryFieldIs) {
  pm::FileIdentity base;
  base.path = "/a/b";
  base.size = 1;
  base.modified = {2, 3};
  base.created = pm::FileTime{4, 5};
  base.device = 6;
  base.inode = 7;
  base.changed = {8, 9};
  std::vector<pm::FileIdentity> changed(8, base);
  changed[0].path = "/a/c";
  changed[1].size = 2;
  changed[2].modified.nanoseconds = 4;
  changed[3].created.reset();
  changed[4].device = 1ULL << 40;  // device numbers are compared whole
  changed[5].inode = 8;
  changed[6].changed.seconds = 9;
  changed[7].created->seconds = 5;
  for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_NE(changed[i], base) << i;
  pm::FileIdentity same = base;
  same.path = "/a//b";  // compared component by component
  EXPECT_EQ(same, base);
  pm::FileIdentity a = base, b = base;
  a.created.reset();
  b.created.reset();
  EXPECT_EQ(a, b);
}

TEST_F(ModelFolder, VerifyOneFile) {
  const auto& pin = release_.files[1];
  EXPECT_EQ(pm::verify_model_file(file(1), pin.size, pin.sha256, nullptr).value(), true);
  // Another digest of the same size, a missing file, a size off by one.
  EXPECT_EQ(pm::verify_model_file(file(1), pin.size, release_.files[0].sha256, nullptr).value(), false);
  EXPECT_EQ(pm::verify_model_file(folder_ / "missing", pin.size, pin.sha256, nullptr).value(), false);
  EXPECT_EQ(pm::verify_model_file(file(1), pin.size + 1, pin.sha256, nullptr).value(), false);
  ::truncate(file(2).c_str(), static_cast<off_t>(release_.files[2].size - 1));
  EXPECT_EQ(pm::verify_model_file(file(2), release_.files[2].size, release_.files[2].sha256, nullptr).value(), false);

  EXPECT_EQ(pm::verify_model_file(folder_, 0, pin.sha256, nullptr).error(), "storage_unavailable");
  const fs::path fifo = folder_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(pm::verify_model_file(fifo, 0, pin.sha256, nullptr).error(), "storage_unavailable");
  fs::create_symlink(file(1), folder_ / "link");
  EXPECT_EQ(pm::verify_model_file(folder_ / "link", pin.size, pin.sha256, nullptr).error(), "storage_unavailable");

  pm::CancelFlag cancel{true};
  EXPECT_EQ(pm::verify_model_file(file(1), pin.size, pin.sha256, &cancel).error(), "cancelled");
  // Set between two reads of the 3 MiB file.
  cancel = false;
  int reads = 0;
  auto during = pm::files_internal::verify_model_file_observed(file(1), pin.size, pin.sha256, &cancel, [&] {
    if (++reads == 2) cancel = true;
  });
  EXPECT_EQ(during.error(), "cancelled");
  EXPECT_EQ(reads, 2);
}

TEST_F(ModelFolder, VerifyOneFileNoticesAChangeWhileItIsRead) {
  const auto& pin = release_.files[1];
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"modification time moved, content kept",
       [&] {
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
         ::utimensat(AT_FDCWD, file(1).c_str(), times, 0);
       }},
      {"replaced by a copy of itself",
       [&] {
         fs::copy_file(file(1), folder_ / "copy");
         fs::rename(folder_ / "copy", file(1));
       }},
  };
  for (const auto& c : cases) {
    int reads = 0;
    auto result = pm::files_internal::verify_model_file_observed(file(1), pin.size, pin.sha256, nullptr, [&] {
      if (++reads == 2) c.change();
    });
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_FALSE(*result) << c.what;
    // The file itself is still right.
    EXPECT_TRUE(pm::verify_model_file(file(1), pin.size, pin.sha256, nullptr).value()) << c.what;
  }
}

TEST_F(ModelFolder, VerifyAllFiles) {
  auto verified = pm::verify_model_files(folder_, release_, nullptr);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, pm::snapshot_model_files(folder_, release_).value());

  pm::CancelFlag cancel{true};
  EXPECT_EQ(pm::verify_model_files(folder_, release_, &cancel).error(), "cancelled");

  // The tokenizer changed but kept its size: the digest tells.
  write_file(file(2), std::string(release_.files[2].size, ' '));
  EXPECT_EQ(pm::verify_model_files(folder_, release_, nullptr).error(), "verification_failed");
  fs::remove(file(2));
  EXPECT_EQ(pm::verify_model_files(folder_, release_, nullptr).error(), "storage_unavailable");
  write_file(file(2), "short");
  EXPECT_EQ(pm::verify_model_files(folder_, release_, nullptr).error(), "privacy_model_not_ready");
}

TEST_F(ModelFolder, InstalledOnlyWithTheExactRecordAndFilesOfTheirSizes) {
  EXPECT_FALSE(pm::is_privacy_model_installed(folder_, release_));
  ASSERT_TRUE(pm::write_installation_record(folder_, release_));
  EXPECT_TRUE(pm::is_privacy_model_installed(folder_, release_));
  EXPECT_EQ(read_file(folder_ / "installation.json"), kFilesRevision);
  EXPECT_FALSE(fs::exists(folder_ / "installation.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "installation.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::vector<std::pair<const char*, std::string>> records = {
      {"a line feed after the revision", kFilesRevision + "\n"},
      {"another revision", std::string(40, 'a')},
      {"the revision in quotes", "\"" + kFilesRevision + "\""},
      {"a short record", kFilesRevision.substr(0, 39)},
      {"empty", ""},
      {"1,024 bytes beginning with the revision", kFilesRevision + std::string(1024 - 40, ' ')},
  };
  for (const auto& [what, content] : records) {
    write_file(folder_ / "installation.json", content);
    EXPECT_FALSE(pm::is_privacy_model_installed(folder_, release_)) << what;
  }
  fs::remove(folder_ / "installation.json");
  fs::create_directory(folder_ / "installation.json");
  EXPECT_FALSE(pm::is_privacy_model_installed(folder_, release_));
  fs::remove(folder_ / "installation.json");

  ASSERT_TRUE(pm::write_installation_record(folder_, release_));
  ::truncate(file(1).c_str(), 1);
  EXPECT_FALSE(pm::is_privacy_model_installed(folder_, release_));
}

TEST_F(ModelFolder, RecordWriterReplacesALeftoverTemporaryAndNeverWritesThroughALink) {
  write_file(folder_ / "installation.tmp", "left over from a crash");
  ASSERT_TRUE(pm::write_installation_record(folder_, release_));
  EXPECT_TRUE(pm::is_privacy_model_installed(folder_, release_));

  const fs::path target = scratch_.path() / "elsewhere";
  write_file(target, "keep");
  fs::create_symlink(target, folder_ / "installation.tmp");
  EXPECT_EQ(pm::write_installation_record(folder_, release_).error(), "storage_unavailable");
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_EQ(pm::write_installation_record(scratch_.path() / "missing", release_).error(), "storage_unavailable");
}

TEST(PrivacyRuntimeLibraryTest, TakesTheFirstPlainFileAmongTheCandidates) {
  ScratchDir dir;
  const fs::path exe = dir.path() / "tovaline";
  const std::string name = "libonnxruntime.so.1";
  const std::vector<fs::path> places = {dir.path() / "lib" / name, dir.path() / "resources" / "ocr" / name,
                                        dir.path() / "resources" / "resources" / "ocr" / name, dir.path() / name};
  EXPECT_EQ(pm::locate_privacy_runtime_library(exe).error(), "runtime_missing");
  EXPECT_EQ(pm::locate_privacy_runtime_library(std::nullopt).error(), "runtime_missing");
  EXPECT_EQ(pm::locate_privacy_runtime_library(fs::path("tovaline")).error(), "runtime_missing");

  // Filled from the last place to the first: each new one wins.
  for (std::size_t i = places.size(); i-- > 0;) {
    write_file(places[i], "library");
    EXPECT_EQ(pm::locate_privacy_runtime_library(exe).value(), places[i]) << i;
  }
  // A link in the first place is passed over even though its target exists; so is a folder.
  fs::remove(places[0]);
  fs::create_symlink(places[3], places[0]);
  EXPECT_EQ(pm::locate_privacy_runtime_library(exe).value(), places[1]);
  fs::remove(places[1]);
  fs::create_directories(places[1]);
  EXPECT_EQ(pm::locate_privacy_runtime_library(exe).value(), places[2]);
}

TEST(PrivacyRuntimeLibraryTest, ArchitectureCheckTakesOnlyALoadableSharedObject) {
  ScratchDir dir;
  write_file(dir.path() / "not-a-library", std::string(128, 'x'));
  EXPECT_EQ(pm::check_runtime_library_arch(dir.path() / "not-a-library").error(), "runtime_failed");
  EXPECT_EQ(pm::check_runtime_library_arch(dir.path() / "missing").error(), "runtime_failed");
  const fs::path libc = "/lib/x86_64-linux-gnu/libc.so.6";
  if (!fs::exists(libc)) GTEST_SKIP() << "no shared C library at " << libc;
  EXPECT_TRUE(pm::check_runtime_library_arch(libc));
}

TEST(ExecutableIdentityTest, OnlyAnAbsoluteRegularExecutableFile) {
  ScratchDir dir;
  const fs::path exe = dir.path() / "tovaline";
  EXPECT_EQ(pm::read_executable_identity(exe).error(), "privacy_model_runtime_missing");
  write_file(exe, "#!/bin/sh\n");
  ::chmod(exe.c_str(), 0600);
  EXPECT_EQ(pm::read_executable_identity(exe).error(), "runtime_failed");
  ::chmod(exe.c_str(), 0700);
  auto identity = pm::read_executable_identity(exe);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(*identity, pm::read_file_identity(exe).value());

  fs::create_symlink(exe, dir.path() / "link");
  EXPECT_EQ(pm::read_executable_identity(dir.path() / "link").error(), "runtime_failed");
  EXPECT_EQ(pm::read_executable_identity(dir.path()).error(), "runtime_failed");
  WorkingFolder here(dir.path());
  EXPECT_EQ(pm::read_executable_identity("tovaline").error(), "runtime_failed");
}

TEST_F(ModelFolder, WorkerFilesUnchangedUntilAnyIdentityMoves) {
  const fs::path exe = scratch_.path() / "tovaline";
  write_file(exe, "binary");
  ::chmod(exe.c_str(), 0700);
  const fs::path library = scratch_.path() / "libonnxruntime.so.1";
  write_file(library, "library");
  pm::LaunchSnapshot snapshot;
  snapshot.executable_path = exe;
  snapshot.executable_identity = pm::read_executable_identity(exe).value();
  snapshot.model_file_path = file(0);
  snapshot.model_file_identity = pm::read_file_identity(file(0)).value();
  snapshot.other_identities = {pm::read_file_identity(file(1)).value(), pm::read_file_identity(file(2)).value(),
                               pm::read_file_identity(library).value()};
  snapshot.runtime_library_path = library;
  EXPECT_TRUE(pm::worker_files_unchanged(snapshot));

  pm::MODEL_DOWNLOAD_RUNNING = true;
  EXPECT_FALSE(pm::worker_files_unchanged(snapshot));
  pm::MODEL_DOWNLOAD_RUNNING = false;

  const std::vector<fs::path> touched = {exe, file(0), file(1), file(2), library};
  for (const fs::path& path : touched) {
    const std::string content = read_file(path);
    const fs::path copy = scratch_.path() / "copy";
    write_file(copy, content);
    ::chmod(copy.c_str(), 0700);
    fs::rename(copy, path);
    EXPECT_FALSE(pm::worker_files_unchanged(snapshot)) << path;
    // Taken afresh, the snapshot holds again.
    if (path == exe) snapshot.executable_identity = pm::read_executable_identity(exe).value();
    if (path == file(0)) snapshot.model_file_identity = pm::read_file_identity(file(0)).value();
    for (auto& other : snapshot.other_identities)
      if (other.path == path) other = pm::read_file_identity(path).value();
    EXPECT_TRUE(pm::worker_files_unchanged(snapshot)) << path;
  }
  fs::remove(library);
  EXPECT_FALSE(pm::worker_files_unchanged(snapshot));
}

TEST(VerifiedInstallMemoTest, HoldsWhatWasStoredAndIsPoisonedByAFailedHolder) {
  pm::VerifiedInstallMemo memo;
  pm::VerifiedInstall install;
  install[3].path = "/opt/lib/libonnxruntime.so.1";
  {
    auto lock = memo.lock();
    EXPECT_FALSE(lock.poisoned);
    EXPECT_FALSE(lock.guard->has_value());
    *lock.guard = install;
  }
  {
    auto lock = memo.lock();
    ASSERT_TRUE(lock.guard->has_value());
    EXPECT_EQ(**lock.guard, install);
  }
  try {
    auto lock = memo.lock();
    throw std::runtime_error("failed while holding the memo");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(memo.lock().poisoned);

  // The process's memo is one slot.
  {
    auto lock = pm::lock_verified_install_memo();
    *lock.guard = install;
  }
  {
    auto lock = pm::lock_verified_install_memo();
    EXPECT_FALSE(lock.poisoned);
    ASSERT_TRUE(lock.guard->has_value());
    EXPECT_EQ(**lock.guard, install);
    lock.guard->reset();
  }
}

}  // namespace
}  // namespace tova::testing

namespace tova::testing {
namespace {

TEST(CreateModelFolderTest, MakesPrivateFoldersAndRefusesLinks) {
  ScratchDir dir;
  const fs::path folder = dir.path() / "cache" / "Tovaline" / "morwenda-guard" / kFilesRevision;
  ASSERT_TRUE(pm::create_model_folder(folder));
  for (const fs::path& made : {dir.path() / "cache", folder.parent_path(), folder}) {
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  // Again: an existing folder is fine and keeps its mode.
  ::chmod(folder.c_str(), 0750);
  ASSERT_TRUE(pm::create_model_folder(folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  EXPECT_EQ(pm::create_model_folder("relative/folder").error(), "storage_unavailable");
  // Through a file, and as a link itself: nothing is made at the link's target.
  write_file(dir.path() / "file", "x");
  EXPECT_EQ(pm::create_model_folder(dir.path() / "file" / "model").error(), "storage_unavailable");
  const fs::path target = dir.path() / "target";
  fs::create_directory(target);
  fs::create_directory_symlink(target, dir.path() / "link");
  EXPECT_EQ(pm::create_model_folder(dir.path() / "link").error(), "storage_unavailable");
  const fs::path foreign = dir.path() / "foreign";
  fs::create_directory_symlink(target, foreign);
  if (::geteuid() == 0) ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(pm::create_model_folder(foreign / "model").error(), "storage_unavailable");
  EXPECT_FALSE(fs::exists(target / "model"));
}

}  // namespace
}  // namespace tova::testing
