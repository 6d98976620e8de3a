// From an asset occurrence back to a file on disk, and reads that prove the hashed bytes are the
// bytes that stood at the path for the whole read.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/assets_internal.h"
#include "storage/store.h"
#include "core/crypto.h"
#include "core/path_components.h"

namespace tova {

namespace fs = std::filesystem;
using db::SqlValue;

namespace {

constexpr const char* kNoDataDir = "当前存储没有磁盘数据目录，无法解析 managed asset";
// The column order is a contract with map_asset_file_row, which reads by position. The trailing
// space lets callers append their WHERE clause directly.
constexpr const char* kAssetFileColumns =
    "SELECT asset_file_pk, managed_path, external_path, role, byte_size, modified_at_ms, sha256, is_present, "
    "retained_at_ms, retained_reason, unknown_json FROM asset_files ";

StorageError read_failure(std::string_view label, const fs::path& path, int e) {
  return io_error_with_path(label, path, assets_fs::errno_code(e));
}

}  // namespace

StorageResult<fs::path> require_data_dir(const Storage& storage) {
  const auto& db_path = storage.database_path();
  if (!db_path) return err(StorageError::invalid_data(kNoDataDir));
  auto comps = split_path_components(db_path->native());
  // An empty path or a bare root names no database file, so it has no folder to offer. A bare file
  // name is accepted and yields an empty folder; the text join then adds no separator in front,
  // and the managed path stays relative to the working directory.
  if (comps.empty() || comps.back().kind == PathComponent::Kind::Root)
    return err(StorageError::invalid_data(kNoDataDir));
  return db_path->parent_path();
}

StorageResult<std::string> safe_managed_path_text(const fs::path& data_dir, std::string_view managed_path) {
  auto refuse = [&] {
    return StorageError::integrity(fmt::format("managed_path 不是安全的相对路径：{}", managed_path));
  };
  if (managed_path.empty() || managed_path[0] == '/') return err(refuse());
  // Joined as text, as `/=` joins a relative name: a separator only after a non-empty text that
  // does not already end in one; empty and "." components add nothing, ".." is refused. Every
  // entry of an export or mirror page joins its paths here, and the path type's joins split and
  // copy every component.
  std::string out = data_dir.native();
  // The walk looks at text only: links are not resolved and the file need not exist. "/d" with
  // "assets/./a.png" gives "/d/assets/a.png"; "assets/../x" is refused at its second component,
  // and the partly built text is dropped.
  PathComponentWalk walk(managed_path);
  while (const auto c = walk.next()) {
    if (c->kind == PathComponent::Kind::Parent) return err(refuse());
    if (c->kind != PathComponent::Kind::Normal) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += c->text;
  }
  return out;
}

StorageResult<fs::path> check_safe_managed_path(const fs::path& data_dir, std::string_view managed_path) {
  TOVA_TRY(std::string text, safe_managed_path_text(data_dir, managed_path));
  return fs::path(std::move(text));
}

// The managed path wins when a row has both. `data_dir` is used for that case alone, so callers
// may pass an empty one for an external row.
StorageResult<fs::path> asset_file_absolute_path(const fs::path& data_dir, const AssetFile& file) {
  if (file.managed_path) return check_safe_managed_path(data_dir, *file.managed_path);
  if (file.external_path) return fs::path(*file.external_path);
  return err(StorageError::integrity(fmt::format(
      "资源文件既没有 managed_path 也没有 external_path：asset_file_pk={}", file.asset_file_pk)));
}

StorageResult<fs::path> managed_asset_abs_path(const Storage& storage, const AssetFile& file) {
  fs::path data_dir;
  // The data directory is asked for only when it is needed, so an external file resolves even in a
  // storage that has no database path.
  if (file.managed_path) {
    TOVA_TRY(data_dir, require_data_dir(storage));
  }
  return asset_file_absolute_path(data_dir, file);
}

// Reads by position; a new column has to be added to the SELECT list, here and in AssetFile
// together. The first column that fails to convert ends the mapping with its error.
StorageResult<AssetFile> map_asset_file_row(const db::Statement& row) {
  AssetFile f;
  TOVA_TRY(f.asset_file_pk, row.get_i64(0));
  TOVA_TRY(f.managed_path, row.get_opt_text(1));
  TOVA_TRY(f.external_path, row.get_opt_text(2));
  TOVA_TRY(f.role, row.get_text(3));
  TOVA_TRY(f.byte_size, row.get_opt_i64(4));
  TOVA_TRY(f.modified_at_ms, row.get_opt_i64(5));
  TOVA_TRY(f.sha256, row.get_opt_text(6));
  TOVA_TRY(auto present, row.get_i64(7));
  f.is_present = present != 0;
  TOVA_TRY(f.retained_at_ms, row.get_opt_i64(8));
  TOVA_TRY(f.retained_reason, row.get_opt_text(9));
  TOVA_TRY(auto extra, row.get_text(10));
  auto parsed = json::parse(extra);
  // Text that is not valid JSON fails the whole row, reported as a conversion failure of column
  // 10, rather than yielding a row with the extra fields dropped.
  if (!parsed)
    return err(StorageError(SqliteError::conversion_failure(10, "Text", parsed.error().to_string())));
  f.unknown_json = std::move(parsed).value();
  return f;
}

// The connection handle lives only until the return, so resolve_asset_occurrence does not hold it
// while it examines or hashes the file.
StorageResult<std::optional<AssetFile>> fetch_asset_file(Storage& storage, std::int64_t key) {
  TOVA_TRY(auto conn, lock_read_connection(storage));
  return conn->query_optional<AssetFile>(std::string(kAssetFileColumns) + "WHERE asset_file_pk = ?1",
                                         {SqlValue(key)}, map_asset_file_row);
}

StorageResult<std::vector<AssetFile>> load_asset_files(const db::Connection& conn,
                                                       const std::vector<std::int64_t>& keys) {
  std::vector<AssetFile> out;
  if (keys.empty()) return out;
  // The keys travel as one JSON array in a single parameter, {3, 7} as "[3,7]", so the SQL text
  // does not depend on their number. A key without a row is simply missing from the result, a
  // repeated key gives one row, and the rows come in no promised order: match them by
  // asset_file_pk, not by index.
  json::Array list;
  for (auto k : keys) list.emplace_back(static_cast<long long>(k));
  const std::string text = json::to_compact(json::Value(std::move(list)));
  TOVA_TRY(auto st, conn.prepare(std::string(kAssetFileColumns) +
                                 "WHERE asset_file_pk IN (SELECT value FROM json_each(?1))"));
  TOVA_CHECK(st.bind(1, text));
  for (;;) {
    TOVA_TRY(bool has_row, st.step());
    if (!has_row) break;
    TOVA_TRY(auto f, map_asset_file_row(st));
    out.push_back(std::move(f));
  }
  return out;
}

// Looks only at the row: neither is_present nor the disk is checked, so the path may name a file
// that is gone. An unknown key and a row without either path both give none, whereas
// asset_file_absolute_path treats the latter as an Integrity error.
StorageResult<std::optional<fs::path>> asset_file_paths(const db::Connection& conn, const fs::path& data_dir,
                                                        std::int64_t key) {
  struct Paths {
    std::optional<std::string> managed, external;
  };
  TOVA_TRY(auto row, conn.query_optional<Paths>(
                         "SELECT managed_path, external_path FROM asset_files WHERE asset_file_pk = ?1",
                         {SqlValue(key)}, [](const db::Statement& st) -> StorageResult<Paths> {
                           TOVA_TRY(auto m, st.get_opt_text(0));
                           TOVA_TRY(auto e, st.get_opt_text(1));
                           return Paths{std::move(m), std::move(e)};
                         }));
  if (!row) return std::optional<fs::path>{};
  if (row->managed) {
    // A stored text that is absolute or climbs would, once joined, name a file outside the data
    // directory; refuse it like every other reader of managed paths.
    TOVA_TRY(auto p, check_safe_managed_path(data_dir, *row->managed));
    return std::optional<fs::path>{std::move(p)};
  }
  if (row->external) return std::optional<fs::path>{fs::path(*row->external)};
  return std::optional<fs::path>{};
}

StorageResult<std::int64_t> count_asset_files_by_path(const db::Connection& conn, const AssetFile& file) {
  if (file.managed_path)
    return conn.query_i64("SELECT count(*) FROM asset_files WHERE managed_path = ?1", {SqlValue(*file.managed_path)});
  // Without an external path NULL is bound, and since "= NULL" is never true in SQL the count is
  // 0.
  return conn.query_i64("SELECT count(*) FROM asset_files WHERE external_path = ?1",
                        {file.external_path ? SqlValue(*file.external_path) : SqlValue(nullptr)});
}

StorageResult<VerifiedFileRead> read_asset_file_checked(const fs::path& path) {
  // Never waits in open: a FIFO or device at the path is refused by the handle's metadata below,
  // unread.
  auto opened = open_without_waiting(path);
  if (!opened)
    return err(read_failure(opened.error().opening ? "打开资源文件" : "读取资源文件句柄元数据", path, opened.error().code));
  const int fd = opened->fd.get();
  const struct stat st0 = opened->st;
  if (!S_ISREG(st0.st_mode))
    return err(StorageError::invalid_data(fmt::format("资源路径不是文件：{}", assets_fs::lossy_text(path))));
  // The reference state, taken from the open handle before the first byte is read. Everything
  // measured later is compared with it.
  const auto id0 = assets_fs::identity_of(st0);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::vector<char> buf(assets_detail::kAssetReadBuffer);
  Sha256 hash;
  std::uint64_t count = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return err(read_failure("读取资源文件", path, errno));
    if (n == 0) break;
    hash.update(buf.data(), static_cast<std::size_t>(n));
    if (__builtin_add_overflow(count, static_cast<std::uint64_t>(n), &count))
      return err(StorageError::invalid_data("资源文件大小溢出"));
  }
  struct stat st1 {};
  // Two looks after the read, for two kinds of change: the handle shows whether the opened file
  // was written to, the path shows whether another file now stands there, for example after a
  // rename over it.
  if (::fstat(fd, &st1) != 0) return err(read_failure("复核资源文件句柄元数据", path, errno));
  struct stat st2 {};
  if (::stat(path.c_str(), &st2) != 0) return err(read_failure("复核资源文件路径元数据", path, errno));
  const auto id1 = assets_fs::identity_of(st1);
  const auto id2 = assets_fs::identity_of(st2);
  // All three must agree with the state at opening. If a file has 100 bytes at opening and 20 are
  // appended during the read, up to 120 bytes are counted and the handle reports 120, so the
  // digest is refused instead of being returned for a mixed state.
  if (count != static_cast<std::uint64_t>(id0.size) || id1 != id0 || id2 != id0)
    return err(StorageError::invalid_data(fmt::format("读取期间资源文件发生变化：{}", assets_fs::lossy_text(path))));

