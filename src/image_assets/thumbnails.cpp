/*
 * Makes small PNG previews of image files and keeps recent ones in memory. A request first waits
 * for one of two permits, then make_thumbnail opens the file, builds a key from its path,
 * modification time and length, and asks the cache. On a miss it reads and renders the image,
 * checks by path that the file still has the same key, and only then stores and returns the PNG.
 * The cache, the permits and the generation hook are shared by the whole process, each behind its
 * own mutex.
 */
#include "image_assets/thumbnails.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "commands/command_registry.h"
#include "core/fs_util.h"
#include "core/runtime.h"
#include "image_assets/commands.h"
#include "image_assets/path_grants.h"
#include "image_codec/image_codec.h"
#include "storage/assets.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

namespace {

std::mutex& thumbnail_hook_mutex() {
  static std::mutex m;
  return m;
}
// Gives out a bare reference, so callers hold thumbnail_hook_mutex() while they read or replace
// the hook.
std::function<void(const fs::path&)>& generation_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

// The limit is inclusive. The regular-file test matters most for the asset route, which opens its
// path directly and may get a folder, a pipe or a device.
bool within_source_limit(const struct stat& st) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kThumbnailSourceLimit;
}

// The format a file's extension suggests, for content without a known signature.
std::optional<image::Format> format_from_extension(const fs::path& path) {
  // The extension comes with its dot: "scan.PNG" gives ".PNG", then "PNG", then "png". A name such
  // as ".png" has no extension for std::filesystem and gives nullopt.
  std::string ext = path.extension().string();
  if (ext.empty()) return std::nullopt;
  ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  using F = image::Format;
  static const std::pair<const char*, F> table[] = {
      {"png", F::Png},  {"jpg", F::Jpeg},     {"jpeg", F::Jpeg}, {"gif", F::Gif},   {"webp", F::WebP},
      {"tif", F::Tiff}, {"tiff", F::Tiff},    {"dds", F::Dds},   {"bmp", F::Bmp},   {"ico", F::Ico},
      {"hdr", F::Hdr},  {"avif", F::Avif},    {"exr", F::OpenExr}, {"qoi", F::Qoi}, {"pbm", F::Pnm},
      {"pgm", F::Pnm},  {"ppm", F::Pnm},      {"pam", F::Pnm},   {"pnm", F::Pnm},   {"ff", F::Farbfeld},
      {"tga", F::Tga},
  };
  for (const auto& [name, format] : table)
    if (ext == name) return format;
  return std::nullopt;
}

