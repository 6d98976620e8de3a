#include "scroll_capture/result_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "storage/assets_fs.h"
#include "storage/relocation.h"
#include "storage/store.h"

namespace tova::scroll {

namespace fs = std::filesystem;

namespace {

// Process-wide: concurrent saves never pick one name; the pid keeps processes apart.
std::atomic<std::uint64_t> g_scroll_staged_sequence{0};

// Copies `rows` rows of `width` pixels from `piece` (from its row `from`) into the image at `*at`.
bool put_scroll_piece(image::Image& out, std::uint32_t& at, const RgbaRows& piece, std::uint32_t from,
                      std::uint32_t rows, std::uint32_t width) {
  if (rows == 0) return true;
  if (piece.pixels == nullptr || from > piece.height || rows > piece.height - from) return false;
  if (at > out.height || rows > out.height - at) return false;
  const std::size_t copy = static_cast<std::size_t>(width) * 4;
  const std::size_t out_stride = static_cast<std::size_t>(out.width) * 4;
  const std::size_t in_stride = static_cast<std::size_t>(piece.width) * 4;
  for (std::uint32_t r = 0; r < rows; ++r)
    std::memcpy(out.data.data() + (static_cast<std::size_t>(at) + r) * out_stride,
                piece.pixels + (static_cast<std::size_t>(from) + r) * in_stride, copy);
  at += rows;
  return true;
}

std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// The PNG encoder's output gathered into 8 KiB writes of one descriptor.
class ScrollPngFileSink final : public image::ByteSink {
 public:
  explicit ScrollPngFileSink(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }
  std::optional<std::string> write(std::span<const std::uint8_t> chunk) override {
    while (!chunk.empty()) {
      const std::size_t take = std::min(chunk.size(), kBuffer - buffer_.size());
      buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
      chunk = chunk.subspan(take);
      if (buffer_.size() == kBuffer)
        if (auto failed = flush()) return failed;
    }
    return std::nullopt;
  }
  std::optional<std::string> flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return os_error_text(n < 0 ? errno : EIO);
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kBuffer = 8192;
  int fd_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

Result<image::Image> compose_scroll_capture_image(const ScrollImagePieces& pieces) {
  if (!pieces.first || !pieces.reference) return err(std::string("no first or reference frame"));
  const RgbaRows& first = *pieces.first;
  const RgbaRows& reference = *pieces.reference;
  const std::uint32_t w = first.width;
  const std::uint32_t h = first.height;
  const std::uint32_t cut = pieces.first_cut ? std::min(h, *pieces.first_cut) : 0;
  const std::uint32_t close = pieces.footer ? std::min(h, *pieces.footer) : cut;
  const std::uint32_t body = saturating_sub(saturating_sub(h, cut), pieces.trimmed_rows);
  std::uint64_t total = static_cast<std::uint64_t>(body) + close;
  for (const RgbaRows& s : pieces.top_strips) total += s.height;
  for (const RgbaRows& s : pieces.strips) total += s.height;
  if (total > std::numeric_limits<std::uint32_t>::max()) return err(std::string("the image height overflows"));
  if (total != pieces.captured_height)
    return err(fmt::format("the pieces make {} rows, the stitcher counted {}", total, pieces.captured_height));
  if (total > pieces.max_output_height)
    return err(fmt::format("{} rows exceed the limit of {}", total, pieces.max_output_height));
  const std::uint64_t bytes = static_cast<std::uint64_t>(w) * total * 4;
  if (bytes > std::numeric_limits<std::size_t>::max() / 2) return err(std::string("the image is too large"));

  image::Image out;
  out.width = w;
  out.height = static_cast<std::uint32_t>(total);
  out.color = image::ColorType::Rgba8;
  out.data.assign(static_cast<std::size_t>(bytes), 0);
  std::uint32_t at = 0;
  const auto piece_fits = [&](const RgbaRows& piece) { return piece.width <= w; };
  for (auto it = pieces.top_strips.rbegin(); it != pieces.top_strips.rend(); ++it)
    if (!piece_fits(*it) || !put_scroll_piece(out, at, *it, 0, it->height, it->width))
      return err(std::string("a top strip does not fit"));
  if (body > 0 && !put_scroll_piece(out, at, first, 0, body, std::min(w, first.width)))
    return err(std::string("the first frame does not fit"));
  for (const RgbaRows& s : pieces.strips)
    if (!piece_fits(s) || !put_scroll_piece(out, at, s, 0, s.height, s.width))
      return err(std::string("a strip does not fit"));
  if (close > 0) {
    const std::uint32_t y0 = std::min(reference.height, h - close);
    const std::uint32_t rows = std::min(reference.height - y0, close);
    if (!put_scroll_piece(out, at, reference, y0, rows, std::min(w, reference.width)))
      return err(std::string("the closing rows do not fit"));
  }
  return out;
}

std::string staged_scroll_capture_name(std::string_view capture_id, pid_t pid, std::uint64_t n) {
  std::string id;
  for (const char c : capture_id) {
    if (id.size() == 96) break;
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) id += c;
  }
  if (id.empty()) id = "scroll";
  return fmt::format("{}.{}.{}.png", id, static_cast<long>(pid), n);
}

Result<fs::path> scroll_capture_staging_folder(const fs::path& data_dir) {
  const fs::path folder = data_dir / "scroll-captures" / "staging";
  if (const int e = create_private_folders(folder); e != 0)
    return err(fmt::format("{}: {}", folder.string(), os_error_text(e)));
  return folder;
}

Status<> write_staged_scroll_capture_png(const fs::path& path, const image::Image& image) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return err(fmt::format("{}: {}", path.string(), os_error_text(errno)));
  const auto fail = [&](std::string why) -> Status<> {
    std::error_code ignored;
    fs::remove(path, ignored);
    return err(fmt::format("{}: {}", path.string(), why));
  };
  ScrollPngFileSink sink(fd.get());
  if (auto encoded = image::encode_png_into(image, sink); !encoded) return fail(encoded.error().text);
  if (auto failed = sink.flush()) return fail(*failed);
  if (const int e = fsync_retrying(fd.get()); e != 0) return fail(os_error_text(e));
  if (::close(fd.release()) != 0) return fail(os_error_text(errno));
  if (const std::error_code e = assets_fs::fsync_directory(path.parent_path())) return fail(e.message());
  return ok_status();
}

Result<StoredSnapshot> save_scroll_capture_image(const StorageState& state, std::string_view capture_id,
                                                 const image::Image& image) {
  auto data_dir = current_data_directory(state);
  if (!data_dir) return err(std::move(data_dir).error());
  auto folder = scroll_capture_staging_folder(*data_dir);
  if (!folder) return err(std::move(folder).error());
  const fs::path staged =
      *folder / staged_scroll_capture_name(capture_id, ::getpid(), g_scroll_staged_sequence.fetch_add(1));
  if (auto written = write_staged_scroll_capture_png(staged, image); !written) return err(std::move(written).error());
  Result<StoredSnapshot> stored = err(std::string());
  if (auto guard = read_storage_state(state); !guard) {
    stored = err(std::move(guard).error());
  } else if (auto snapshot = store_asset_snapshot(**guard, staged, "scrolling_capture", "primary", "scrolling");
             !snapshot) {
    stored = err(snapshot.error().display());
  } else {
    stored = std::move(snapshot).value();
  }
  std::error_code ignored;
  fs::remove(staged, ignored);
  return stored;
}

}  // namespace tova::scroll