  VerifiedFileRead out;
  out.byte_size = id0.size;
  out.modified_at_ms = id2.mtime_ms;
  out.is_regular_file = S_ISREG(st2.st_mode);
  out.sha256 = hex_lower(hash.finish());
  return out;
}

StorageResult<std::optional<fs::path>> resolve_asset_occurrence(Storage& storage, std::int64_t key) {
  using Out = std::optional<fs::path>;
  TOVA_TRY(auto row, fetch_asset_file(storage, key));
  // A row marked absent ends here, before its path is judged, so a malformed path in such a row
  // raises no error.
  if (!row || !row->is_present) return Out{};
  fs::path data_dir;
  if (row->managed_path) {
    TOVA_TRY(data_dir, require_data_dir(storage));
  }
  TOVA_TRY(auto path, asset_file_absolute_path(data_dir, *row));
  // The row count is passed as a function so that its query runs only if the check needs it. It
  // refers to `row` by reference, which is fine because it is called before this function returns.
  return check_asset_occurrence(*row, std::move(path), [&]() -> StorageResult<std::int64_t> {
    TOVA_TRY(auto conn, lock_read_connection(storage));
    return count_asset_files_by_path(*conn, *row);
  });
}

// Goes from cheap to costly: presence flag, stat, size, modification time, and a full hash only
// when those do not settle it. None means the file is not there; an error means something is there
// that must not be taken for the recorded file.
StorageResult<std::optional<fs::path>> check_asset_occurrence(
    const AssetFile& row, fs::path path, const std::function<StorageResult<std::int64_t>()>& sharing) {
  using Out = std::optional<fs::path>;
  if (!row.is_present) return Out{};
  const std::int64_t key = row.asset_file_pk;
  const std::string shown = assets_fs::lossy_text(path);
  auto meta = assets_fs::stat_path(path);
  if (!meta) {
    // Only a missing file counts as an ordinary answer. Other failures, such as a denied folder,
    // are reported, because they do not show that the file is gone.
    if (meta.error().value() == ENOENT) return Out{};
    return err(io_error_with_path("读取资源 occurrence", path, meta.error()));
  }
  if (!S_ISREG(meta->st_mode))
    return err(StorageError::integrity(
        fmt::format("资源 occurrence 当前路径不是文件：asset_file_pk={}, path={}", key, shown)));
  // A different size already proves different content, so no hash is needed. A row without a
  // recorded size skips this test.
  if (row.byte_size && *row.byte_size != static_cast<std::int64_t>(meta->st_size))
    return err(StorageError::integrity(
        fmt::format("资源 occurrence 大小已变化：asset_file_pk={}, path={}", key, shown)));

  const auto file_mtime = assets_fs::mtime_ms(*meta);
  // External files are never accepted on their time. For a managed file a missing recorded time
  // counts as agreement; a recorded 1700000000123 needs exactly that value on disk, and
  // 1700000000124 leads to the hash. So does a file whose own time cannot be expressed.
  const bool time_vouches = !row.external_path && (!row.modified_at_ms || (file_mtime && *file_mtime == *row.modified_at_ms));
  if (time_vouches) {
    TOVA_TRY(const std::int64_t shared, sharing());
    // The count includes this row, so 1 means it is the only one. With two rows on one path the
    // time cannot tell which of them the present content belongs to, and the digest has to decide.
    if (shared <= 1) return Out{std::move(path)};
  }

  // From here on only the digest can prove the content, so a row without one is refused rather
  // than resolved on trust.
  if (!row.sha256)
    return err(StorageError::integrity(fmt::format("资源 occurrence 缺少 sha256：asset_file_pk={}", key)));
  TOVA_TRY(auto read, read_asset_file_checked(path));
  // The computed digest is lower case while the stored text may be in either case, hence the
  // comparison that ignores case.
  if (!assets_fs::equal_ignore_ascii_case(read.sha256, *row.sha256))
    return err(StorageError::integrity(fmt::format(
        "资源 occurrence 内容已变化，拒绝把旧引用解析为新内容：asset_file_pk={}, path={}", key, shown)));
  return Out{std::move(path)};
}