// Decodes, turns upright, takes the top of a tall page, fits into 144 × 144 and encodes; the error's own text on failure.
Result<std::vector<std::uint8_t>> render_thumbnail(std::span<const std::uint8_t> bytes, const fs::path& source) {
  // Content wins over the name: JPEG data in a file called photo.png is decoded as JPEG. The
  // extension is asked only when the bytes give no format.
  auto format = image::guess_format(bytes);
  if (!format) format = format_from_extension(source);
  if (!format) return err(std::string(image::kFormatNotDeterminedText));
  image::Limits limits;
  limits.max_width = kThumbnailMaxSide;
  limits.max_height = kThumbnailMaxSide;
  // The header is read with the side limits only, so an image too large to decode is told apart
  // by its dimensions before the allocation limit would speak.
  auto info = image::read_info(bytes, *format, limits);
  if (!info) return err(std::move(info).error().text);
  // Counted in 64 bits at four bytes a pixel, since 40,000 × 40,000 × 4 is 6,400,000,000 and
  // overflows 32 bits. A zero side would make the product 0 and slip under the bound, so it is
  // tested on its own.
  const std::uint64_t rgba = std::uint64_t{info->width} * info->height * 4;
  if (info->width == 0 || info->height == 0 || rgba > kThumbnailSourceLimit)
    return err(std::string(kThumbnailDecodeLimitText));
  limits.max_alloc = kThumbnailSourceLimit;
  // What the thumbnail's own limits let through still meets the bounds of every decode.
  if (auto refused = image::check_decode_bounds(*info, limits)) return err(std::move(refused->text));
  const std::uint16_t orientation = image::read_orientation(bytes, *format);
  auto decoded = image::decode(bytes, *format, image::within_decode_bounds(limits));
  if (!decoded) return err(std::move(decoded).error().text);
  // Turned before the tall-page test, so that width and height below are the sides as shown, and
  // the part kept is the top the viewer sees.
  image::Image upright = image::apply_orientation(std::move(decoded).value(), orientation);
  // A page more than three times as tall as wide (a scroll capture) shrunk whole is a hairline in
  // the list; its top, a square like the thumbnail's bounds, is shown instead.
  if (std::uint64_t{upright.height} > std::uint64_t{kThumbnailTallRatio} * upright.width) {
    // Cutting the buffer after `width` rows keeps the top square. At 1000 × 5000 with 4 bytes a
    // pixel, 20,000,000 bytes become 4,000,000 and the height becomes 1000. Data and height have
    // to change together.
    upright.data.resize(std::size_t{upright.width} * upright.width * image::bytes_per_pixel(upright.color));
    upright.height = upright.width;
  }
  const auto [width, height] = image::fit_within(upright.width, upright.height, kThumbnailSide, kThumbnailSide);
  image::Image small = image::resize_box(upright, width, height);
  // Drops the full-size pixels before the encoder starts, so both are not held at once.
  upright = {};
  image::PngOptions options;
  // The fastest zlib compression level, at the price of a somewhat larger PNG.
  options.zlib_level = 1;
  auto png = image::encode_png(small, options);
  if (!png) return err(std::move(png).error().text);
  return std::move(png).value();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Keys

ThumbnailKey thumbnail_key_of(const fs::path& path, const struct stat& st) {
  // Takes a status from the caller instead of asking for one, so a key from an open descriptor and
  // a key from a path are built alike and can be compared.
  ThumbnailKey key;
  key.path = path;
  key.modified_secs = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  key.modified_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  key.length = static_cast<std::uint64_t>(st.st_size);
  return key;
}

Result<ThumbnailKey> thumbnail_file_key(const fs::path& path) {
  struct stat st {};
  // Follows links and looks the name up afresh, so the key describes whatever file the path leads
  // to now.
  if (::stat(path.c_str(), &st) != 0) return err(os_error_text(errno));
  if (!within_source_limit(st)) return err(std::string(kThumbnailNotRegularText));
  return thumbnail_key_of(path, st);
}

// ---------------------------------------------------------------------------------------------
// Cache

Result<std::optional<std::vector<std::uint8_t>>> ThumbnailCache::lookup(const ThumbnailKey& key) {
  mutex_.lock();
  // The guard takes over the lock taken above, so the poisoned return below releases it too. A
  // poisoned cache is an error, not a miss.
  PoisonGuard<State> guard(mutex_, state_);
  if (mutex_.poisoned()) return err(std::string(kThumbnailPoisonedText));
  auto& entries = guard->entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->key.length != key.length || it->key.path != key.path || it->key.modified_secs != key.modified_secs ||
        it->key.modified_nanos != key.modified_nanos)
      continue;
    // Copied before the entry is moved from below; the caller uses its copy after the lock is
    // gone.
    std::vector<std::uint8_t> copy = it->png;
    // The list runs from least to most recently used. A hit on A in A, B, C leaves B, C, A, so B
    // is evicted next. The total stays as it is, because the same entry goes back in.
    if (std::next(it) != entries.end()) {
      Entry hit = std::move(*it);
      entries.erase(it);
      entries.push_back(std::move(hit));
    }
    return std::optional<std::vector<std::uint8_t>>(std::move(copy));
  }
  return std::optional<std::vector<std::uint8_t>>();
}

Status<> ThumbnailCache::insert(const ThumbnailKey& key, const std::vector<std::uint8_t>& png) {
  Entry entry{key, png};  // the copy is made before the lock is taken
  mutex_.lock();
  PoisonGuard<State> guard(mutex_, state_);
  if (mutex_.poisoned()) return err(std::string(kThumbnailPoisonedText));
  auto& s = *guard;
  // Drops what the cache holds for this path, whatever its time or length, so a changed file
  // replaces its old thumbnail and a path has at most one entry.
  for (auto it = s.entries.begin(); it != s.entries.end();) {
    if (it->key.path == key.path) {
      s.total -= it->png.size();
      it = s.entries.erase(it);
    } else {
      ++it;
    }
  }
  // Counted before the move, which would leave entry.png empty. `total` has to equal the sum of
  // the stored PNG sizes.
  s.total += entry.png.size();
  s.entries.push_back(std::move(entry));
  // Evicts from the least recently used end until both bounds hold. A PNG larger than the byte
  // bound ends up evicting itself as well; the total is then 0, so the loop stops before front()
  // is called on an empty list.
  while (s.entries.size() > kThumbnailCacheMaxEntries || s.total > kThumbnailCacheMaxBytes) {
    s.total -= s.entries.front().png.size();
    s.entries.pop_front();
  }
  return ok_status();
}

