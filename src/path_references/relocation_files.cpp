// The file side of relocation: the codes, resolving the old and the new location, the identity of
// an open file, and opening, hashing and re-checking the chosen file.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/text_util.h"
#include "core/hook_slot.h"
#include "path_references/relocation.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "core/crypto.h"
#include "core/path_components.h"

namespace tova {

namespace {

using ReadHook = std::function<void(const std::string&, std::uint64_t)>;
// The static is built on first use. set_relocation_read_hook writes this slot and
// open_replacement_file reads it.
HookSlot<ReadHook>& read_hook_slot() {
  static HookSlot<ReadHook> slot;
  return slot;
}

// Converts to a failed Result of whatever value type the calling function returns, so the
// functions below share one way to refuse.
Err<StorageError> fail(RelocationCode code) { return err(relocation_error(code)); }

// Every open of a user's file: never waits on a FIFO or device put at the path, never becomes the
// controlling terminal, never leaks into a child.
int open_user_file(const std::string& path) {
  // A signal can interrupt the open before a descriptor exists, so EINTR repeats the call. Other
  // failures return -1, and the caller owns a descriptor that is returned.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// realpath(3); the errno on failure.
Result<std::string, int> resolve(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free and not delete. The call succeeds only when the whole path exists.
  std::unique_ptr<char, decltype(&std::free)> out(::realpath(path.c_str(), nullptr), &std::free);
  if (!out) return err(errno);
  return std::string(out.get());
}

// The names of an absolute path, without empty and "." components (the same path to the system);
// ".." stays a name here, for the callers to refuse or compare.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (const auto& c : split_path_components(path))
    if (c.kind == PathComponent::Kind::Normal || c.kind == PathComponent::Kind::Parent) out.push_back(c.text);
  return out;
}

std::string join_components(const std::vector<std::string_view>& names, std::size_t count) {
  // No names means the root itself, which lets a walk up the ancestors end at "/". With names a,
  // b, c and a count of 2 the result is "/a/b".
  if (count == 0) return "/";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += '/';
    out += names[i];
  }
  return out;
}

// Whether `path` is `dir` or lies under it, by whole components.
bool lies_inside(std::string_view path, std::string_view dir) {
  // Comparing names and not text keeps "/database" out of "/data", although one string begins with
  // the other. A path equal to the folder counts as inside it.
  const auto p = components(path);
  const auto d = components(dir);
  if (d.size() > p.size()) return false;
  for (std::size_t i = 0; i < d.size(); ++i)
    if (p[i] != d[i]) return false;
  return true;
}

bool same_components(std::string_view a, std::string_view b) { return components(a) == components(b); }

// System calls stop reading a path at the first NUL, so a text with one inside would be checked as
// one path and opened as another.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view last_component(std::string_view path) {
  const auto names = components(path);
  // The root has no names and gives an empty view, which replacement_file_name refuses.
  return names.empty() ? std::string_view() : names.back();
}

}  // namespace

std::string_view relocation_code_name(RelocationCode code) {
  switch (code) {
    case RelocationCode::Unsupported: return "UNSUPPORTED";
    case RelocationCode::SourcePresent: return "SOURCE_PRESENT";
    case RelocationCode::SourceUnreadable: return "SOURCE_UNREADABLE";
    case RelocationCode::UnsafePath: return "UNSAFE_PATH";
    case RelocationCode::TargetUnreadable: return "TARGET_UNREADABLE";
    case RelocationCode::TargetNotFile: return "TARGET_NOT_FILE";
    case RelocationCode::TargetChanged: return "TARGET_CHANGED";
    case RelocationCode::StorageChanged: return "STORAGE_CHANGED";
    case RelocationCode::RecordChanged: return "RECORD_CHANGED";
    case RelocationCode::Expired: return "EXPIRED";
    case RelocationCode::Failed: return "FAILED";
  }
  // Reached only by a value outside the enumerators, since each enumerator returns above.
  return "FAILED";
}

StorageError relocation_error(RelocationCode code) {
  // TargetChanged, for example, becomes "PATH_RELOCATION_TARGET_CHANGED".
  return StorageError::invalid_data("PATH_RELOCATION_" + std::string(relocation_code_name(code)));
}

void set_relocation_read_hook(std::function<void(const std::string&, std::uint64_t)> hook) {
  read_hook_slot().set(std::move(hook));
}

