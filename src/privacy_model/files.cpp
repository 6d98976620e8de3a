/*
 * Reaches the model folder by walking from the root one descriptor at a time, refusing links, and
 * then examines, hashes and marks its files relative to the descriptor the walk ends with. The
 * record must come last: write_installation_record does not look at the model files, so
 * verify_model_files has to pass first, and is_privacy_model_installed later relies on that record
 * and the file sizes alone. Identities taken by statx carry a verification further, since
 * worker_files_unchanged takes them again and compares instead of hashing. MODEL_DOWNLOAD_RUNNING
 * and the process's one memo are the shared state.
 */
#include "privacy_model/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "core/crypto.h"
#include "core/fs_util.h"
#include "core/user_folders.h"
#include "local_ocr/service.h"
#include "ocr_engine/pipeline/elf_check.h"

namespace tova::privacy_model {

namespace fs = std::filesystem;

namespace {

// Links followed on the way to a folder before the walk gives up, as the kernel does.
constexpr int kModelFolderLinkLimit = 40;

Err<std::string> model_files_error(std::string_view code) { return err(std::string(code)); }

FileTime model_files_time(const struct statx_timestamp& t) {
  return FileTime{static_cast<std::int64_t>(t.tv_sec), t.tv_nsec};
}

// statx without following a final link; the error is the errno.
Result<struct statx, int> model_files_statx(int dirfd, const char* name) {
  struct statx sx {};
  constexpr unsigned mask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, mask, &sx) != 0) return err(errno);
  // The creation time is asked for above but not required, as some filesystems keep none. Any
  // other field the kernel did not fill fails as EIO, because a zero left in its place would
  // compare equal in a later identity.
  constexpr unsigned needed = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
  if ((sx.stx_mask & needed) != needed) return err(EIO);
  return sx;
}

FileIdentity model_files_identity(const fs::path& path, const struct statx& sx) {
  FileIdentity id;
  id.path = path;
  id.size = sx.stx_size;
  id.modified = model_files_time(sx.stx_mtime);
  if (sx.stx_mask & STATX_BTIME) id.created = model_files_time(sx.stx_btime);
  // Major and minor are joined into one dev_t so that verify_model_file_at can compare this value
  // with the st_dev that fstat gives.
  id.device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  id.inode = sx.stx_ino;
  id.changed = model_files_time(sx.stx_ctime);
  return id;
}

// A missing file and one that is not regular give the same code here. verify_model_file_at calls
// statx itself first because it has to tell a missing file apart.
Result<FileIdentity> model_files_identity_at(int dirfd, const char* name, const fs::path& shown) {
  auto sx = model_files_statx(dirfd, name);
  if (!sx || !S_ISREG(sx->stx_mode)) return model_files_error(kStorageUnavailable);
  return model_files_identity(shown, *sx);
}

// The folder after the link guard: its descriptor, or none when it could not be reached (which is
// no link, but nothing in it can be examined either).
struct GuardedModelFolder {
  // Below zero when the folder could not be reached. A caller that needs the folder must test for
  // this, as the walk reports it as a success.
  UniqueFd fd;
};

// The names in a model folder that must not be links.
std::vector<std::string> model_folder_guarded_names() {
  std::vector<std::string> names;
  for (std::string_view file : kModelFileNames) {
    names.emplace_back(file);
    names.push_back(std::string(file) + std::string(kPartialFileSuffix));
  }
  names.emplace_back(kInstallationRecordFile);
  names.emplace_back(kInstallationTemporaryFile);
  return names;
}

