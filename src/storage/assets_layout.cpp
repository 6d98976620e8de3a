// Managed paths, the dated folder layout under "assets", whole-file digests and media types.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/assets_internal.h"
#include "core/crypto.h"

namespace tova {

namespace fs = std::filesystem;

namespace assets_detail {

std::string join_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out.push_back('/');
    out.append(names[k]);
  }
  return out;
}

// Checks the text without rewriting it: a path that passes is stored as the caller spelled it. The
// backslash test comes first because a backslash is an ordinary name character on POSIX and would
// survive the split.
StorageResult<Unit> check_registration_managed_path(std::string_view text) {
  auto refuse = [&] {
    return StorageError::invalid_data(
        fmt::format("managed_path 必须是使用 / 分隔的数据目录内规范相对路径：{}", text));
  };
  if (text.find('\\') != std::string_view::npos) return err(refuse());
  if (!text.empty() && text[0] == '/') return err(refuse());
  for (const auto& c : split_path_components(text))
    if (c.kind == PathComponent::Kind::Parent) return err(refuse());
  return Unit{};
}

std::int64_t now_ms() { return clock().now_ms(); }

}  // namespace assets_detail

StorageResult<std::string> normalize_managed_path(const fs::path& relative) {
  const std::string& raw = relative.native();
  // These are views into the text of `relative`, so they stay valid only while the argument lives;
  // the join at the end copies them.
  std::vector<std::string_view> names;
  for (const auto& c : split_path_components(raw)) {
    if (c.kind != PathComponent::Kind::Normal)
      return err(StorageError::invalid_data(
          fmt::format("managed_path 不是规范相对路径：{}", assets_fs::lossy_text(relative))));
    if (!is_valid_utf8(c.text))
      return err(StorageError::invalid_data(
          fmt::format("managed_path 包含非 UTF-8 路径段：{}", assets_fs::lossy_text(relative))));
    names.push_back(c.text);
  }
  if (names.empty()) return err(StorageError::invalid_data("managed_path 不能为空"));
  return assets_detail::join_names(names);
}

// The text is returned as given, not normalised, and only its shape is judged; the file system is
// not consulted.
StorageResult<fs::path> check_gc_managed_path(std::string_view managed_path) {
  auto refuse = [&] {
    return StorageError::integrity(fmt::format("GC managed path 不是安全相对路径：{}", managed_path));
  };
  if (!managed_path.empty() && managed_path[0] == '/') return err(refuse());
  for (const auto& c : split_path_components(managed_path))
    if (c.kind == PathComponent::Kind::Root || c.kind == PathComponent::Kind::Parent) return err(refuse());
  return fs::path(std::string(managed_path));
}

// Whole names are compared, so a shared text prefix is not enough: "/data" against
// "/data/assets/a.png" gives "assets/a.png", while "/data" against "/database/a.png" gives none.
// Links are not resolved, so callers that need the real location pass canonical paths on both
// sides.
std::optional<fs::path> relative_path_within(const fs::path& base, const fs::path& path) {
  auto b = split_path_components(base.native());
  auto p = split_path_components(path.native());
  if (b.size() > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i].kind != p[i].kind) return std::nullopt;
    // Only plain names carry a text worth comparing; for the other kinds the equal kind already
    // settles it.
    if (b[i].kind == PathComponent::Kind::Normal && b[i].text != p[i].text) return std::nullopt;
  }
  fs::path rest;
  for (std::size_t i = b.size(); i < p.size(); ++i) {
    switch (p[i].kind) {
      // Reached when the base has no components: the rest of "/a" is then "/a" again, since
      // appending "/" sets the root and the name follows it.
      case PathComponent::Kind::Root:
        rest /= "/";
        break;
      case PathComponent::Kind::CurDir:
        rest /= ".";
        break;
      case PathComponent::Kind::Parent:
        rest /= "..";
        break;
      case PathComponent::Kind::Normal:
        rest /= std::string(p[i].text);
        break;
    }
  }
  return rest;
}

namespace {

// "%Y/%m" of the local date now, split at the slash.
std::pair<std::string, std::string> local_year_month() {
  // Year and month come from one clock reading and one formatting call, so they cannot fall on
  // different sides of a month change.
  std::string ym = assets_fs::format_local_time(assets_detail::now_ms(), "%Y/%m");
  auto slash = ym.find('/');
  std::string year = slash == std::string::npos ? ym : ym.substr(0, slash);
  std::string month = slash == std::string::npos ? std::string() : ym.substr(slash + 1);
  // An empty formatting result still has to give a folder name, otherwise the path would lose a
  // level.
  if (year.empty()) year = "unknown";
  if (month.empty()) month = "unknown";
  return {year, month};
}

}  // namespace

fs::path managed_asset_month_dir(const fs::path& data_dir) {
  auto [year, month] = local_year_month();
  return data_dir / "assets" / "paste" / year / month;
}

Result<fs::path> new_asset_shard_path(const fs::path& data_dir, std::string_view category) {
  // The allowed characters contain neither "/" nor ".", so the category cannot add a level or
  // climb out of "assets". The check runs before any folder is made.
  for (char c : category) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return err(std::string("无效的资源目录类别"));
  }
  auto [year, month] = local_year_month();
  fs::path dir = data_dir / "assets" / std::string(category) / year / month;
  if (auto e = assets_fs::create_directories_private(dir))
    return err(fmt::format("无法创建资源分片目录 {}：{}", assets_fs::lossy_text(dir), os_error_text(e.value())));
  return dir;
}

Result<std::array<std::uint8_t, 32>> sha256_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return err(fmt::format("无法打开文件进行 SHA-256 校验 {}：{}", assets_fs::lossy_text(path), os_error_text(errno)));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buf(assets_detail::kAssetReadBuffer);
  Sha256 h;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // Kept before the close, which may set errno itself.
      int e = errno;
      ::close(fd);
      return err(fmt::format("无法读取文件进行 SHA-256 校验 {}：{}", assets_fs::lossy_text(path), os_error_text(e)));
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Returns the 32 raw bytes, unlike sha256_of_fd, whose digest is hex text.
  return h.finish();
}

// Takes what follows the last dot of the last component, so "a.tar.gz" gives "gz". The letter case
// is kept; media_type_for_path lowers it for its comparison.
std::optional<std::string> asset_path_extension(const fs::path& path) {
  auto comps = split_path_components(path.native());
  if (comps.empty() || comps.back().kind != PathComponent::Kind::Normal) return std::nullopt;
  std::string_view name = comps.back().text;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !is_valid_utf8(ext)) return std::nullopt;
  return std::string(ext);
}

// Decides by name alone and never opens the file: "scan.JPG" is lowered to "jpg" and gives
// "image/jpeg", whatever the bytes are. An unlisted extension gives none.
std::optional<std::string> media_type_for_path(const fs::path& path) {
  auto ext = asset_path_extension(path);
  if (!ext) return std::nullopt;
  const std::string e = assets_fs::ascii_lower(*ext);
  if (e == "png") return "image/png";
  if (e == "jpg" || e == "jpeg") return "image/jpeg";
  if (e == "bmp") return "image/bmp";
  if (e == "tif" || e == "tiff") return "image/tiff";
  if (e == "webp") return "image/webp";
  if (e == "txt") return "text/plain";
  if (e == "pdf") return "application/pdf";
  return std::nullopt;
}

}  // namespace tova
