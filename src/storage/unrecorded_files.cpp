#include "storage/unrecorded_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "core/text_util.h"
#include "storage/assets_fs.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

bool take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `count` digits.
bool take_digits(std::string_view& s, std::size_t count) {
  if (s.size() < count || !std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(count), is_digit))
    return false;
  s.remove_prefix(count);
  return true;
}

// One or more digits.
bool take_number(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  if (n == 0) return false;
  s.remove_prefix(n);
  return true;
}

// The local date and time as the writers print it into names: "%Y%m%d_%H%M%S".
bool take_stamp(std::string_view& s) { return take_digits(s, 8) && take(s, "_") && take_digits(s, 6); }

// `prefix`, the stamp, at most two "_<digits>" (milliseconds, the counter that makes the name
// free), then "." and an extension without a dot: `extension` when given.
bool is_stamped_name(std::string_view name, std::string_view prefix, std::string_view extension = {}) {
  if (!take(name, prefix) || !take_stamp(name)) return false;
  for (int group = 0; group < 2 && name.starts_with('_'); ++group) {
    name.remove_prefix(1);
    if (!take_number(name)) return false;
  }
  if (!take(name, ".") || name.empty() || name.find('.') != std::string_view::npos) return false;
  return extension.empty() || name == extension;
}

// A reference backup: "clipboard-backup-<pid>-<ns>-<n>_" or "file_<stamp>_" (with "<n>_" when the
// name was taken), then the source's file name.
bool is_backup_name(std::string_view name) {
  std::string_view s = name;
  if (take(s, "clipboard-backup-"))
    return take_number(s) && take(s, "-") && take_number(s) && take(s, "-") && take_number(s) && take(s, "_");
  s = name;
  return take(s, "file_") && take_stamp(s) && take(s, "_") && !s.empty();
}

// A snapshot: the lower-case SHA-256 of its content, then "." and an extension when it has one.
bool is_snapshot_name(std::string_view name) {
  if (name.size() < 64) return false;
  for (char c : name.substr(0, 64))
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  name.remove_prefix(64);
  return name.empty() || (take(name, ".") && !name.empty() && name.find('.') == std::string_view::npos);
}

bool lstat_is(const fs::path& p, mode_t type) {
  auto st = assets_fs::lstat_path(p);
  return st && (st->st_mode & S_IFMT) == type;
}

// The real subfolders of `dir` whose names have `digits` digits.
std::vector<std::string> dated_subfolders(const fs::path& dir, std::size_t digits) {
  std::vector<std::string> out;
  for (auto& name : assets_fs::sorted_entry_names(dir)) {
    std::string_view s = name;
    if (take_digits(s, digits) && s.empty() && lstat_is(dir / name, S_IFDIR)) out.push_back(std::move(name));
  }
  return out;
}

// Whether an asset_files row names the managed path.
StorageResult<bool> is_named(Storage& storage, const std::string& managed_path) {
  TOVA_TRY(auto conn, lock_read_connection(storage));
  TOVA_TRY(auto named, conn->query_i64("SELECT EXISTS(SELECT 1 FROM asset_files WHERE managed_path = ?1)",
                                       {db::SqlValue(managed_path)}));
  return named != 0;
}

}  // namespace

std::optional<std::string_view> unrecorded_file_kind(std::string_view area, std::string_view name) {
  if (area == "paste") {
    if (is_stamped_name(name, "text_", "txt")) return "paste_text";
    if (is_stamped_name(name, "paste_")) return "paste_image";
  } else if (area == "path") {
    if (is_backup_name(name)) return "path_reference_backup";
  } else if (area == "annotations") {
    if (is_snapshot_name(name)) return "annotated_image";
  }
  return std::nullopt;
}

StorageResult<std::vector<UnrecordedFile>> find_unrecorded_asset_files(Storage& storage) {
  std::vector<UnrecordedFile> out;
  auto data_dir = require_data_dir(storage);
  if (!data_dir) return out;
  // The walk starts from the real folder, so a managed path is the path below it as it stands.
  auto root = assets_fs::canonical(*data_dir);
  if (!root) return out;
  const fs::path assets = *root / "assets";
  if (!lstat_is(assets, S_IFDIR)) return out;

  for (const std::string_view area : {"annotations", "paste", "path"}) {
    const fs::path area_dir = assets / area;
    if (!lstat_is(area_dir, S_IFDIR)) continue;
    for (const auto& year : dated_subfolders(area_dir, 4)) {
      for (const auto& month : dated_subfolders(area_dir / year, 2)) {
        const fs::path shard = area_dir / year / month;
        for (const auto& name : assets_fs::sorted_entry_names(shard)) {
          const auto kind = unrecorded_file_kind(area, name);
          if (!kind || !is_valid_utf8(name) || !lstat_is(shard / name, S_IFREG)) continue;
          UnrecordedFile file{shard / name, fmt::format("assets/{}/{}/{}/{}", area, year, month, name), *kind};
          TOVA_TRY(const bool named, is_named(storage, file.managed_path));
          if (!named) out.push_back(std::move(file));
        }
      }
    }
  }
  return out;
}

StorageResult<UnrecordedRegistration> register_unrecorded_asset_file(const StorageWriteGuard& exclusive,
                                                                     const UnrecordedFile& file) {
  Storage& storage = *exclusive;
  UnrecordedRegistration out;
  TOVA_TRY(const bool named, is_named(storage, file.managed_path));
  if (named || !lstat_is(file.path, S_IFREG)) return out;
  auto registered = [&]() -> StorageResult<std::int64_t> {
    TOVA_TRY(auto described, read_managed_asset(storage, file.path, file.kind));
    const auto& occurrence = described.asset.files.front();
    if (!occurrence.managed_path || *occurrence.managed_path != file.managed_path)
      return err(StorageError::integrity("未登记的资源文件不在其资源分片内：" + file.managed_path));
    described.asset.unknown_json.append("recoveredAfterInterruptedSave", json::Value(true));
    return run_write_transaction(storage, [&](db::Connection& conn) -> StorageResult<std::int64_t> {
      TOVA_TRY(auto keys, register_asset_occurrences(conn, described.asset));
      return expect_single_asset_occurrence(keys.asset_file_pks);
    });
  }();
  if (registered)
    out.asset_file_pk = *registered;
  else
    out.failure = AssetGcFailure{file.managed_path, registered.error().display(), 0, 0};
  return out;
}

}  // namespace tova