// Puts the names of a path in front of what is still to be walked, in order: with b, c pending,
// "/x/y" gives x, y, b, c. Empty names and "." are dropped. A ".." is kept and looked up in the
// folder the walk has then reached, so it is right even after a link was followed.
void model_folder_push_components(std::deque<std::string>& pending, const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    const std::string name = part.native();
    if (name.empty() || name == ".") continue;
    parts.push_back(name);
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

// Walks from "/" one name at a time, each examined before it is entered and entered by the
// descriptor of the folder it was examined in.
// With `create`, each missing folder on the way is made (0700) where the walk found it missing.
Result<GuardedModelFolder> open_guarded_model_folder(const fs::path& folder, bool create = false) {
  // A relative path would lose its meaning here, since the walk starts at "/" whatever the path
  // says.
  if (folder.empty() || !folder.is_absolute()) return model_files_error(kStorageUnavailable);
  std::deque<std::string> pending;
  model_folder_push_components(pending, folder);
  // O_PATH needs no read permission on the folder, so ancestors the user may pass through but not
  // list can still be walked.
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return GuardedModelFolder{UniqueFd()};
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    // The queue ends with the folder's own name: link targets go in front of what remains.
    const bool is_folder = pending.empty();
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (!create || errno != ENOENT) return GuardedModelFolder{UniqueFd()};
      // Another process making the same folder meanwhile is fine; what is there is examined next.
      if (::mkdirat(dir.get(), name.c_str(), 0700) != 0) {
        if (errno != EEXIST) return GuardedModelFolder{UniqueFd()};
      } else {
        // The new entry lasts only once its parent is synced (the walk holds it by path descriptor).
        UniqueFd parent(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() < 0 || fsync_retrying(parent.get()) != 0) return GuardedModelFolder{UniqueFd()};
      }
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return GuardedModelFolder{UniqueFd()};
    }
    // The fortieth link is still followed and the forty-first ends the walk. Without the count,
    // two root-owned links that point at each other would keep it going forever.
    if (S_ISLNK(st.st_mode)) {
      // Only an ancestor the administrator linked (a moved /home) is followed; its target is walked
      // by the same rules.
      if (is_folder || st.st_uid != 0 || ++links > kModelFolderLinkLimit)
        return model_files_error(kStorageUnavailable);
      // One byte more than the reported length shows a link that changed since it was examined.
      // With a reported length of 9 the buffer holds 10: reading 9 bytes is accepted, while 10
      // means the target may be cut off and is refused.
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return model_files_error(kStorageUnavailable);
      target.resize(static_cast<std::size_t>(n));
      const fs::path target_path(target);
      // An absolute target starts again at the root; a relative one goes on from the folder that
      // holds the link, which dir still is. With /home linked to "/data/home", the folder
      // /home/u/m goes on as data, home, u, m from "/". The "/" put before a relative target below
      // is dropped again by relative_path() and does not move the walk.
      if (target_path.is_absolute()) {
        dir = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) return GuardedModelFolder{UniqueFd()};
      }
      model_folder_push_components(pending, target_path.is_absolute() ? target_path : fs::path("/") / target_path);
      continue;
    }
    // The last folder is opened for reading because write_installation_record syncs this
    // descriptor, and fsync refuses an O_PATH one. O_NOFOLLOW makes the open fail if a link took
    // the name's place after the fstatat above.
    const int flags = (is_folder ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(dir.get(), name.c_str(), flags));
    if (next.get() < 0) return GuardedModelFolder{UniqueFd()};
    dir = std::move(next);
  }
  for (const std::string& name : model_folder_guarded_names()) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return model_files_error(kStorageUnavailable);
  }
  return GuardedModelFolder{std::move(dir)};
}

Result<ModelFileIdentities> snapshot_model_files_at(int dirfd, const fs::path& folder,
                                                    const PrivacyModelRelease& release) {
  // The loop indexes release.files up to kModelFileCount, so a release with another number of
  // files must be turned away first. Position i of the result belongs to file i of the release,
  // which comparisons between snapshots depend on.
  if (release.files.size() != kModelFileCount) return model_files_error(kPrivacyModelNotReady);
  ModelFileIdentities out;
  for (std::size_t i = 0; i < kModelFileCount; ++i) {
    const std::string& name = release.files[i].name;
    auto id = model_files_identity_at(dirfd, name.c_str(), folder / name);
    if (!id) return model_files_error(id.error());
    if (id->size != release.files[i].size) return model_files_error(kPrivacyModelNotReady);
    out[i] = std::move(*id);
  }
  return out;
}

// Without a flag the work cannot be cancelled.
bool model_files_cancelled(const CancelFlag* cancel) { return cancel && cancel->load(std::memory_order_acquire); }

