#include "privacy_model/retired_caches.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "core/crypto.h"
#include "core/folder_listing.h"
#include "core/fs_util.h"
#include "privacy_model/files.h"

namespace tova::privacy_model {

namespace fs = std::filesystem;

namespace {

// Deeper trees than any description accepts are refused by removal too, so its recursion stays
// small even when the tree grew after it was described.
constexpr int kRetiredRemovalDepthLimit = 1024;

Err<std::string> retired_error(std::string_view code) { return err(std::string(code)); }

const RetiredCacheFolder* find_retired_cache(std::string_view id) {
  for (const auto& cache : RETIRED_MODEL_CACHES)
    if (cache.id == id) return &cache;
  return nullptr;
}

// The cache root's own folder, opened without following a final link. Nothing when it does not
// exist; the errno otherwise.
Result<std::optional<UniqueFd>, int> open_retired_root(const fs::path& root) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() >= 0) return std::optional<UniqueFd>(std::move(fd));
  if (errno == ENOENT) return std::optional<UniqueFd>();
  return err(errno);
}

// The names in an open folder, "." and ".." left out; false on any read failure.
bool retired_folder_names(int dirfd, std::vector<std::string>& names) {
  auto listed = list_folder_names_at(dirfd);
  if (!listed) return false;
  names.insert(names.end(), std::make_move_iterator(listed->begin()), std::make_move_iterator(listed->end()));
  return true;
}

class RetiredDigestFeed {
 public:
  void bytes(std::string_view text) { digest_.update(text.data(), text.size()); }
  void byte(std::uint8_t value) { digest_.update(&value, 1); }
  void le64(std::uint64_t value) {
    std::uint8_t out[8];
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    digest_.update(out, sizeof out);
  }
  void le128(unsigned __int128 value) {
    std::uint8_t out[16];
    for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    digest_.update(out, sizeof out);
  }
  std::string hex() { return hex_lower(digest_.finish()); }

 private:
  Sha256 digest_;
};

// One entry still to visit: the folder that holds it (kept open while any of its entries waits),
// its name there, its path relative to the cache folder and its level.
struct RetiredPendingEntry {
  std::shared_ptr<UniqueFd> parent;
  std::string name;
  std::string relative;
  std::uint32_t level = 0;
};

