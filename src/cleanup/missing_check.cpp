// The on-disk proof that a managed entry's file is gone: every place the collector could have put
// it is looked at without following symbolic links, the directories on the way are kept open so
// they cannot be swapped while the caller acts, and the facts seen are bound into one token.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>
#include <utility>

#include "cleanup/inventory.h"
#include "core/json_record.h"
#include "core/text_util.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/gc.h"
#include "core/crypto.h"
#include "core/path_components.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

// Names the token's purpose and version; 18 bytes.
constexpr std::string_view kMissingTokenDomain = "tovaline-missing/1";
// The text is hashed into the token, so changing it makes tokens issued earlier stop matching. The
// assert notices a changed length, not swapped characters.
static_assert(kMissingTokenDomain.size() == 18);

// Four outcomes kept apart: a path or link that rules the check out, facts that no longer agree,
// something found at a candidate place, and a system call that failed and so proves nothing either
// way.
StorageError unsafe() { return coded_storage_error("CLEANUP_MISSING_PATH_UNSAFE"); }
StorageError changed() { return coded_storage_error("CLEANUP_MISSING_ENTRY_CHANGED"); }
StorageError present() { return coded_storage_error("CLEANUP_MISSING_FILE_PRESENT"); }
StorageError check_failed() { return coded_storage_error("CLEANUP_MISSING_CHECK_FAILED"); }

// A stored relative path's components, split as the collector's path check splits it.
std::vector<PathComponent> components_of(std::string_view path) { return split_path_components(path); }

// Device and inode are read from the open handle. While the handle stays open the inode cannot be
// freed and reused, so the pair keeps naming this directory.
struct OpenedDirectory {
  UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
};

// Opens a directory without following a final symbolic link and proves by its handle that it is
// one.
Result<OpenedDirectory, StorageError> open_directory(const fs::path& path) {
  // Looking first lets a link or plain file report as unsafe; a link put there afterwards makes
  // the open fail instead, as O_NOFOLLOW refuses it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return err(check_failed());
  if (!S_ISDIR(st.st_mode)) return err(unsafe());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return err(check_failed());
  // The name may have passed to another directory since the lstat, so the identity comes from what
  // was really opened.
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) return err(check_failed());
  if (!S_ISDIR(held.st_mode)) return err(unsafe());
  return OpenedDirectory{std::move(fd), held.st_dev, held.st_ino};
}