// verify_model_file for a name relative to a folder descriptor (AT_FDCWD and a whole path alike).
Result<bool> verify_model_file_at(int dirfd, const char* name, const fs::path& shown, std::uint64_t size,
                                  std::string_view sha256, const CancelFlag* cancel,
                                  const std::function<void()>& before_read) {
  if (model_files_cancelled(cancel)) return model_files_error(kCancelled);
  auto sx = model_files_statx(dirfd, name);
  if (!sx) {
    if (sx.error() == ENOENT) return false;
    return model_files_error(kStorageUnavailable);
  }
  if (!S_ISREG(sx->stx_mode)) return model_files_error(kStorageUnavailable);
  // Compared before the file is opened, so a file of the wrong size costs no hashing.
  if (sx->stx_size != size) return false;
  // Taken before the open, so that the comparison at the end spans the whole read.
  const FileIdentity first = model_files_identity(shown, *sx);

  // Non-blocking, so a FIFO put in the file's place is never waited on.
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return model_files_error(kStorageUnavailable);
  // The name was examined before it was opened, so device and inode tie the open file to the one
  // examined. From here on the bytes come from the descriptor, whatever happens to the name.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return model_files_error(kStorageUnavailable);
  // Another file now under the name is a change, not a read error.
  if (!S_ISREG(opened.st_mode) || static_cast<std::uint64_t>(opened.st_dev) != first.device ||
      static_cast<std::uint64_t>(opened.st_ino) != first.inode)
    return false;

  Sha256 hash;
  auto buffer = std::make_unique<unsigned char[]>(kHashBlockSize);
  while (true) {
    if (before_read) before_read();
    // Looked at before each block, so a cancelled call stops after at most one more read of up to
    // 1 MiB. It comes after before_read, so a flag set by that call stops the read that would
    // follow. An interrupted read passes through both again.
    if (model_files_cancelled(cancel)) return model_files_error(kCancelled);
    const ssize_t n = ::read(fd.get(), buffer.get(), kHashBlockSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return model_files_error(kStorageUnavailable);
    }
    if (n == 0) break;
    hash.update(buffer.get(), static_cast<std::size_t>(n));
  }
  // The pinned digest has to be lower-case hex, as the comparison is between texts; the same
  // digest in capitals would not match.
  if (hex_lower(hash.finish()) != sha256) return false;

  auto second = model_files_identity_at(dirfd, name, shown);
  if (!second) return model_files_error(second.error());
  // A matching digest is not enough: a file touched or replaced during the read differs in its
  // times, size or inode and gives false.
  return first == *second;
}

}  // namespace

std::optional<fs::path> privacy_model_cache_root() { return user_base_folder("XDG_CACHE_HOME", ".cache"); }

Result<fs::path> privacy_model_cache_dir(const PrivacyModelRelease& release) {
  auto root = privacy_model_cache_root();
  if (!root) return model_files_error(kStorageUnavailable);
  // The revision is the last folder, so releases of different revisions do not share files.
  return *root / "Tovaline" / "morwenda-guard" / release.revision;
}

// Success does not mean that the folder exists, and the descriptor is closed on return. Code that
// goes on to write there needs open_created_model_folder, which keeps hold of the folder it
// checked.
Status<> check_model_folder_links(const fs::path& folder) {
  auto guarded = open_guarded_model_folder(folder);
  if (!guarded) return model_files_error(guarded.error());
  return ok_status();
}

Result<UniqueFd> open_created_model_folder(const fs::path& folder) {
  auto guarded = open_guarded_model_folder(folder, true);
  if (!guarded) return model_files_error(guarded.error());
  // Unlike the plain link check, a folder that could not be reached or made is an error here,
  // since the caller is promised a usable descriptor.
  if (guarded->fd.get() < 0) return model_files_error(kStorageUnavailable);
  return std::move(guarded->fd);
}

Status<> create_model_folder(const fs::path& folder) {
  TOVA_TRY(UniqueFd opened, open_created_model_folder(folder));
  return ok_status();
}

// Only the last name of the path is kept from being followed. Links among the folders above it are
// resolved by the kernel, without the rules of the guarded walk.
Result<FileIdentity> read_file_identity(const fs::path& path) {
  return model_files_identity_at(AT_FDCWD, path.c_str(), path);
}

