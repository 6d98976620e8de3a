// Small PNG previews for the web views: at most two made at a time in the whole process (waiting
// calls hold no thread), and a memory cache of recent previews keyed by the source file's path,
// modification time and length, so an unchanged file is answered with one status call.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/poison.h"

namespace tova {

class StorageState;

inline constexpr std::uint32_t kThumbnailSide = 144;
// An image taller than this many times its width is shown by its top square.
inline constexpr std::uint32_t kThumbnailTallRatio = 3;
inline constexpr std::size_t kThumbnailCacheMaxEntries = 256;
inline constexpr std::uint64_t kThumbnailCacheMaxBytes = 16'777'216;
// Source files, and the decoded RGBA size, stay below this.
inline constexpr std::uint64_t kThumbnailSourceLimit = 536'870'912;
inline constexpr std::uint32_t kThumbnailMaxSide = 65'536;

inline constexpr std::string_view kThumbnailNotRegularText = "Image is not a regular file or exceeds the image size limit";
inline constexpr std::string_view kThumbnailChangedText = "Image changed while generating thumbnail";
inline constexpr std::string_view kThumbnailDecodeLimitText = "Image exceeds the thumbnail decode limit";
inline constexpr std::string_view kThumbnailOutsideText = "Image path is outside the allowed folders";
inline constexpr std::string_view kThumbnailPoisonedText = "poisoned lock: another task failed inside";

// The identity of one source file at one moment.
struct ThumbnailKey {
  std::filesystem::path path;  // compared component by component
  std::int64_t modified_secs = 0;
  std::uint32_t modified_nanos = 0;
  std::uint64_t length = 0;
  bool operator==(const ThumbnailKey&) const = default;
};

// The key of a file from its status.
ThumbnailKey thumbnail_key_of(const std::filesystem::path& path, const struct stat& st);
// The key of the file at `path` (links followed): the I/O error's text when its status cannot be
// read, kThumbnailNotRegularText for anything but a regular file of at most 512 MiB.
Result<ThumbnailKey> thumbnail_file_key(const std::filesystem::path& path);

// Recent thumbnails, oldest first: at most 256 entries and 16 MiB of PNG bytes, one per path.
class ThumbnailCache {
 public:
  // The bytes of the entry made from exactly this key, which becomes the newest; none on a miss.
  Result<std::optional<std::vector<std::uint8_t>>> lookup(const ThumbnailKey& key);
  // Replaces every entry of the key's path with this one, then evicts the oldest past the limits.
  Status<> insert(const ThumbnailKey& key, const std::vector<std::uint8_t>& png);

  // What the cache holds, oldest first, and the total of the PNG lengths.
  std::vector<ThumbnailKey> keys();
  std::uint64_t total_bytes();

 private:
  struct Entry {
    ThumbnailKey key;
    std::vector<std::uint8_t> png;
  };
  struct State {
    std::deque<Entry> entries;
    std::uint64_t total = 0;
  };
  PoisonMutex mutex_;
  State state_;
};

// The process's cache.
ThumbnailCache& thumbnail_cache();

// A counting semaphore served in arrival order whose waiters are callbacks, not threads: a call
// that finds no free permit leaves its continuation in the queue and returns.
class ThumbnailPermits {
 public:
  // A held permit; copies share it, and it is given back when the last copy goes away or on
  // release().
  class Permit {
   public:
    Permit() = default;
    void release() { holder_.reset(); }
    bool held() const { return holder_ != nullptr; }

   private:
    friend class ThumbnailPermits;
    struct Holder;
    std::shared_ptr<Holder> holder_;
  };

  explicit ThumbnailPermits(std::size_t permits);
  ThumbnailPermits(const ThumbnailPermits&) = delete;
  ThumbnailPermits& operator=(const ThumbnailPermits&) = delete;

  // Runs `start` with a permit: at once on this thread when one is free, otherwise on the thread
  // that gives one back, after every earlier waiter.
  void acquire(std::function<void(Permit)> start);

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  void give_back();
  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<std::function<void(Permit)>> waiters_;
};

// The process's two permits.
ThumbnailPermits& thumbnail_permits();

// The blocking body: the thumbnail PNG of the asset occurrence (when `asset_file_pk` is given;
// `state` then required) or of the file at `path` (only where the path check allows), or the
// error text.
Result<std::vector<std::uint8_t>> make_thumbnail(const StorageState* state, const std::filesystem::path& path,
                                                 std::optional<std::int64_t> asset_file_pk);

// Test seam: called with the source path after a thumbnail was encoded and before the source is
// checked again, on the thread making it. Empty to remove.
void set_thumbnail_generation_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace tova
