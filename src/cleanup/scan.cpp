#include "cleanup/scan.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/clock.h"
#include "core/text_util.h"
#include "core/json.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/gc.h"
#include "storage/store.h"
#include "core/crypto.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileLabel = "清理文件";
constexpr std::size_t kSha256Length = 64;

constexpr std::string_view kFileMissing = "CLEANUP_FILE_MISSING";
constexpr std::string_view kScanFileChanged = "CLEANUP_FILE_CHANGED";
constexpr std::string_view kIdentityMissing = "CLEANUP_FILE_IDENTITY_MISSING";

constexpr std::string_view kReasonMissing = "missing";
constexpr std::string_view kReasonChanged = "changed";
constexpr std::string_view kReasonUnreadable = "unreadable";
constexpr std::string_view kReasonIdentity = "identity_missing";
constexpr std::string_view kReasonUnsafe = "unsafe";

struct ScanRoot {
  fs::path root;       // as obtained: files are joined to it
  fs::path canonical;  // containment tests and the token
};

Result<ScanRoot, StorageError> obtain_root(const Storage& storage) {
  TOVA_TRY(auto root, cleanup_storage_root(storage));
  TOVA_TRY(auto canonical, resolve_gc_data_dir(root));
  return ScanRoot{std::move(root), std::move(canonical)};
}

// The last plain name of a stored relative path ("a/b/" gives "b"); none for an empty path, one
// made of "." only, or one ending in "..".
std::optional<std::string_view> last_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view piece = path.substr(i, j - i);
    if (!piece.empty() && piece != ".") last = piece;
    i = j + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

bool has_code(const StorageError& error, std::string_view code) {
  const auto* data = error.as<StorageError::InvalidData>();
  return data && data->message == code;
}

bool is_not_found(const std::error_code& code) { return code == std::errc::no_such_file_or_directory; }

// The reason of a failed candidate, from its error alone.
std::string_view reason_of(const StorageError& error) {
  if (error.as<StorageError::Integrity>()) return kReasonUnsafe;
  if (error.as<StorageError::InvalidData>()) {
    if (has_code(error, kIdentityMissing)) return kReasonIdentity;
    if (has_code(error, kFileMissing)) return kReasonMissing;
    if (has_code(error, kScanFileChanged)) return kReasonChanged;
    return kReasonUnreadable;
  }
  if (const auto* io = error.as<StorageError::Io>())
    return is_not_found(io->source) ? kReasonMissing : kReasonUnreadable;
  return kReasonUnreadable;
}

// A second look at the path that was being tested before it is shown to the user: it must lie
// under the root, the root must still resolve to the same place, no component may be a symbolic
// link and what exists of it must resolve inside the root. Gives the reason that replaces the
// error's own, or none when the path passes.
std::optional<std::string_view> examine_path(const ScanRoot& root, const fs::path& path) {
  const auto rest = relative_path_within(root.root, path);
  if (!rest) return kReasonUnsafe;
  auto again = assets_fs::canonical(root.root);
  if (!again) return kReasonUnreadable;
  if (*again != root.canonical) return kReasonUnsafe;

  fs::path deepest = root.root;
  const std::string& text = rest->native();
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    const std::string piece = text.substr(i, j - i);
    i = j + 1;
    if (piece.empty()) continue;
    if (piece == "." || piece == "..") return kReasonUnsafe;
    const fs::path next = deepest / piece;
    auto st = assets_fs::lstat_path(next);
    if (!st) {
      if (is_not_found(st.error())) break;
      return kReasonUnreadable;
    }
    if (S_ISLNK(st->st_mode)) return kReasonUnsafe;
    deepest = next;
  }
  auto real = assets_fs::canonical(deepest);
  if (!real) return kReasonUnreadable;
  if (!relative_path_within(root.canonical, *real)) return kReasonUnsafe;
  return std::nullopt;
}

// One candidate's failure: the error and, once a file path was formed, the path being tested.
struct CandidateFailure {
  StorageError error;
  std::optional<fs::path> path;
};

SkippedCleanupEntry skipped_without_path(std::int64_t id, std::string_view reason) {
  SkippedCleanupEntry s;
  s.id = id;
  s.reason = std::string(reason);
  return s;
}

