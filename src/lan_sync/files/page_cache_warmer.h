// Brings the pages of a spool file into the page cache a little ahead of its writes, on a thread
// of its own. Where a fresh page costs more to provide than to fill (a virtual machine whose host
// takes back freed memory), the writer then only copies into pages already there. The file must
// already have its whole size (a sparse file: the read of a hole gives zeros without any disk
// access); nothing is written and no page is kept beyond kPageCacheWarmAhead bytes past the
// count written. A failed read ahead costs nothing but the gain; without a thread nothing happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace tova::lan_sync {

inline constexpr std::uint64_t kPageCacheWarmAhead = 8'388'608;

class PageCacheWarmer {
 public:
  PageCacheWarmer();
  // Stops the reading ahead and joins the thread.
  ~PageCacheWarmer();
  PageCacheWarmer(PageCacheWarmer&&) noexcept;
  PageCacheWarmer& operator=(PageCacheWarmer&&) noexcept;

  // `written` bytes of the file at `path`, `size` bytes long, are written: reads ahead up to
  // kPageCacheWarmAhead past them (started with the first call).
  void advance(const std::filesystem::path& path, std::uint64_t written, std::uint64_t size);
  // How far the pages are read ahead (for tests).
  std::uint64_t warmed() const;

 private:
  struct Reader;
  std::unique_ptr<Reader> reader_;
};

}  // namespace tova::lan_sync