// Only describes the file; no row is written. The size and digest of the asset and of its single
// file come from the same checked read, so they agree with each other.
StorageResult<ManagedAssetDescription> read_managed_asset(const Storage& storage, const fs::path& source,
                                                          std::string_view kind) {
  if (trim_white_space(kind).empty()) return err(StorageError::invalid_data("资源 kind 不能为空"));
  // Links are followed first, so a link inside the data directory that leads outside is described
  // by its target and becomes an external file.
  auto canonical_source = assets_fs::canonical(source);
  if (!canonical_source) return err(io_error_with_path("解析资源文件路径", source, canonical_source.error()));
  const fs::path& src = *canonical_source;
  TOVA_TRY(auto read, read_asset_file_checked(src));
  if (!read.is_regular_file)
    return err(StorageError::invalid_data(fmt::format("资源路径不是文件：{}", assets_fs::lossy_text(src))));
  TOVA_TRY(auto data_dir, require_data_dir(storage));
  // Both sides must be canonical for the comparison below. If "/d" is a link to "/mnt/d", the
  // source resolves to "/mnt/d/assets/a.png"; against "/d" it would look external, against
  // "/mnt/d" it gives "assets/a.png".
  auto canonical_dir = assets_fs::canonical(data_dir);
  if (!canonical_dir) return err(io_error_with_path("解析数据目录", data_dir, canonical_dir.error()));

  NewAssetFile file;
  if (auto rest = relative_path_within(*canonical_dir, src)) {
    TOVA_TRY(file.managed_path, normalize_managed_path(*rest));
  } else {
    file.external_path = assets_fs::lossy_text(src);
  }
  file.byte_size = static_cast<std::uint64_t>(read.byte_size);
  file.modified_at_ms = read.modified_at_ms;
  file.role = "primary";
  file.sha256 = read.sha256;
  file.is_present = true;

  ManagedAssetDescription out;
  out.asset.kind = std::string(kind);
  out.asset.content_sha256 = read.sha256;
  out.asset.media_type = media_type_for_path(src);
  out.asset.byte_size = static_cast<std::uint64_t>(read.byte_size);
  out.asset.created_at_ms = assets_detail::now_ms();
  out.asset.status = "available";
  out.asset.files.push_back(std::move(file));
  out.canonical_source = src;
  return out;
}