SkippedCleanupEntry describe_failure(const ScanRoot& root, const CleanupEntry& entry, bool annotation_file,
                                     const CandidateFailure& failure) {
  std::string_view reason = reason_of(failure.error);
  if (failure.error.as<StorageError::Integrity>() || !failure.path)
    return skipped_without_path(entry.asset_file_pk, reason);
  if (auto changed = examine_path(root, *failure.path); changed && *changed != reason)
    return skipped_without_path(entry.asset_file_pk, *changed);

  SkippedCleanupEntry s = skipped_without_path(entry.asset_file_pk, reason);
  if (entry.managed_path)
    if (auto name = last_name(*entry.managed_path)) s.name = lossy_utf8(*name);
  s.path = lossy_utf8(failure.path->native());
  if (reason != kReasonMissing) return s;

  // A missing file: the entry token lets the UI offer to clear the entry, unless an annotation
  // document still names it. The check's directory handles go with its result right here.
  auto check = check_missing_entry(root.root, entry);
  if (check) {
    if (annotation_file)
      s.clear_blocked_reason = "linked";
    else
      s.token = std::move(check->token);
    return s;
  }
  const StorageError& e = check.error();
  if (has_code(e, "CLEANUP_MISSING_ENTRY_CHANGED") || has_code(e, "CLEANUP_MISSING_FILE_PRESENT")) {
    s.reason = std::string(kReasonChanged);
    return s;
  }
  if (has_code(e, "CLEANUP_MISSING_PATH_UNSAFE")) return skipped_without_path(entry.asset_file_pk, kReasonUnsafe);
  s.reason = std::string(kReasonUnreadable);
  return s;
}

// Steps 4 to 10 of one candidate: where the file is, that it is a regular file inside the data
// directory with the stored size, and its item.
Result<CleanupFileItem, CandidateFailure> verify_candidate(const ScanRoot& root, const CleanupEntry& entry) {
  const std::string& managed = *entry.managed_path;
  const auto fail = [](StorageError error, std::optional<fs::path> path = std::nullopt) {
    return CandidateFailure{std::move(error), std::move(path)};
  };
  if (auto safe = check_gc_managed_path(managed); !safe) return err(fail(std::move(safe).error()));

  fs::path path = root.root / managed;
  auto exists = check_gc_path(path);
  if (!exists) return err(fail(std::move(exists).error(), path));
  if (!*exists) {
    if (!entry.quarantine_path) return err(fail(coded_storage_error(kFileMissing), path));
    if (auto safe = check_gc_managed_path(*entry.quarantine_path); !safe) return err(fail(std::move(safe).error()));
    path = root.root / *entry.quarantine_path;
  }
  if (auto meta = gc_file_metadata(root.root, root.canonical, path, kFileLabel); !meta)
    return err(fail(std::move(meta).error(), path));
  if (!entry.byte_size || !entry.sha256 || entry.sha256->size() != kSha256Length)
    return err(fail(coded_storage_error(kIdentityMissing), path));
  auto st = assets_fs::lstat_path(path);
  if (!st) return err(fail(io_error_with_path("读取清理文件", path, st.error()), path));
  if (static_cast<std::uint64_t>(st->st_size) != *entry.byte_size)
    return err(fail(coded_storage_error(kScanFileChanged), path));
  auto token = cleanup_file_token(root.canonical, entry);
  if (!token) return err(fail(std::move(token).error(), path));

  CleanupFileItem item;
  item.id = entry.asset_file_pk;
  item.token = std::move(token).value();
  if (auto name = last_name(managed)) item.name = lossy_utf8(*name);
  item.path = lossy_utf8(path.native());
  item.location = std::move(path);
  item.kind = std::string(cleanup_file_kind(fs::path(managed)));
  item.size = *entry.byte_size;
  item.modified_at_ms = entry.modified_at_ms;
  item.retained = entry.retained;
  item.retry = entry.retry;
  item.sha256 = *entry.sha256;
  return item;
}