Result<std::filesystem::path, StorageError> canonical_data_directory(const Storage& storage) {
  TOVA_TRY(const auto dir, require_data_dir(storage));
  if (dir.empty()) return err(StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset"));
  // Links in the folder's path are followed here because lies_inside compares names only: both
  // sides have to be resolved for the comparison to mean anything.
  auto resolved = resolve(dir.string());
  if (!resolved) return fail(RelocationCode::StorageChanged);
  return std::filesystem::path(std::move(resolved).value());
}

Result<std::filesystem::path, StorageError> canonical_storage_path(const Storage& storage) {
  const auto& file = storage.database_path();
  if (!file || file->empty()) return fail(RelocationCode::StorageChanged);
  auto resolved = resolve(file->string());
  if (!resolved) return fail(RelocationCode::StorageChanged);
  return std::filesystem::path(std::move(resolved).value());
}

Result<Unit, StorageError> check_path_reference_relocatable(const Storage& storage, const PathReferenceRow& row) {
  if (is_lan_received(RecordKind::PathRef, row.id, row.unknown_json)) return fail(RelocationCode::Unsupported);
  const std::string& original = row.original_path;
  // A relative path is not examined at all: what it names would depend on the process's folder.
  if (original.empty() || original.front() != '/' || has_nul(original)) return fail(RelocationCode::UnsafePath);
  // lstat does not follow a final link, so a dangling link at the old path still counts as
  // something present.
  struct stat st {};
  if (::lstat(original.c_str(), &st) == 0) return fail(RelocationCode::SourcePresent);
  // Only ENOENT shows that the file is gone. Any other error, such as a denied folder, leaves the
  // question open and is refused.
  if (errno != ENOENT) return fail(RelocationCode::SourceUnreadable);
  const auto names = components(original);
  for (const auto name : names)
    if (name == "..") return fail(RelocationCode::UnsafePath);

  // Walk up to the deepest ancestor that exists and resolve the missing path through it.
  std::size_t kept = names.size();
  std::string resolved;
  while (true) {
    const std::string candidate = join_components(names, kept);
    auto real = resolve(candidate);
    if (real) {
      resolved = std::move(real).value();
      break;
    }
    if (real.error() != ENOENT) return fail(RelocationCode::SourceUnreadable);
    // It exists without resolving: a dangling link on the way.
    if (::lstat(candidate.c_str(), &st) == 0) return fail(RelocationCode::UnsafePath);
    if (errno != ENOENT) return fail(RelocationCode::SourceUnreadable);
    // Not even "/" resolved. Stopping here also keeps the unsigned count from wrapping below zero.
    if (kept == 0) return fail(RelocationCode::UnsafePath);
    --kept;
  }
  std::string location = resolved;
  for (std::size_t i = kept; i < names.size(); ++i) {
    // The resolved ancestor may be "/" itself, which already ends in a slash.
    if (location.empty() || location.back() != '/') location += '/';
    location += names[i];
  }
  TOVA_TRY(const auto data_dir, canonical_data_directory(storage));
  // The location went through its resolved ancestor, so an old path that reached the data folder
  // by way of a link is recognised too.
  if (lies_inside(location, data_dir.string())) return fail(RelocationCode::Unsupported);
  return Unit{};
}

Result<std::string, StorageError> canonical_replacement_path(const Storage& storage, std::string_view path) {
  // Only an absolute path names a file the user chose; a relative one would follow the process's
  // own folder.
  if (path.empty() || path.front() != '/' || has_nul(path)) return fail(RelocationCode::TargetUnreadable);
  // Links are followed before the folder check, so a link lying outside the data folder that leads
  // to a file inside it is refused as well.
  auto resolved = resolve(std::string(path));
  if (!resolved) return fail(RelocationCode::TargetUnreadable);
  // Checked on the resolved path, since following a link can bring in names that were not in the
  // text passed in.
  if (!is_valid_utf8(*resolved)) return fail(RelocationCode::UnsafePath);
  TOVA_TRY(const auto data_dir, canonical_data_directory(storage));
  if (lies_inside(*resolved, data_dir.string())) return fail(RelocationCode::Unsupported);
  return std::move(resolved).value();
}

Result<FileIdentity, StorageError> read_file_identity(int fd) {
  struct stat st {};
  // fstat describes the file behind the descriptor, whatever its name leads to by now.
  if (::fstat(fd, &st) != 0) return fail(RelocationCode::TargetUnreadable);
  if (!S_ISREG(st.st_mode)) return fail(RelocationCode::TargetNotFile);
  if (st.st_size < 0) return fail(RelocationCode::TargetUnreadable);
  std::int64_t seconds = st.st_mtim.tv_sec;
  long nanos = st.st_mtim.tv_nsec;
  // Borrows one second to bring the nanoseconds into 0 to 999,999,999: -5 s and -1 ns become -6 s
  // and 999,999,999 ns. The lowest second is refused first because the subtraction would overflow.
  if (nanos < 0) {
    if (seconds == std::numeric_limits<std::int64_t>::min()) return fail(RelocationCode::TargetUnreadable);
    seconds -= 1;
    nanos += 1'000'000'000;
  }
  if (nanos < 0 || nanos > 999'999'999) return fail(RelocationCode::TargetUnreadable);
  return FileIdentity{st.st_dev, static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                      seconds, static_cast<std::uint32_t>(nanos)};
}

Result<OpenedReplacement, StorageError> open_replacement_file(const Storage& storage, std::string_view path) {
  TOVA_TRY(std::string resolved, canonical_replacement_path(storage, path));
  ReplacementHandle handle(open_user_file(resolved));
  if (handle.get() < 0) return fail(RelocationCode::TargetUnreadable);
  // The identity is taken before the first read, so it is the baseline for both the byte count and
  // the final check.
  TOVA_TRY(const FileIdentity identity, read_file_identity(handle.get()));

  // Taken once per file, so a hook set during the read applies from the next file on.
  const ReadHook hook = read_hook_slot().get();
  Sha256 digest;
  std::vector<char> buffer(65536);
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(handle.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(RelocationCode::TargetUnreadable);
    }
    if (n == 0) break;
    const auto count = static_cast<std::uint64_t>(n);
    // Tested before the addition, which would otherwise wrap and make the total look small.
    if (total > std::numeric_limits<std::uint64_t>::max() - count) return fail(RelocationCode::TargetChanged);
    total += count;
    // Grown since its size was read: the digest would not describe the identity.
    if (total > identity.size) return fail(RelocationCode::TargetChanged);
    digest.update(buffer.data(), static_cast<std::size_t>(n));
    if (hook) hook(resolved, total);
  }
  // Fewer bytes than the recorded size mean the file shrank while it was being read.
  if (total != identity.size) return fail(RelocationCode::TargetChanged);

  // The handle moves along with the path, so the file stays open for as long as the result lives.
  OpenedReplacement replacement{std::move(resolved), hex_lower(digest.finish()), identity,
                                std::move(handle)};
  // Byte counts miss a rewrite of the same length. This compares the modification time again and
  // confirms that the name still leads to the same file.
  TOVA_CHECK(verify_replacement_unchanged(storage, replacement));
  return replacement;
}

