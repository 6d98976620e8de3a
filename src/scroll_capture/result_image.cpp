/*
 * Encodes a finished capture as a PNG in a staging folder, hands that file to the asset store and
 * deletes it. The encoder writes into a small buffering sink, whose rest must be flushed before
 * the file is synced and closed. The store sees the file only after its data and its directory
 * entry have been synced. Errors come back as text that mostly starts with the path concerned.
 */
#include "scroll_capture/result_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "image_codec/image_codec.h"
#include "storage/assets_fs.h"
#include "storage/relocation.h"
#include "storage/store.h"

namespace tova::scroll {

namespace fs = std::filesystem;

namespace {

// Process-wide: concurrent saves never pick one name; the pid keeps processes apart.
std::atomic<std::uint64_t> g_scroll_staged_sequence{0};

// The PNG encoder's output gathered into 8 KiB writes of one descriptor.
class ScrollPngFileSink final : public image::ByteSink {
 public:
  // Does not own the descriptor; the caller keeps it open until the last flush and closes it. The
  // reserve covers the largest fill, so inserting does not reallocate.
  explicit ScrollPngFileSink(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }
  // Flushes only when the buffer is exactly full. A chunk of 20000 bytes into an empty buffer
  // causes two writes of 8192 and leaves 3616 waiting for a later chunk or the final flush.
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
  // Continues after short writes and interrupted calls. A write that returns 0 is reported as EIO,
  // since errno says nothing then and retrying could loop forever.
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

// Dropping dots and slashes keeps the id a single name part: "ab/c.1" with pid 42 and n 0 gives
// "abc1.42.0.png".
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

Status<> write_staged_scroll_capture_png(const fs::path& path, const RgbaFrame& image) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  // Returns without removing anything: when O_EXCL refuses an existing file, that file is not this
  // call's own.
  if (fd.get() < 0) return err(fmt::format("{}: {}", path.string(), os_error_text(errno)));
  const auto fail = [&](std::string why) -> Status<> {
    std::error_code ignored;
    fs::remove(path, ignored);
    return err(fmt::format("{}: {}", path.string(), why));
  };
  ScrollPngFileSink sink(fd.get());
  if (auto encoded = image::encode_raw_png_into(std::span(image.pixels.data(), image.pixels.size()), image.width,
                                                      image.height, image::ColorType::Rgba8, sink); !encoded) return fail(encoded.error().text);
  if (auto failed = sink.flush()) return fail(*failed);
  if (const int e = fsync_retrying(fd.get()); e != 0) return fail(os_error_text(e));
  // Released first so that the UniqueFd does not close the descriptor a second time; an error from
  // close counts as a failed write.
  if (::close(fd.release()) != 0) return fail(os_error_text(errno));
  // Syncing the file does not make its name durable; the directory needs its own sync.
  if (const std::error_code e = assets_fs::fsync_directory(path.parent_path())) return fail(e.message());
  return ok_status();
}

Result<StoredSnapshot> save_scroll_capture_image(const StorageState& state, std::string_view capture_id,
                                                 const RgbaFrame& image) {
  auto data_dir = current_data_directory(state);
  if (!data_dir) return err(std::move(data_dir).error());
  auto folder = scroll_capture_staging_folder(*data_dir);
  if (!folder) return err(std::move(folder).error());
  const fs::path staged =
      *folder / staged_scroll_capture_name(capture_id, ::getpid(), g_scroll_staged_sequence.fetch_add(1));
  if (auto written = write_staged_scroll_capture_png(staged, image); !written) return err(std::move(written).error());
  // A placeholder that each branch below replaces. The guard lives only as long as this if chain,
  // so the staged file is removed after the storage state is let go.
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
