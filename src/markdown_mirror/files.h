// The mirror's file layer: the only way it reads, writes, moves and removes files. The output
// folder is shared with the user and other programs, so every name is joined step by step without
// following links, every write goes through an exclusive temporary file that is synced before it is
// published (create-only for content, so a file someone else put there is never destroyed), and
// every folder change is synced too. Its own, not core's atomic_write_file: the create-only publish,
// the 0600 mode and the exact error texts belong to the mirror's journal.
//
// Every primitive that changes the disk passes through one fault point first, so a test can stop
// the journal after any single step and check that the next pass completes or undoes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs_util.h"  // os_error_text
#include "core/result.h"

namespace tova::markdown_mirror {

// Error codes of the mirror's file layer (others are OS texts, see os_error_text).
inline constexpr std::string_view kMirrorUnsafePath = "mirror_unsafe_path";
inline constexpr std::string_view kMirrorRandomFailed = "mirror_random_failed";
inline constexpr std::string_view kMirrorConflict = "mirror_conflict";
inline constexpr std::string_view kMirrorInvalidState = "mirror_invalid_state";
// Prefix of a failed publish, followed by the OS text (a create-only target that appeared: errno 17).
inline constexpr std::string_view kPersistFailedPrefix = "failed to persist temporary file: ";

inline constexpr std::size_t kDigestChunkBytes = 65'536;
inline constexpr std::size_t kCopyChunkBytes = 8'192;


// ---------------------------------------------------------------------------------------------
// Fault injection (tests only; never set in the product)

// The disk-changing steps, in the order a write goes through them.
enum class FileStep {
  CreateTemp,   // the exclusive ".tmp" + 6 characters file
  WriteTemp,    // its bytes
  SyncFile,     // fsync of the file
  Publish,      // rename over (replace) or renameat2 NOREPLACE / link (create-only)
  SyncFolder,   // fsync of the parent folder
  MakeFolder,   // mkdir of one level
  Rename,       // a plain move (into the trash, into a private slot)
  Link,         // a hard link (putting a trashed file back)
  Unlink,       // removing a file
};

// Asked before each step with the step and the path it acts on (the new name for a publish, a move
// or a link; the folder for a folder sync); an error stops the step there as if the OS had failed
// (the error text is returned unchanged, a temporary file is still removed). Null: no injection.
using FaultHook = std::function<Status<>(FileStep step, const std::filesystem::path& path)>;
// Installs `hook` for the whole process until the guard ends (restores the previous one).
class ScopedFaultHook {
 public:
  explicit ScopedFaultHook(FaultHook hook);
  ~ScopedFaultHook();
  ScopedFaultHook(const ScopedFaultHook&) = delete;
  ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;

 private:
  FaultHook previous_;
};
// The check every primitive calls; ok when no hook is installed.
Status<> fault_point(FileStep step, const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------
// Paths

// realpath(3) of `path` as a path; the OS text on failure.
Result<std::filesystem::path> canonical_mirror_path(const std::filesystem::path& path);
// Equality by components (a trailing "/" or doubled separators do not matter).
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);
// `path` equals `folder` or lies inside it, by components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);
// A path as UTF-8 text, invalid bytes replaced by U+FFFD (names read from listings, source ids).
std::string path_text_lossy(const std::filesystem::path& path);

// The safe join: `base` absolute and canonical (compared by components with its realpath);
// `relative` non-empty, ordinary components only (no leading "/" or "./", no "..", no ":" or "\");
// each partial path looked at without following links: a link or a non-folder on the way, or an
// existing last component that is not a regular file, is "mirror_unsafe_path"; a missing
// intermediate is created (0700) only with `create_parents`; a missing last
// component is accepted.
Result<std::filesystem::path> safe_mirror_join(const std::filesystem::path& base, std::string_view relative,
                                               bool create_parents);
// A base whose canonical check is done once, for a walk that joins many names under it: each
// join is safe_mirror_join's without resolving the base again.
class ResolvedMirrorBase {
 public:
  // "mirror_unsafe_path" when `base` is not absolute and canonical, else the realpath error.
  static Result<ResolvedMirrorBase> resolve(const std::filesystem::path& base);
  Result<std::filesystem::path> join(std::string_view relative, bool create_parents) const;
  const std::filesystem::path& path() const { return canonical_; }

