/*
 * Searches a directory, and on request the directories below it, for files whose name contains a
 * text, reporting only those the AI file policy accepts. find_files_tool takes the automation
 * state and the store's read side and passes the settings on to find_files. That decodes the
 * arguments, builds one path index for all policy checks of the search and runs a FindWalk. The
 * walk gathers matches, a count of unreadable entries and a truncation mark, which find_files
 * sorts, cuts to the limit and returns as JSON.
 */
#include "automation/tools/file_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "automation/codes.h"
#include "automation/config/model.h"
#include "automation/state/lock.h"
#include "automation/tools/device_tools.h"
#include "automation/tools/file_policy.h"
#include "automation/tools/path_index.h"
#include "core/folder_listing.h"
#include "core/text_util.h"
#include "core/json_record.h"
#include "records/text_case.h"
#include "storage/assets_fs.h"
#include "storage/store.h"

namespace tova::automation {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFindDefaultLimit = 30;
constexpr std::uint32_t kFindMaxLimit = 100;
// Counted in bytes before lower-casing, so a name of two-byte letters may have at most 512 of
// them.
constexpr std::size_t kFindMaxNeedleBytes = 1024;
constexpr std::string_view kFindInvalidLimitOrName = "Invalid search limit or name";
constexpr std::string_view kFindChooseDirectory = "Choose a directory";

// Milliseconds since the epoch; times before it (or unset) read as 0.
std::int64_t find_modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  // Widened before multiplying so the product is computed in 64 bits. 12 s and 345,678,901 ns give
  // 12,345; the rest of the millisecond is cut off.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

struct FoundFile {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
};

// One pending directory: its canonical path and how far below the start it lies.
struct PendingDirectory {
  fs::path path;
  int depth = 0;
};

// Other covers links, sockets, devices and the like, which are skipped without being counted as
// unreadable.
enum class EntryType { Regular, Directory, Other, Unreadable };

// Trusts the type given by the listing and asks the file system only for DT_UNKNOWN, which some
// file systems report. AT_SYMLINK_NOFOLLOW makes both ways agree: a link is Other either way, so
// the walk does not descend through links and cannot circle through them.
EntryType find_entry_type(int directory_fd, const FolderEntry& entry) {
  switch (entry.type) {
    case DT_REG:
      return EntryType::Regular;
    case DT_DIR:
      return EntryType::Directory;
    case DT_UNKNOWN:
      break;
    default:
      return EntryType::Other;
  }
  struct stat st {};
  // The name is passed as a C string, so the entry's view must be followed by a NUL. An entry
  // removed since it was listed fails here and becomes Unreadable.
  if (::fstatat(directory_fd, entry.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::Unreadable;
  if (S_ISREG(st.st_mode)) return EntryType::Regular;
  if (S_ISDIR(st.st_mode)) return EntryType::Directory;
  return EntryType::Other;
}

// The state of one search. It keeps references to the store, settings and index, which must
// outlive it, and expects the needle already in lower case, because only the file names are
// lowered during the walk.
class FindWalk {
 public:
  FindWalk(Storage& storage, const Config& settings, const LibraryPathIndex& index, std::string needle,
           bool recursive)
      : storage_(storage), settings_(settings), index_(index), needle_(std::move(needle)), recursive_(recursive) {}

  void run(fs::path start) {
    stack_.push_back(PendingDirectory{std::move(start), 0});
    while (!stack_.empty() && !stopped_) {
      // Moved out before the pop, because list pushes onto the same stack and a reference to its
      // last element would not survive. Taking from the back makes the walk depth-first.
      PendingDirectory next = std::move(stack_.back());
      stack_.pop_back();
      list(next);
    }
  }

  std::vector<FoundFile>& found() { return found_; }
  bool truncated() const { return truncated_; }
  std::int64_t unreadable() const { return unreadable_; }

 private:
  void list(const PendingDirectory& directory) {
    // Not following a last component that was swapped for a link after the policy saw it.
    const int fd = ::open(directory.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    auto listing = fd < 0 ? Result<FolderReader, int>(err(errno)) : FolderReader::adopt(fd);
    // A directory that cannot be opened counts as one unreadable entry, and the walk goes on with
    // the next pending one.
    if (!listing) {
      ++unreadable_;
      return;
    }
    while (true) {
      const auto entry = listing->next();
      // Two layers: a failed result is a read error, an empty optional inside a good one is the
      // normal end of the directory.
      if (!entry || !*entry) {
        // The listing's own failure is one more entry met, and the end of this directory.
        if (!entry && !count_examined()) ++unreadable_;
        return;
      }
      const std::string_view name = (*entry)->name;
      // Counted before the type or name is looked at, so links and names that do not match use up
      // the allowance too.
      if (count_examined()) return;
      switch (find_entry_type(listing->fd(), **entry)) {
        case EntryType::Regular:
          consider_file(directory.path, name);
          break;
        case EntryType::Directory:
          if (recursive_) consider_directory(directory, name);
          break;
        case EntryType::Unreadable:
          ++unreadable_;
          break;
        case EntryType::Other:
          break;
      }
    }
  }

  // Counts one entry; true when that is one too many and the whole walk stops.
  bool count_examined() {
    // The entry that reaches the limit is still handled; only the one after it stops the walk. A
    // tree with exactly kFindMaxEntries entries is therefore not marked truncated.
    if (++examined_ <= kFindMaxEntries) return false;
    truncated_ = true;
    stopped_ = true;
    return true;
  }

  void consider_file(const fs::path& directory, std::string_view name) {
    std::string shown = assets_fs::lossy_text(name);
    // The name test comes first: names that do not match cost no policy query.
    if (unicode_lower_case(shown).find(needle_) == std::string::npos) return;
    // Built from the raw bytes of the name. The display text may have characters replaced and
    // would then name a different file.
    const fs::path joined = directory / std::string(name);
    // A path that cannot be reported as text is left out, but not silently.
    if (!is_valid_utf8(joined.native())) {
      ++unreadable_;
      return;
    }
    auto accepted = resolve_ai_path_argument(joined.native(), index_, storage_, settings_);
    // A refused file leaves no trace, neither in the results nor in the unreadable count.
    if (!accepted) return;
    struct stat st {};
    if (::stat(accepted->c_str(), &st) != 0) {
      ++unreadable_;
      return;
    }
    found_.push_back(FoundFile{accepted->native(), std::move(shown), static_cast<std::uint64_t>(st.st_size),
                               find_modified_ms(st)});
  }

  void consider_directory(const PendingDirectory& directory, std::string_view name) {
    // Judged before the depth is tested, so a directory the policy refuses does not mark the
    // result as truncated.
    auto accepted = resolve_ai_path_argument((directory.path / std::string(name)).native(), index_, storage_, settings_);
    if (!accepted) return;
    // The start has depth 0 and directories at depth kFindMaxDepth are still listed. With a limit
    // of 3, levels 0 to 3 would be read, and a directory found in level 3 would only set the
    // truncation mark.
    if (directory.depth > kFindMaxDepth - 1) {
      truncated_ = true;
      return;
    }
    stack_.push_back(PendingDirectory{std::move(*accepted), directory.depth + 1});
  }

  Storage& storage_;
  const Config& settings_;
  const LibraryPathIndex& index_;
  const std::string needle_;
  const bool recursive_;
  std::vector<PendingDirectory> stack_;
  std::vector<FoundFile> found_;
  std::size_t examined_ = 0;
  std::int64_t unreadable_ = 0;
  bool truncated_ = false;
  // Set by the entry limit alone. The depth limit sets truncated_ but lets the walk continue with
  // other directories.
  bool stopped_ = false;
};

json::Value find_file_json(FoundFile&& file) {
  json::Object out;
  out.append("path", std::move(file.path));
  out.append("name", std::move(file.name));
  out.append("size", file.size);
  out.append("modified", file.modified);
  return out;
}

}  // namespace

const json::Record<FindArgs>& describe(json::Tag<FindArgs>) {
  static const auto& r = json::describe_record<FindArgs>("FindArgs", [](json::Record<FindArgs>& r) {
    // A misspelled or doubled key fails the decoding, so a client learns of it instead of getting
    // a search with an option silently dropped.
    r.unknown_keys(json::UnknownKeys::Refuse).repeated_keys(json::RepeatedKeys::Refuse).positional(false);
    r.field("directory", &FindArgs::directory).required();
    r.field("nameContains", &FindArgs::name_contains);
    r.field("recursive", &FindArgs::recursive);
    r.field("limit", &FindArgs::limit);
  });
  return r;
}

Result<json::Value> find_files(Storage& storage, const Config& settings, const json::Value& arguments) {
  auto decoded = json::decode<FindArgs>(arguments);
  if (!decoded) return err("Invalid arguments: " + std::move(decoded).error());
  const FindArgs& args = *decoded;
  const std::uint32_t limit = args.limit.value_or(kFindDefaultLimit);
  // Values out of range are refused, not clamped, and before the index is built: a limit of 0 or
  // 101 is an error.
  if (limit < 1 || limit > kFindMaxLimit || args.name_contains.size() > kFindMaxNeedleBytes)
    return err(std::string(kFindInvalidLimitOrName));

  TOVA_TRY(const std::shared_ptr<const LibraryPathIndex> index, build_library_path_index(storage));
  TOVA_TRY(fs::path start, resolve_ai_path_argument(args.directory, *index, storage, settings));
  struct stat st {};
  // The policy accepts plain files too, so the start still has to be shown to be a directory.
  if (::stat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return err(std::string(kFindChooseDirectory));

  FindWalk walk(storage, settings, *index, unicode_lower_case(args.name_contains), args.recursive);
  walk.run(std::move(start));

  std::vector<FoundFile>& found = walk.found();
  // Newest first, with the path deciding between equal times, so the order does not depend on how
  // directories were listed. It must precede the cut: with 31 matches and a limit of 30, the
  // oldest is the one dropped.
  std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.path < b.path;
  });
  bool truncated = walk.truncated();
  if (found.size() > limit) {
    truncated = true;
    found.resize(limit);
  }
  json::Array files;
  files.reserve(found.size());
  for (FoundFile& file : found) files.push_back(find_file_json(std::move(file)));

  json::Object out;
  out.append("files", std::move(files));
  out.append("truncated", truncated);
  out.append("unreadableEntries", walk.unreadable());
  return out;
}

Result<json::Value> find_files_tool(const DeviceToolCall& call, const json::Value& arguments) {
  TOVA_TRY(LockedAutomation locked, lock_automation_state(*call.automation));
  TOVA_TRY(const Config settings, recheck_tool_permission(locked, "find_files"));
  if (!call.storage) return err(std::string(kTransferStateUnavailable));
  // Released before the automation state, in the reverse order of taking.
  TOVA_TRY(StorageReadGuard store, read_storage_state(*call.storage));
  // Both guards live until this returns, so the store stays readable for the whole walk.
  return find_files(*store, settings, arguments);
}

}  // namespace tova::automation