StorageResult<ManagedFileIdentity> managed_relative_path(const Storage& storage, const fs::path& path) {
  TOVA_TRY(auto data_dir, require_data_dir(storage));
  // A relative path is taken from the data directory, not from the working directory of the
  // process.
  const fs::path candidate = (!path.native().empty() && path.native()[0] == '/') ? path : data_dir / path;
  auto canon_dir = assets_fs::canonical(data_dir);
  auto canon_candidate = assets_fs::canonical(candidate);
  // A path that cannot be resolved, typically because the file is gone, is used as given, so a
  // missing file can still get its managed path.
  const fs::path dir = canon_dir ? *canon_dir : data_dir;
  const fs::path cand = canon_candidate ? *canon_candidate : candidate;

  ManagedFileIdentity out;
  auto rest = relative_path_within(dir, cand);
  // Only a file that really lies inside is read: one outside, also behind a link that lies inside,
  // is never opened, so its content and its read errors stay unknown to the caller.
  const bool really_inside = rest.has_value();
  // Second try with both paths unresolved. With "/d" a link to "/mnt/d", the missing
  // "/d/assets/gone.png" stays unresolved and does not lie below "/mnt/d", but compared with "/d"
  // it gives "assets/gone.png".
  if (!rest) rest = relative_path_within(data_dir, candidate);
  if (rest) {
    // The normalisation also refuses the data directory itself, whose remainder is empty, and a
    // remainder that still contains "..".
    TOVA_TRY(out.managed_path, normalize_managed_path(*rest));
  }
  auto meta = really_inside ? assets_fs::stat_path(cand)
                            : Result<struct stat, std::error_code>(err(std::make_error_code(std::errc::permission_denied)));
  // A missing file, a folder or a file outside leaves the digest unset without an error;
  // find_managed_asset reports that as not found.
  if (meta && S_ISREG(meta->st_mode)) {
    TOVA_TRY(auto read, read_asset_file_checked(cand));
    out.sha256 = read.sha256;
  }
  out.path = assets_fs::lossy_text(cand);
  return out;
}