Result<ModelFileIdentities> snapshot_model_files(const fs::path& folder, const PrivacyModelRelease& release) {
  auto guarded = open_guarded_model_folder(folder);
  if (!guarded) return model_files_error(guarded.error());
  // The descriptor is not tested first: when the folder was not reached, looking up the first file
  // fails and gives "storage_unavailable".
  return snapshot_model_files_at(guarded->fd.get(), folder, release);
}

Result<bool> verify_model_file(const fs::path& path, std::uint64_t size, std::string_view sha256,
                               const CancelFlag* cancel) {
  return verify_model_file_at(AT_FDCWD, path.c_str(), path, size, sha256, cancel, {});
}

namespace files_internal {
Result<bool> verify_model_file_observed(const fs::path& path, std::uint64_t size, std::string_view sha256,
                                        const CancelFlag* cancel, const std::function<void()>& before_read) {
  return verify_model_file_at(AT_FDCWD, path.c_str(), path, size, sha256, cancel, before_read);
}
}  // namespace files_internal

Result<ModelFileIdentities> verify_model_files(const fs::path& folder, const PrivacyModelRelease& release,
                                               const CancelFlag* cancel) {
  auto guarded = open_guarded_model_folder(folder);
  if (!guarded) return model_files_error(guarded.error());
  // Also turns away a missing file or a wrong size before any of the files is hashed.
  auto first = snapshot_model_files_at(guarded->fd.get(), folder, release);
  if (!first) return model_files_error(first.error());
  for (const PrivacyModelFile& file : release.files) {
    auto verified = verify_model_file_at(guarded->fd.get(), file.name.c_str(), folder / file.name, file.size,
                                         file.sha256, cancel, {});
    if (!verified) return model_files_error(verified.error());
    if (!*verified) return model_files_error(kVerificationFailed);
  }
  // Walks the path again from the root instead of using the descriptor already held. If another
  // folder was put under the same path during the hashing, its files have other inodes and the
  // comparison fails.
  auto second = snapshot_model_files(folder, release);
  if (!second) return model_files_error(second.error());
  if (*second != *first) return model_files_error(kVerificationFailed);
  return first;
}