 private:
  explicit ResolvedMirrorBase(std::filesystem::path canonical) : canonical_(std::move(canonical)) {}
  std::filesystem::path canonical_;
};

// One folder: created when missing (parent must exist), accepted when a real folder, else
// (a file, a link even to a folder) "mirror_unsafe_path". Created 0700: the output folder holds
// the user's history, so only the owner reads it (files are 0600 likewise).
Status<> ensure_mirror_directory(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------
// Looking at files

enum class NodeKind { Missing, Regular, Folder, Link, Other };
// lstat's view of one path; the OS text for failures other than ENOENT/ENOTDIR.
Result<NodeKind> node_kind(const std::filesystem::path& path);

// Size and modification time (ns since the epoch) of a regular file, taken without following
// links; none for anything else, a time before the epoch or out of range, or any failure.
struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
std::optional<FileStamp> file_stamp(const char* path);

// What tells one version of a regular file from another without reading it: the file itself
// (device, inode), its size, and its modification and change times. The kernel sets the change
// time at every write, rename or attribute change and no call sets it back, so an edit in place,
// a copy put in by rename, even one whose modification time was put back, shows another identity;
// only a change within the clock tick of the file's previous change could keep it, which
// `file_identity_settled` rules out.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
// `name` (one component) in the folder open as `folder_fd`, links not followed; none for anything
// but a regular file and for any failure.
std::optional<FileIdentity> file_identity_at(int folder_fd, const char* name);
// The wall clock, which file times are taken from (never the application's own clock).
std::int64_t wall_clock_ns();
// Whether an identity taken at `taken_ns` can stand for the content read with it: the file's last
// change lies well before (a second) the moment it was taken, so any later change gets a later
// change time than the one recorded.
bool file_identity_settled(const FileIdentity& identity, std::int64_t taken_ns);

// SHA-256 of a file's content as 64 lowercase hex digits, or none when nothing is there; a link or
// any non-regular file is "mirror_unsafe_path". Opened O_NOFOLLOW and checked by fstat, so a link
// planted after the walk is refused; streamed in 64 KiB chunks, no size limit, a failed read is not
// retried.
Result<std::optional<std::string>> mirror_file_digest(const std::filesystem::path& path);

// A whole small file: none when missing; "mirror_invalid_state" when not a regular file (links not
// followed) or larger than `limit`; the OS text on other failures. Used for the configuration, the
// marker, entries and receipts (limit 4 MiB) and the seen cache (256 MiB, failures ignored there).
Result<std::optional<std::string>> read_limited_file(const std::filesystem::path& path, std::uint64_t limit);
// The same for `name`, one component, in the folder open as `folder_fd`: a walk over a folder it
// has open does not resolve the folder's path again for every name.
// `identity`, when given, receives the opened file's identity with the content.
Result<std::optional<std::string>> read_limited_file_at(int folder_fd, const std::string& name, std::uint64_t limit,
                                                        FileIdentity* identity = nullptr);

// The names of a folder, "." and ".." left out, as the OS lists them; the OS text on failure.
Result<std::vector<std::string>> list_folder_names(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------------------------
// Writing

// Whether `name` has the form of the mirror's temporary files: ".tmp" + 6 [A-Za-z0-9].
bool is_mirror_temp_name(std::string_view name);

// Removes, under `root` and its folders (links never followed), the temporary files that killed
// writers left: files of the temporary form, regular, the user's own, readable by the owner only
// and locked by no open descriptor. Each may hold a whole record's text, so none may outlive the
// writer. Failures are skipped; the removed paths are returned.
std::vector<std::filesystem::path> sweep_abandoned_temp_files(const std::filesystem::path& root);

// 16 bytes of getrandom(2) as 32 lowercase hex digits; "mirror_random_failed" on any failure.
// Names new mirror identities and trash slots.
Result<std::string> mirror_random_token();

// A temporary file being filled: ".tmp" + 6 random [A-Za-z0-9] in the target's folder, O_EXCL,
// 0600 (another name drawn on a clash). Removed when dropped unless published. Move-only. Its
// descriptor holds an exclusive flock(2) while it is open, which is how a sweep tells the file of
// a live writer from one a killed process left behind.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  bool active() const { return fd_ >= 0 || !path_.empty(); }
  // Writes every byte (EINTR retried); the OS text on failure.
  Status<> write_all(std::string_view bytes);
  // fsync, EINTR retried.
  Status<> sync();
  // The same fsync on a helper thread (the fault point passes on the caller's thread), so that the
  // flushes of one commit reach the device together; finish_sync waits for it and gives its result.
  Status<> start_sync();
  Status<> finish_sync();
  // Closes and removes the file now (errors ignored).
  void discard();
  // Forgets the file without removing it (after it was published).
  void release();

 private:
  friend Result<TempFile> create_temp_file(const std::filesystem::path& folder);
  void wait_for_sync();
  std::filesystem::path path_;
  int fd_ = -1;
  std::future<int> syncing_;  // the errno of a started fsync, 0 on success
};
Result<TempFile> create_temp_file(const std::filesystem::path& folder);

enum class WriteMode {
  Replace,     // entries, receipts, the seen cache, the configuration
  CreateOnly,  // the marker and every content file of the output folder
};

// Publishes a filled, synced temporary file at `target` without replacing anything:
// renameat2(RENAME_NOREPLACE); ENOSYS remembered for the process, EINVAL falls back for this call
// to link(2) + unlink of the temporary name (that unlink's failure ignored). A failure is
// kPersistFailedPrefix + the OS text and removes the temporary file. Then the folder is synced.
Status<> publish_no_replace(TempFile& temp, const std::filesystem::path& target);

// The atomic write: parent must exist (no parent: "mirror_unsafe_path"); temporary file, all
// bytes, fsync, publish (rename over, or publish_no_replace), folder fsync. No failure before the
// publish changes the target; a failure of the final folder sync is returned although the file is
// in place.
Status<> write_mirror_file_atomically(const std::filesystem::path& path, std::string_view bytes, WriteMode mode);

// Commits a staged attachment (already written and synced by the renderer) create-only at
// `target`, then syncs the folder. The staged file is removed on failure.
Status<> commit_staged_file(TempFile& staged, const std::filesystem::path& target);

// Copies `source` (O_NOFOLLOW, fstat must show a regular file) into a new temporary file in
// `destination`'s folder (8 KiB reads, EINTR retried), syncs it and publishes it create-only.
// Only a publish refused with EEXIST is "mirror_conflict"; no parent is "mirror_unsafe_path";
// every other failure its OS text (a full disk must not pass for a user's edit). The source stays.
Status<> restore_from_trash(const std::filesystem::path& source, const std::filesystem::path& destination);

// Plain moves and removals, each through the fault point; the OS text on failure.
Status<> rename_mirror_file(const std::filesystem::path& from, const std::filesystem::path& to);
Status<> link_mirror_file(const std::filesystem::path& existing, const std::filesystem::path& new_name);
Status<> unlink_mirror_file(const std::filesystem::path& path);
// Removes the folder `base`/`relative` and then each of its parents below `base` while they are
// empty; `base` itself stays. rmdir(2) alone does the removing, so a file, a folder that still
// holds anything and a link are never removed: the walk stops quietly at the first such one (and
// passes over one already gone). `relative` must be ordinary components ("mirror_unsafe_path"
// otherwise); the OS text on other failures. Tidies the trash's token folders once emptied.
Status<> remove_empty_mirror_folders(const std::filesystem::path& base, std::string_view relative);
// fsync of a folder (opened O_RDONLY | O_DIRECTORY), EINTR retried.
Status<> sync_folder(const std::filesystem::path& folder);

// A folder fsync running on a helper thread beside the caller's own flush (the fault point passes
// when it starts, on the caller's thread); finish waits and gives the result, the destructor waits.
class FolderSync {
 public:
  FolderSync() = default;
  ~FolderSync();
  FolderSync(FolderSync&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), syncing_(std::move(other.syncing_)) {}
  FolderSync& operator=(FolderSync&&) = delete;
  FolderSync(const FolderSync&) = delete;
  FolderSync& operator=(const FolderSync&) = delete;
  Status<> finish();

 private:
  friend Result<FolderSync> start_folder_sync(const std::filesystem::path& folder);
  int fd_ = -1;
  std::future<int> syncing_;
};
Result<FolderSync> start_folder_sync(const std::filesystem::path& folder);

// The two halves of an atomic write, so a caller can flush several files at once: stage creates
// the temporary file in `folder`, writes every byte and starts its fsync; the publishes wait for
// that fsync, then rename (over the target, or create-only as publish_no_replace does) without
// syncing the folder, which stays the caller's to do. A failed stage or publish removes the file.
Result<TempFile> stage_mirror_file(const std::filesystem::path& folder, std::string_view bytes);
Status<> publish_staged_replace(TempFile& staged, const std::filesystem::path& target);
Status<> publish_staged_no_replace(TempFile& staged, const std::filesystem::path& target);

}  // namespace tova::markdown_mirror