std::vector<ThumbnailKey> ThumbnailCache::keys() {
  std::lock_guard lock(mutex_);
  std::vector<ThumbnailKey> out;
  // Listed from least to most recently used, the order in which entries would be evicted.
  for (const auto& e : state_.entries) out.push_back(e.key);
  return out;
}

std::uint64_t ThumbnailCache::total_bytes() {
  std::lock_guard lock(mutex_);
  return state_.total;
}

ThumbnailCache& thumbnail_cache() {
  static ThumbnailCache cache;
  return cache;
}

// ---------------------------------------------------------------------------------------------
// Permits

struct ThumbnailPermits::Permit::Holder {
  explicit Holder(ThumbnailPermits* o) : owner(o) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // Copies of a Permit share one Holder, so the slot goes back once, when the last copy lets go.
  // The owner is a plain pointer and has to outlive its permits.
  ~Holder() { owner->give_back(); }
  ThumbnailPermits* owner;
};

ThumbnailPermits::ThumbnailPermits(std::size_t permits) : available_(permits) {}

// `start` runs on the calling thread if a permit is free, otherwise later on whichever thread
// gives one back.
void ThumbnailPermits::acquire(std::function<void(Permit)> start) {
  {
    std::lock_guard lock(mutex_);
    // Waiters go first even when a permit is free at this instant, so arrival order holds.
    if (available_ == 0 || !waiters_.empty()) {
      waiters_.push_back(std::move(start));
      return;
    }
    --available_;
  }
  // The lock is released by now because `start` may drop its permit at once, and give_back locks
  // the same mutex.
  Permit permit;
  permit.holder_ = std::make_shared<Permit::Holder>(this);
  start(std::move(permit));
}

void ThumbnailPermits::give_back() {
  std::function<void(Permit)> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    // The count is left alone on a hand-over. With two permits in use and a third call waiting,
    // the first to finish leaves available_ at 0 and starts the third. The waiter runs inside
    // Holder's destructor, so it must not throw.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The permit passes straight to the oldest waiter, outside the lock.
  Permit permit;
  permit.holder_ = std::make_shared<Permit::Holder>(this);
  next(std::move(permit));
}

std::size_t ThumbnailPermits::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t ThumbnailPermits::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

ThumbnailPermits& thumbnail_permits() {
  static ThumbnailPermits permits(2);
  return permits;
}

void set_thumbnail_generation_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(thumbnail_hook_mutex());
  generation_hook() = std::move(hook);
}

// ---------------------------------------------------------------------------------------------
// The body

