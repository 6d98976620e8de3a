#include "lan_sync/files/page_cache_warmer.h"

#include <fcntl.h>

#include <algorithm>
#include <mutex>

#include "core/fs_util.h"
#include "lan_sync/files/worker_thread.h"

namespace tova::lan_sync {

namespace {

// One read ahead at a time covers this much, so a stop is seen soon.
constexpr std::uint64_t kWarmStep = 524'288;

}  // namespace

struct PageCacheWarmer::Reader : WorkerThread {
  UniqueFd fd;
  std::uint64_t size = 0;
  std::uint64_t target = 0;  // read ahead up to here
  std::uint64_t done = 0;    // read ahead so far
  bool unavailable = false;  // no file or no thread: nothing is read ahead

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || done < target; });
      if (stopping) return;
      const std::uint64_t from = done;
      const std::uint64_t length = std::min(kWarmStep, target - from);
      lock.unlock();
      // Pages already cached are left alone; on a hole the kernel fills zeros without disk access.
      (void)::readahead(fd.get(), static_cast<off64_t>(from), static_cast<std::size_t>(length));
      lock.lock();
      done = from + length;
      if (done >= size) return;
    }
  }
};

PageCacheWarmer::PageCacheWarmer() : reader_(std::make_unique<Reader>()) {}

PageCacheWarmer::~PageCacheWarmer() {
  if (reader_) reader_->stop();
}

PageCacheWarmer::PageCacheWarmer(PageCacheWarmer&&) noexcept = default;

PageCacheWarmer& PageCacheWarmer::operator=(PageCacheWarmer&& other) noexcept {
  if (this != &other) {
    if (reader_) reader_->stop();
    reader_ = std::move(other.reader_);
  }
  return *this;
}

void PageCacheWarmer::advance(const std::filesystem::path& path, std::uint64_t written, std::uint64_t size) {
  Reader& r = *reader_;
  if (r.unavailable) return;
  if (!r.thread.joinable()) {
    if (written >= size) return;
    r.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (r.fd.get() < 0) {
      r.unavailable = true;
      return;
    }
    r.size = size;
    r.done = written;
    if (!r.start([&r] { r.run(); })) {
      r.unavailable = true;
      return;
    }
  }
  {
    std::lock_guard lock(r.mutex);
    r.target = std::max(r.target, std::min(size, written + kPageCacheWarmAhead));
  }
  r.changed.notify_all();
}

std::uint64_t PageCacheWarmer::warmed() const {
  std::lock_guard lock(reader_->mutex);
  return reader_->done;
}

}  // namespace tova::lan_sync