Result<Unit, StorageError> verify_replacement_unchanged(const Storage& storage, const OpenedReplacement& replacement) {
  TOVA_TRY(const std::string resolved, canonical_replacement_path(storage, replacement.path));
  // The stored path was already resolved, so a different result means that some part of it has
  // since become a link.
  if (!same_components(resolved, replacement.path)) return fail(RelocationCode::TargetChanged);
  TOVA_TRY(const FileIdentity held, read_file_identity(replacement.handle.get()));
  if (held != replacement.identity) return fail(RelocationCode::TargetChanged);
  // Opening the name again finds a file swapped in under it, whose device or inode differs. The
  // held descriptor keeps the old inode number from being reused meanwhile.
  ReplacementHandle again(open_user_file(replacement.path));
  // The file could be opened before, so failing now is reported as a change and not as an
  // unreadable target.
  if (again.get() < 0) return fail(RelocationCode::TargetChanged);
  TOVA_TRY(const FileIdentity fresh, read_file_identity(again.get()));
  if (fresh != held) return fail(RelocationCode::TargetChanged);
  return Unit{};
}

// The plain, UTF-8 last name of a resolved path, or UNSAFE_PATH.
Result<std::string, StorageError> replacement_file_name(std::string_view path) {
  const std::string_view name = last_component(path);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return fail(RelocationCode::UnsafePath);
  return std::string(name);
}

}  // namespace tova