// Several rows naming one file on disk list it once: the first whose stored digest is the file's.
// A group's file is hashed once; a group whose file cannot be hashed is dropped whole.
std::vector<CleanupFileItem> reduce_duplicates(std::vector<CleanupFileItem> items) {
  std::vector<std::string> keys;
  keys.reserve(items.size());
  std::unordered_map<std::string, std::size_t> sizes;
  for (const auto& item : items) {
    keys.push_back(comparable_path(item.location));
    ++sizes[keys.back()];
  }
  struct GroupState {
    std::optional<std::string> digest;  // none: hashing failed
    bool kept = false;
  };
  std::unordered_map<std::string, GroupState> groups;
  std::vector<CleanupFileItem> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (sizes[keys[i]] == 1) {
      out.push_back(std::move(items[i]));
      continue;
    }
    auto found = groups.find(keys[i]);
    if (found == groups.end()) {
      GroupState state;
      if (auto digest = sha256_of_gc_file(items[i].location)) state.digest = std::move(digest).value();
      found = groups.emplace(keys[i], std::move(state)).first;
    }
    GroupState& group = found->second;
    if (group.kept || !group.digest || !equal_ignore_ascii_case(*group.digest, items[i].sha256)) continue;
    group.kept = true;
    out.push_back(std::move(items[i]));
  }
  return out;
}

}  // namespace

std::string_view cleanup_file_kind(const fs::path& path) {
  const auto name = last_name(path.native());
  if (!name) return "file";
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "file";
  const std::string_view ext = name->substr(dot + 1);
  if (ext.empty() || !is_valid_utf8(ext)) return "file";
  const std::string lower = assets_fs::ascii_lower(ext);
  static constexpr std::string_view kImages[] = {"png", "jpg",  "jpeg", "gif",  "bmp", "webp",
                                                 "tif", "tiff", "avif", "heic", "ico", "svg"};
  static constexpr std::string_view kTexts[] = {"txt", "md", "csv", "tsv", "json", "log", "xml",  "html", "css",
                                                "js",  "ts", "rs",  "py",  "yaml", "yml", "toml", "ini",  "conf"};
  for (std::string_view e : kImages)
    if (lower == e) return "image";
  for (std::string_view e : kTexts)
    if (lower == e) return "text";
  return "file";
}

Result<std::string, StorageError> cleanup_file_token(const fs::path& canonical_root, const CleanupEntry& entry) {
  if (!entry.managed_path || !entry.byte_size || !entry.sha256) return err(coded_storage_error(kIdentityMissing));
  if (!is_valid_utf8(*entry.managed_path) || !is_valid_utf8(*entry.sha256))
    return err(json_error("path contains invalid UTF-8 characters"));
  std::string input = "[";
  json::append_quoted(input, comparable_path(canonical_root));
  input += ',';
  input += std::to_string(entry.asset_file_pk);
  input += ',';
  json::append_quoted(input, *entry.managed_path);
  input += ',';
  input += std::to_string(*entry.byte_size);
  input += ',';
  json::append_quoted(input, *entry.sha256);
  input += ']';
  return sha256_hex_of(input);
}

Result<CleanupScan, StorageError> scan_cleanup_files(Storage& storage) {
  TOVA_TRY(const ScanRoot root, obtain_root(storage));
  // The read connection is held for the inventory only; the disk work below needs none.
  TOVA_TRY(const CleanupInventory inventory, run_read_transaction(storage, [&](db::Connection& conn) {
             return load_cleanup_inventory(conn, root.root, clock().now_ms());
           }));

  CleanupScan scan;
  std::vector<CleanupFileItem> items;
  for (const CleanupEntry& entry : inventory.entries) {
    const std::int64_t id = entry.asset_file_pk;
    if (inventory.in_use.count(id) || !inventory.releasable.count(id) || !entry.managed_path) continue;
    auto item = verify_candidate(root, entry);
    if (item) {
      items.push_back(std::move(item).value());
      continue;
    }
    ++scan.unavailable;
    if (scan.skipped.size() >= kCleanupSkippedLimit) continue;
    scan.skipped.push_back(describe_failure(root, entry, inventory.annotation_files.count(id) != 0, item.error()));
  }
  scan.items = reduce_duplicates(std::move(items));
  return scan;
}

Result<Unit, StorageError> verify_cleanup_selection(Storage& storage, const CleanupFileItem& item,
                                                    std::string_view token) {
  if (token != item.token) return err(coded_storage_error(kScanFileChanged));
  TOVA_TRY(const ScanRoot root, obtain_root(storage));
  TOVA_CHECK(gc_file_metadata(root.root, root.canonical, item.location, kFileLabel));
  TOVA_TRY(const std::string digest, sha256_of_gc_file(item.location));
  if (!equal_ignore_ascii_case(digest, item.sha256)) return err(coded_storage_error(kScanFileChanged));
  return Unit{};
}

}  // namespace tova