// Deletes an entry and, for a folder, everything in it; links are removed, never followed. An
// entry someone else removed meanwhile counts as removed.
bool remove_retired_entry_at(int dirfd, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT;
  if (depth > kRetiredRemovalDepthLimit) return false;
  UniqueFd folder(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return false;
  std::vector<std::string> names;
  if (!retired_folder_names(folder.get(), names)) return false;
  for (const std::string& inner : names)
    if (!remove_retired_entry_at(folder.get(), inner, depth + 1)) return false;
  return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

const json::Record<RetiredModelCache>& describe(json::Tag<RetiredModelCache>) {
  static const auto& r = json::describe_record<RetiredModelCache>("RetiredModelCache", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(false);
    r.field("id", &RetiredModelCache::id).required();
    r.field("bytes", &RetiredModelCache::bytes).required();
    r.field("token", &RetiredModelCache::token).required();
  });
  return r;
}

Result<fs::path> retired_cache_root() {
  auto root = privacy_model_cache_root();
  if (!root) return retired_error(kCleanupUnavailable);
  return *root / "Tovaline";
}

Result<fs::path> retired_cache_path(const fs::path& root, std::string_view id) {
  const RetiredCacheFolder* cache = find_retired_cache(id);
  if (!cache) return retired_error(kCleanupInvalid);
  if (root.native().empty() || root.native().front() != '/') return retired_error(kCleanupUnavailable);
  // The model folder's guard: the root and every ancestor, only a link owned by root accepted.
  if (!check_model_folder_links(root)) return retired_error(kCleanupUnavailable);
  return root / std::string(cache->folder);
}

namespace retired_caches_internal {

Result<std::optional<RetiredModelCache>> describe_retired_cache(const fs::path& root, std::string_view id,
                                                                const WalkLimits& limits) {
  TOVA_TRY(const fs::path folder, retired_cache_path(root, id));
  auto opened = open_retired_root(root);
  if (!opened) return retired_error(kCleanupUnavailable);
  if (!opened->has_value()) return std::optional<RetiredModelCache>();
  auto root_fd = std::make_shared<UniqueFd>(std::move(**opened));
  const std::string folder_name = folder.filename().native();

  struct stat own {};
  if (::fstatat(root_fd->get(), folder_name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<RetiredModelCache>();
    return retired_error(kCleanupUnavailable);
  }
  if (!S_ISDIR(own.st_mode)) return retired_error(kCleanupUnavailable);

  RetiredDigestFeed feed;
  feed.bytes(id);
  feed.bytes(root.native());
  std::vector<RetiredPendingEntry> stack;
  stack.push_back({root_fd, folder_name, std::string(), 0});
  std::uint64_t visited = 0;
  std::uint64_t total = 0;
  while (!stack.empty()) {
    RetiredPendingEntry entry = std::move(stack.back());
    stack.pop_back();
    if (++visited > limits.entries || entry.level > limits.levels) return retired_error(kCleanupUnavailable);
    struct stat st {};
    if (::fstatat(entry.parent->get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return retired_error(kCleanupChanged);
    const bool is_dir = S_ISDIR(st.st_mode);
    const bool is_link = S_ISLNK(st.st_mode);
    feed.bytes(entry.relative);
    feed.byte(0);
    feed.byte(is_dir ? 1 : 0);
    feed.byte(is_link ? 1 : 0);
    feed.le64(static_cast<std::uint64_t>(st.st_size));
    if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) return retired_error(kCleanupUnavailable);
    unsigned __int128 modified = 0;
    if (st.st_mtim.tv_sec >= 0)
      modified = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                 static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    feed.le128(modified);
    feed.le64(static_cast<std::uint64_t>(st.st_dev));
    feed.le64(static_cast<std::uint64_t>(st.st_ino));
    feed.le64(static_cast<std::uint64_t>(st.st_ctim.tv_sec));
    feed.le64(static_cast<std::uint64_t>(st.st_ctim.tv_nsec));
    // A link is neither followed nor counted.
    if (is_link) continue;
    if (is_dir) {
      auto dir = std::make_shared<UniqueFd>(
          ::openat(entry.parent->get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dir->get() < 0) return retired_error(kCleanupUnavailable);
      // The folder listed must be the one just described, not one put in its place meanwhile.
      struct stat opened_st {};
      if (::fstat(dir->get(), &opened_st) != 0) return retired_error(kCleanupUnavailable);
      if (opened_st.st_dev != st.st_dev || opened_st.st_ino != st.st_ino) return retired_error(kCleanupChanged);
      std::vector<std::string> names;
      if (!retired_folder_names(dir->get(), names)) return retired_error(kCleanupUnavailable);
      std::sort(names.begin(), names.end());
      for (std::string& name : names) {
        std::string relative = entry.relative.empty() ? name : entry.relative + "/" + name;
        stack.push_back({dir, std::move(name), std::move(relative), entry.level + 1});
      }
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (total > UINT64_MAX - size) return retired_error(kCleanupUnavailable);
      total += size;
      continue;
    }
    // Pipes, sockets and devices have no place in a model cache.
    return retired_error(kCleanupUnavailable);
  }
  return std::optional<RetiredModelCache>(RetiredModelCache{std::string(id), total, feed.hex()});
}

}  // namespace retired_caches_internal

Result<std::optional<RetiredModelCache>> describe_retired_cache(const fs::path& root, std::string_view id) {
  return retired_caches_internal::describe_retired_cache(root, id, retired_caches_internal::WalkLimits{});
}

Result<std::vector<RetiredModelCache>> list_retired_caches() {
  PoisonLock lock(RETIRED_CACHE_LOCK);
  if (RETIRED_CACHE_LOCK.poisoned()) return retired_error(kCleanupUnavailable);
  TOVA_TRY(const fs::path root, retired_cache_root());
  std::vector<RetiredModelCache> entries;
  for (const auto& cache : RETIRED_MODEL_CACHES) {
    TOVA_TRY(auto entry, describe_retired_cache(root, cache.id));
    if (entry) entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<fs::path> resolve_retired_cache_for_open(std::string_view id) {
  TOVA_TRY(const fs::path root, retired_cache_root());
  TOVA_TRY(auto entry, describe_retired_cache(root, id));
  if (!entry) return retired_error(kCleanupChanged);
  return retired_cache_path(root, id);
}

Status<> remove_retired_cache(std::string_view id, std::string_view token) {
  PoisonLock lock(RETIRED_CACHE_LOCK);
  if (RETIRED_CACHE_LOCK.poisoned()) return retired_error(kCleanupUnavailable);
  TOVA_TRY(const fs::path root, retired_cache_root());
  TOVA_TRY(auto entry, describe_retired_cache(root, id));
  if (!entry || entry->token != token) return retired_error(kCleanupChanged);
  TOVA_TRY(const fs::path folder, retired_cache_path(root, id));
  auto opened = open_retired_root(root);
  if (!opened) return retired_error(kCleanupFailed);
  if (opened->has_value() && !remove_retired_entry_at((*opened)->get(), folder.filename().native(), 0))
    return retired_error(kCleanupFailed);
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return retired_error(kCleanupChanged);
  if (errno != ENOENT && errno != ENOTDIR) return retired_error(kCleanupFailed);
  return ok_status();
}

}  // namespace tova::privacy_model