bool is_privacy_model_installed(const fs::path& folder, const PrivacyModelRelease& release) {
  auto guarded = open_guarded_model_folder(folder);
  if (!guarded || guarded->fd.get() < 0) return false;
  const int dirfd = guarded->fd.get();
  UniqueFd record(::openat(dirfd, std::string(kInstallationRecordFile).c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (record.get() < 0) return false;
  struct stat st {};
  // 1023 bytes is the largest record that is read; 1024 or more is no installation.
  if (::fstat(record.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) >= kInstallationRecordLimit)
    return false;
  // One byte past the limit tells a record that grew since it was examined.
  char content[kInstallationRecordLimit + 1];
  std::size_t have = 0;
  while (have < sizeof content) {
    const ssize_t n = ::read(record.get(), content + have, sizeof content - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // The record is the bare revision, byte for byte and forty bytes long. A newline after it would
  // make 41 and count as not installed.
  if (std::string_view(content, have) != release.revision || have != 40) return false;
  return snapshot_model_files_at(dirfd, folder, release).ok();
}

Status<> write_installation_record(const fs::path& folder, const PrivacyModelRelease& release) {
  auto guarded = open_guarded_model_folder(folder);
  if (!guarded || guarded->fd.get() < 0) return model_files_error(kStorageUnavailable);
  const int dirfd = guarded->fd.get();
  const std::string temporary(kInstallationTemporaryFile);
  const std::string record(kInstallationRecordFile);
  // A temporary file left by an earlier attempt is replaced, never written through.
  if (::unlinkat(dirfd, temporary.c_str(), 0) != 0 && errno != ENOENT) return model_files_error(kStorageUnavailable);
  // O_EXCL makes the open fail if anything took the name again after the unlink, so the revision
  // goes only into a file created here.
  UniqueFd fd(::openat(dirfd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return model_files_error(kStorageUnavailable);
  // The content is synced before the rename. In the other order a crash could leave the final name
  // on an empty or partial record.
  const bool written = pwrite_all(fd.get(), release.revision.data(), release.revision.size(), 0) == 0 &&
                       fsync_retrying(fd.get()) == 0;
  fd = UniqueFd();
  if (!written || ::renameat(dirfd, temporary.c_str(), dirfd, record.c_str()) != 0) {
    ::unlinkat(dirfd, temporary.c_str(), 0);
    return model_files_error(kStorageUnavailable);
  }
  // The rename itself lasts through a crash only once the folder is synced. When this fails the
  // new record is already under its name, though the caller gets an error.
  if (fsync_retrying(dirfd) != 0) return model_files_error(kStorageUnavailable);
  return ok_status();
}

Result<fs::path> locate_privacy_runtime_library(const std::optional<fs::path>& executable) {
  if (!executable || !executable->is_absolute() || !executable->has_filename())
    return model_files_error(kRuntimeMissing);
  const fs::path folder = executable->parent_path();
  // For /opt/app/tool the engine's candidates for /opt/app/resources are tried first and
  // /opt/app/libonnxruntime.so.1 last.
  std::vector<fs::path> candidates = onnx_runtime_library_candidates(folder / "resources");
  candidates.push_back(folder / std::string(kPrivacyRuntimeLibraryName));
  for (const fs::path& candidate : candidates) {
    struct stat own {};
    struct stat target {};
    // A candidate that is a link is passed over and the next one tried, even if it leads to a
    // proper library. Links among the folders above it are followed.
    if (::lstat(candidate.c_str(), &own) != 0 || S_ISLNK(own.st_mode)) continue;
    if (::stat(candidate.c_str(), &target) == 0 && S_ISREG(target.st_mode)) return candidate;
  }
  return model_files_error(kRuntimeMissing);
}

Result<fs::path> locate_privacy_runtime_library() { return locate_privacy_runtime_library(running_executable_path()); }

Status<> check_runtime_library_arch(const fs::path& path) {
  if (!ocr::verify_elf_shared_library(path, kRuntimeLibraryLabel)) return model_files_error(kRuntimeFailed);
  return ok_status();
}

Result<FileIdentity> read_executable_identity(const fs::path& path) {
  auto sx = model_files_statx(AT_FDCWD, path.c_str());
  // statx does not follow a final link, so a link to an executable is "runtime_failed". A path
  // that does not exist is reported as missing even when it is relative, because this comes before
  // the check of its form.
  if (!sx) return model_files_error(sx.error() == ENOENT ? kPrivacyModelRuntimeMissing : kRuntimeFailed);
  if (!path.is_absolute() || !S_ISREG(sx->stx_mode) || (sx->stx_mode & 0111) == 0)
    return model_files_error(kRuntimeFailed);
  return model_files_identity(path, *sx);
}

bool worker_files_unchanged(const LaunchSnapshot& snapshot) {
  // Asked first because the model folder belongs to the download while it runs, and identities
  // taken then would say nothing lasting.
  if (MODEL_DOWNLOAD_RUNNING.load()) return false;
  auto executable = read_executable_identity(snapshot.executable_path);
  if (!executable || *executable != snapshot.executable_identity) return false;
  auto model = read_file_identity(snapshot.model_file_path);
  if (!model || *model != snapshot.model_file_identity) return false;
  for (const FileIdentity& recorded : snapshot.other_identities) {
    auto now = read_file_identity(recorded.path);
    if (!now || *now != recorded) return false;
  }
  return true;
}

VerifiedInstallMemo::Lock VerifiedInstallMemo::lock() {
  mutex_.lock();
  // The mutex is already held when the guard is built and the mark is read, so the mark belongs to
  // the value the caller is about to see.
  return Lock{PoisonGuard<std::optional<VerifiedInstall>>(mutex_, value_), mutex_.poisoned()};
}

VerifiedInstallMemo::Lock lock_verified_install_memo() {
  // Made on the first call, which C++ guards against threads arriving together, and shared by
  // every later one.
  static VerifiedInstallMemo memo;
  return memo.lock();
}

}  // namespace tova::privacy_model