// True when `path` is `root` or lies below it, compared by components.
bool lies_within(const fs::path& root, const fs::path& path) {
  // Comparing components keeps /s/rootkit out of /s/root, which a text prefix would let in. Both
  // paths must already be canonical, since a ".." is compared as a plain name and not resolved.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// One directory of the walk as the token records it, with its path relative to the root and "" for
// the root itself.
struct DirectoryIdentity {
  std::string relative;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The facts of an entry that its token binds, in the order the token writes them.
struct QueueTokenFacts {
  std::int64_t id = 0;
  std::string managed;
  std::string sha256;
  std::uint64_t size = 0;
  std::int64_t eligible_at = 0;
  std::string state;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t attempts = 0;
};
// Queue facts are bound along with the file's, so a changed attempt count or update time gives
// another token even when the file row is the same.
struct EntryTokenFacts {
  std::int64_t id = 0;
  std::int64_t asset_id = 0;
  std::string role;
  std::optional<std::string> managed;
  std::optional<std::string> external;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
  std::int64_t created_at = 0;
  std::int64_t modified_at = 0;
  bool retained = false;
  std::optional<std::int64_t> retained_at;
  std::optional<std::string> retained_reason;
  bool is_present = false;
  std::optional<std::string> quarantine;
  bool retry = false;
  std::optional<QueueTokenFacts> queue;
};

// The registration order is the order of the encoded text and so affects the hash. A member added
// to the struct but not registered here would stay out of the token.
const json::Record<QueueTokenFacts>& describe(json::Tag<QueueTokenFacts>) {
  static const auto& r = json::describe_record<QueueTokenFacts>("QueueTokenFacts", [](auto& r) {
    r.field("id", &QueueTokenFacts::id);
    r.field("managed", &QueueTokenFacts::managed);
    r.field("sha256", &QueueTokenFacts::sha256);
    r.field("size", &QueueTokenFacts::size);
    r.field("eligible_at", &QueueTokenFacts::eligible_at);
    r.field("state", &QueueTokenFacts::state);
    r.field("created_at", &QueueTokenFacts::created_at);
    r.field("updated_at", &QueueTokenFacts::updated_at);
    r.field("attempts", &QueueTokenFacts::attempts);
  });
  return r;
}

const json::Record<EntryTokenFacts>& describe(json::Tag<EntryTokenFacts>) {
  static const auto& r = json::describe_record<EntryTokenFacts>("EntryTokenFacts", [](auto& r) {
    r.field("id", &EntryTokenFacts::id);
    r.field("asset_id", &EntryTokenFacts::asset_id);
    r.field("role", &EntryTokenFacts::role);
    r.field("managed", &EntryTokenFacts::managed);
    r.field("external", &EntryTokenFacts::external);
    r.field("size", &EntryTokenFacts::size);
    r.field("sha256", &EntryTokenFacts::sha256);
    r.field("created_at", &EntryTokenFacts::created_at);
    r.field("modified_at", &EntryTokenFacts::modified_at);
    r.field("retained", &EntryTokenFacts::retained);
    r.field("retained_at", &EntryTokenFacts::retained_at);
    r.field("retained_reason", &EntryTokenFacts::retained_reason);
    r.field("is_present", &EntryTokenFacts::is_present);
    r.field("quarantine", &EntryTokenFacts::quarantine);
    r.field("retry", &EntryTokenFacts::retry);
    r.field("queue", &EntryTokenFacts::queue);
  });
  return r;
}

EntryTokenFacts token_facts(const CleanupEntry& e) {
  EntryTokenFacts f;
  f.id = e.asset_file_pk;
  f.asset_id = e.asset_pk;
  f.role = e.role;
  f.managed = e.managed_path;
  f.external = e.external_path;
  f.size = e.byte_size;
  f.sha256 = e.sha256;
  f.created_at = e.created_at_ms;
  f.modified_at = e.modified_at_ms;
  f.retained = e.retained;
  f.retained_at = e.retained_at_ms;
  f.retained_reason = e.retained_reason;
  f.is_present = e.is_present;
  f.quarantine = e.quarantine_path;
  f.retry = e.retry;
  if (e.queue) {
    const auto& q = *e.queue;
    // Filled by position, so the order must follow the members of QueueTokenFacts; the last three
    // are all integers, and swapping them would still compile.
    f.queue = QueueTokenFacts{q.gc_pk,        q.managed_path,  q.expected_sha256, q.expected_byte_size, q.eligible_at_ms,
                              q.state,        q.created_at_ms, q.updated_at_ms,   q.attempts};
  }
  return f;
}

StorageError invalid_utf8_path() { return json_error("path contains invalid UTF-8 characters"); }

// Hashes the domain, the root, the entry's facts, the candidates and the directories, in that
// order. Both lists keep the order of the walk, so equal facts over an unchanged tree give the
// same token, while a directory that was replaced, added or removed along the way gives another.
Result<std::string, StorageError> entry_token(const std::string& canonical_root, const CleanupEntry& entry,
                                              const std::vector<std::string>& candidates,
                                              const std::vector<DirectoryIdentity>& directories) {
  json::Array candidate_list;
  for (const auto& c : candidates) {
    // Refused rather than replaced, because replacement characters could give two different paths
    // the same text and so the same token.
    if (!is_valid_utf8(c)) return err(invalid_utf8_path());
    candidate_list.emplace_back(c);
  }
  json::Array directory_list;
  for (const auto& d : directories) {
    if (!is_valid_utf8(d.relative)) return err(invalid_utf8_path());
    // For "a/b.bin" with folder a present the list holds two items: "" with the root's device and
    // inode, then "a" with its own.
    directory_list.emplace_back(json::Array{json::Value(d.relative), json::Array{json::Value(d.device), json::Value(d.inode)}});
  }
  json::Array input{json::Value(kMissingTokenDomain), json::Value(comparable_path(canonical_root)),
                    json::encode(token_facts(entry)), json::Value(std::move(candidate_list)),
                    json::Value(std::move(directory_list))};
  // JSON quotes and separates the values, so neighbouring texts cannot run together and hash
  // alike.
  return sha256_hex_of(json::to_compact(json::Value(std::move(input))));
}

}  // namespace

// Succeeds only when each candidate place reports ENOENT. The stored is_present flag does not
// affect the verdict; it is merely bound into the token. On an early return the handles opened so
// far close with their owners.
Result<MissingCheck, StorageError> check_missing_entry(const fs::path& root, const CleanupEntry& entry) {
  // 1. Only a managed file with a safe, non-empty relative path can be proven missing.
  if (!entry.managed_path || entry.managed_path->empty() || entry.external_path) return err(unsafe());
  const std::string& managed = *entry.managed_path;
  if (!check_gc_managed_path(managed)) return err(unsafe());

  // 2-4. Every place the file could still be: its own, the collector's trash name, the quarantine.
  std::vector<std::string> candidates{managed};
  if (entry.queue) {
    const auto& q = *entry.queue;
    if (!check_gc_managed_path(q.managed_path)) return err(unsafe());
    // The queue row must describe this very file by path, size and hash. An entry without a size
    // or hash cannot be matched and counts as changed; the hash may differ in letter case.
    const bool same_file = components_of(q.managed_path) == components_of(managed) && entry.byte_size &&
                           *entry.byte_size == q.expected_byte_size && entry.sha256 &&
                           equal_ignore_ascii_case(*entry.sha256, q.expected_sha256);
    if (!same_file) return err(changed());
    // Derived from the queue key and path, so this place is checked even when the row records no
    // quarantine path. If the row names the same place, it is simply walked twice.
    candidates.push_back(default_quarantine_path(q.gc_pk, managed));
  }
  if (entry.quarantine_path) {
    if (!check_gc_managed_path(*entry.quarantine_path)) return err(unsafe());
    candidates.push_back(*entry.quarantine_path);
  }

  // 5. The root, resolved and held.
  auto canonical_root = assets_fs::canonical(root);
  if (!canonical_root) return err(check_failed());
  // Opened by the path as given, so a root whose last component is a symbolic link is refused as
  // unsafe.
  TOVA_TRY(auto root_dir, open_directory(root));
  const dev_t root_device = root_dir.device;
  const ino_t root_inode = root_dir.inode;
  MissingCheck check;
  std::vector<DirectoryIdentity> identities{{"", static_cast<std::uint64_t>(root_device), static_cast<std::uint64_t>(root_inode)}};
  // Keeping the root open also keeps its inode number from being reused, which the comparison in
  // step 7 relies on.
  check.directories.push_back(std::move(root_dir.fd));
  std::unordered_set<std::string> opened;  // relative paths of the directories already held

  // 6. Walk each candidate from the root, one component at a time, never through a link.
  for (const auto& candidate : candidates) {
    const auto comps = components_of(candidate);
    fs::path current = root;
    std::string relative;
    // For "a/b/c.bin" this opens a and a/b, then expects c.bin to be absent.
    for (std::size_t k = 0; k < comps.size(); ++k) {
      if (comps[k].kind != PathComponent::Kind::Normal) return err(unsafe());
      current /= std::string(comps[k].text);
      if (!relative.empty()) relative.push_back('/');
      relative.append(comps[k].text);
      struct stat st {};
      if (::lstat(current.c_str(), &st) != 0) {
        // Nothing can exist below a missing component, so the rest need not be looked at. Other
        // errors, such as a denied search, leave the question open and fail the check.
        if (errno == ENOENT) break;
        return err(check_failed());
      }
      // Tested before the last-component case, so a link in the file's own place is unsafe rather
      // than present, whether or not its target exists.
      if (S_ISLNK(st.st_mode)) return err(unsafe());
      // Whatever sits at the final name counts as present, a directory included.
      if (k + 1 == comps.size()) return err(present());
      if (!S_ISDIR(st.st_mode)) return err(unsafe());
      // Candidates may share folders. The component was still looked at again above; only a second
      // handle and a second identity are avoided.
      if (opened.count(relative)) continue;
      TOVA_TRY(auto dir, open_directory(current));
      auto canonical_dir = assets_fs::canonical(current);
      if (!canonical_dir) return err(check_failed());
      // The canonical root dates from before the walk, so a directory that by now resolves outside
      // it is caught here.
      if (!lies_within(*canonical_root, *canonical_dir)) return err(unsafe());
      // Identity and handle are added together, so equal positions in the two lists describe the
      // same directory.
      identities.push_back({relative, static_cast<std::uint64_t>(dir.device), static_cast<std::uint64_t>(dir.inode)});
      check.directories.push_back(std::move(dir.fd));
      opened.insert(relative);
    }
    struct stat st {};
    // Looks once more by the full path however the loop ended, which catches a file that appeared
    // after one of its components was seen missing.
    if (::lstat((root / candidate).c_str(), &st) == 0) return err(present());
    if (errno != ENOENT) return err(check_failed());
  }

  // 7. The root must still be the one the walk started from.
  auto canonical_again = assets_fs::canonical(root);
  if (!canonical_again) return err(check_failed());
  if (*canonical_again != *canonical_root) return err(changed());
  {
    // The same path can carry a new directory after a rename and a recreate, so device and inode
    // are compared too. This second handle closes with the block; the first stays in the result.
    TOVA_TRY(auto again, open_directory(root));
    if (again.device != root_device || again.inode != root_inode) return err(changed());
  }

  // 8. The token over everything seen.
  TOVA_TRY(check.token, entry_token(canonical_root->native(), entry, candidates, identities));
  return check;
}

}  // namespace tova