// More than a lookup: the row that is found goes to keep_managed_asset_file with `keep` false, so
// an unreferenced file is queued for collection. The result is that of the queueing, true when
// queued and false when the file is retained.
StorageResult<bool> find_managed_asset(Storage& storage, const fs::path& path) {
  TOVA_TRY(auto data_dir, require_data_dir(storage));
  TOVA_TRY(auto identity, managed_relative_path(storage, path));
  if (!identity.managed_path)
    return err(StorageError::invalid_data(
        fmt::format("拒绝处理当前数据目录以外的文件：{}", assets_fs::lossy_text(path))));
  // Only the refusal matters here; the joined path is not used.
  TOVA_CHECK(check_safe_managed_path(data_dir, *identity.managed_path));
  if (!identity.sha256) return err(StorageError::not_found("managed 资源文件", *identity.managed_path));

  std::vector<std::int64_t> keys;
  {
    // The inner block drops the statement and the connection handle before keep_managed_asset_file
    // starts its write transaction.
    TOVA_TRY(auto conn, lock_read_connection(storage));
    // Path and digest must both match, so a row recorded for earlier content at the same path is
    // not picked. Two rows are enough to tell a unique match from an ambiguous one.
    TOVA_TRY(auto st, conn->prepare("SELECT asset_file_pk FROM asset_files WHERE managed_path = ?1 AND sha256 = ?2 "
                                    "ORDER BY asset_file_pk LIMIT 2"));
    TOVA_CHECK(st.bind(1, *identity.managed_path));
    TOVA_CHECK(st.bind(2, *identity.sha256));
    for (;;) {
      TOVA_TRY(bool has_row, st.step());
      if (!has_row) break;
      TOVA_TRY(auto k, st.get_i64(0));
      keys.push_back(k);
    }
  }
  if (keys.empty()) return err(StorageError::not_found("managed 资源文件", *identity.managed_path));
  // With several matching rows there is no basis for choosing which one to release, so none is
  // touched.
  if (keys.size() > 1)
    return err(StorageError::integrity(
        fmt::format("同一路径和内容身份存在多个 asset_file occurrence：{}", *identity.managed_path)));
  KeepManagedAssetRequest request;
  request.asset_file_pk = keys.front();
  // The refusal names the file absolutely, also when the caller gave it relative to the data folder.
  request.path = assets_fs::lossy_text((!path.native().empty() && path.native()[0] == '/') ? path : data_dir / path);
  request.keep = false;
  request.now_ms = assets_detail::now_ms();
  return keep_managed_asset_file(storage, request);
}

StorageResult<bool> keep_managed_asset_file(Storage& storage, const KeepManagedAssetRequest& request) {
  return run_write_transaction(storage, [&](db::Connection& conn) -> StorageResult<bool> {
    // Counted inside the same write transaction that retains or queues the file, so the decision
    // and the change see the same references. A referenced file is refused for either value of
    // `keep`.
    TOVA_TRY(auto refs, count_asset_file_references(conn, request.asset_file_pk));
    if (refs > 0)
      return err(StorageError::invalid_data(
          fmt::format("资源文件仍被 {} 条业务记录引用，拒绝删除：{}", refs, request.path)));
    if (request.keep) {
      // Retaining returns false, the same answer enqueue_asset_file_gc gives for a retained file:
      // nothing was queued.
      TOVA_CHECK(retain_asset_file(conn, request.asset_file_pk, "explicit_keep_file"));
      return false;
    }
    // The same instant serves as queueing time and as eligibility time, so the entry has no
    // waiting period.
    return enqueue_asset_file_gc(conn, request.asset_file_pk, request.now_ms, request.now_ms);
  });
}

}  // namespace tova