Result<std::vector<std::uint8_t>> make_thumbnail(const StorageState* state, const fs::path& path,
                                                 std::optional<std::int64_t> asset_file_pk) {
  // `source` is the name used for the key, the extension and the recheck. `fd` is only borrowed:
  // `own` or `allowed` closes it on every return, depending on the route. With an asset key,
  // `path` is not used.
  fs::path source;
  int fd = -1;
  std::optional<AllowedFile> allowed;
  struct Closer {
    int fd = -1;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } own;
  if (asset_file_pk) {
    if (!state) return err(std::string("Image asset not found"));
    std::optional<fs::path> resolved;
    {
      // The read side only while the occurrence is verified.
      auto guard = read_storage_state(*state);
      if (!guard) return err(std::move(guard).error());
      auto r = resolve_asset_occurrence(**guard, *asset_file_pk);
      if (!r) return err(r.error().display());
      resolved = std::move(*r);
    }
    if (!resolved) return err(std::string("Image asset not found"));
    source = std::move(*resolved);
    // Non-blocking, so that a pipe at this path cannot hang the open; it is then refused by the
    // regular-file test below.
    own.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (own.fd < 0) return err(os_error_text(errno));
    fd = own.fd;
  } else {
    using Kind = PathAccessError::Kind;
    auto opened = open_allowed_file(state, path);
    if (!opened) {
      const PathAccessError& e = opened.error();
      switch (e.kind) {
        case Kind::NotFound:
        case Kind::Io:
          return err(os_error_text(e.os_code));
        case Kind::NotRegular:
          return err(std::string(kThumbnailNotRegularText));
        case Kind::Storage:
        case Kind::Relative:
          return err(e.text);
        case Kind::Outside:
          break;
      }
      return err(std::string(kThumbnailOutsideText));
    }
    // Moved out of this branch, since the descriptor would otherwise close before the file is
    // read.
    allowed = std::move(opened).value();
    source = path;
    fd = allowed->fd();
  }

  // The key comes from the descriptor that is read, so the recheck by path below also catches a
  // file swapped between the open and the read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(os_error_text(errno));
  if (!within_source_limit(st)) return err(std::string(kThumbnailNotRegularText));
  const ThumbnailKey key = thumbnail_key_of(source, st);
  // Asked only after the file has been resolved or allowed in this call, so a cached thumbnail
  // does not bypass that check.
  TOVA_TRY(auto cached, thumbnail_cache().lookup(key));
  if (cached) return std::move(*cached);

  std::vector<std::uint8_t> png;
  {
    // The source bytes live only while the thumbnail is made.
    auto bytes = read_open_file(fd, kThumbnailSourceLimit);
    if (!bytes) return err(os_error_text(bytes.error()));
    // The file passed the size test above but grew beyond the limit before or during the read.
    if (!*bytes) return err(std::string(kThumbnailNotRegularText));
    TOVA_TRY(png, render_thumbnail(**bytes, source));
  }

  {
    std::function<void(const fs::path&)> hook;
    {
      std::lock_guard lock(thumbnail_hook_mutex());
      // Copied under the lock and called without it, so a hook may replace itself. It runs before
      // the recheck, which therefore notices a change the hook makes to the file.
      hook = generation_hook();
    }
    if (hook) hook(source);
  }
  // If the file was 5,000 bytes when opened and is 5,200 now, the keys differ and the PNG is
  // neither cached nor returned. A file that has been deleted meanwhile fails here too.
  TOVA_TRY(auto again, thumbnail_file_key(source));
  if (!(again == key)) return err(std::string(kThumbnailChangedText));
  TOVA_CHECK(thumbnail_cache().insert(key, png));
  return png;
}

void register_thumbnail_commands(CommandRegistry& registry) {
  registry.bind("read_image_thumbnail_binary", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto path, ctx.arg<std::string>("path"));
    TOVA_TRY(auto key, ctx.opt_arg<std::int64_t>("assetFilePk"));
    std::shared_ptr<StorageState> state;
    if (key) {
      TOVA_TRY(state, ctx.state<StorageState>("state"));
    } else {
      state = ctx.states().try_get<StorageState>();  // without a store only grants apply
    }
    // Captures by value because it may run long after this handler has returned; the shared
    // pointer keeps the store alive until then. A std::exception becomes an error result, so the
    // pool task still reaches its release and send.
    auto work = [state, path = fs::path(path), key]() -> CommandResult {
      try {
        auto png = make_thumbnail(state.get(), path, key);
        if (!png) return err(std::move(png).error());
        return Reply::bytes(std::move(png).value());
      } catch (const std::exception& e) {
        return err(std::string(e.what()));
      }
    };
    Runtime* runtime = ctx.runtime();
    if (!runtime) {
      // Called directly: wait for a permit here and work in place.
      std::promise<ThumbnailPermits::Permit> granted;
      auto permit_future = granted.get_future();
      // Capturing `granted` by reference works because get() keeps this frame in place until the
      // permit has arrived. The permit is held until work() has produced its result.
      thumbnail_permits().acquire([&granted](ThumbnailPermits::Permit p) { granted.set_value(std::move(p)); });
      ThumbnailPermits::Permit permit = permit_future.get();
      return work();
    }
    // A waiting call holds no thread: its continuation waits in the permit queue, and the work runs
    // on the blocking pool once a permit is free.
    LateReply reply = ctx.take_reply();
    thumbnail_permits().acquire([runtime, reply, work](ThumbnailPermits::Permit permit) {
      runtime->spawn_blocking([reply, work, permit]() mutable {
        CommandResult result = work();
        // Released before the send, so the next waiter can start without waiting for this reply to
        // go out.
        permit.release();
        reply.send(std::move(result));
      });
    });
    return LateReply::pending();
  });
}

}  // namespace tova
