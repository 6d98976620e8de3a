// Thumbnails in process: geometry and orientation, the cache (hits, replacement, eviction), a file
// changed while its thumbnail is made, and the two permits served in arrival order without
// holding a runtime worker.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>

#include "image_assets/path_grants.h"
#include "image_assets/read_fixture.h"
#include "image_assets/thumbnails.h"
#include "image_codec/image_codec.h"

namespace tova::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Computes the CRC-32 that PNG stores at the end of each chunk, one bit at a time in the reflected
// form. The register starts as all ones and is inverted at the end, so even an empty buffer passes
// through both steps and gives 0.
std::uint32_t buffer_crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // The term 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is mixed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Appends the high byte first, the order PNG requires whatever the host uses: 13 becomes 00 00 00
// 0D.
void put_u32be(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Builds length, type, data and CRC. The type must have at least four characters; exactly four are
// taken and the terminator is left out.
Bytes png_chunk(const char* type, const Bytes& data) {
  Bytes out;
  // The length counts the data alone, while the CRC below covers type and data together. Mixing up
  // the two ranges makes a chunk that decoders reject.
  put_u32be(out, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put_u32be(out, buffer_crc32(body.data(), body.size()));
  return out;
}

// A gradient image of the given layout.
image::Image gradient(std::uint32_t w, std::uint32_t h, image::ColorType color = image::ColorType::Rgba8) {
  image::Image img;
  img.width = w;
  img.height = h;
  img.color = color;
  const std::uint32_t bpp = image::bytes_per_pixel(color);
  // Widening the width first makes the whole product std::size_t arithmetic, so a large size does
  // not wrap at 32 bits.
  img.data.resize(std::size_t{w} * h * bpp);
  // Fills byte by byte, so a 16-bit layout gets a pattern in both halves of each sample. Values
  // wrap at 256: x = 40, y = 0, c = 0 gives 280, stored as 24.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t c = 0; c < bpp; ++c)
        img.data[(std::size_t{y} * w + x) * bpp + c] = static_cast<std::uint8_t>((x * 7 + y * 3 + c * 50) & 0xFF);
  return img;
}

// An encoding failure is recorded with EXPECT, since ASSERT cannot be used in a function that
// returns a value. The caller then goes on with an empty vector.
Bytes png_of(const image::Image& img) {
  auto png = image::encode_png(img);
  EXPECT_TRUE(png.ok());
  return png.ok() ? *png : Bytes{};
}

// The PNG with an eXIf chunk carrying one orientation entry, placed right after IHDR.
Bytes with_orientation(const Bytes& png, std::uint16_t orientation) {
  // The 8 in the header is the offset of the entry table, directly behind the header itself. A
  // SHORT sits in the first two bytes of its four-byte value field, so orientation 6 is written as
  // 00 06 00 00.
  const Bytes exif = {'M', 'M', 0, 42, 0, 0, 0, 8,                       // big-endian TIFF header
                      0, 1,                                               // one entry
                      0x01, 0x12, 0, 3, 0, 0, 0, 1,                       // tag 274, SHORT, count 1
                      static_cast<std::uint8_t>(orientation >> 8), static_cast<std::uint8_t>(orientation), 0, 0,
                      0, 0, 0, 0};                                        // no next IFD
  // Signature 8, IHDR length and type 8, IHDR data 13, CRC 4: the next chunk starts at byte 33.
  // The input must hold at least that many bytes.
  const std::size_t after_ihdr = 8 + 8 + 13 + 4;
  Bytes out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(after_ihdr));
  const Bytes chunk = png_chunk("eXIf", exif);
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(after_ihdr), png.end());
  return out;
}

// A PNG that is only a header declaring the given size.
Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put_u32be(ihdr, w);
  put_u32be(ihdr, h);
  // Bit depth 8, colour type 6 (RGBA), then the default compression and filter methods and no
  // interlacing.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  // An IDAT (an empty deflate stream) ends the header; its pixels are never reached.
  for (const Bytes& chunk : {png_chunk("IHDR", ihdr), png_chunk("IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}),
                             png_chunk("IEND", {})})
    out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

void write_bytes(const fs::path& p, const Bytes& bytes) {
  fs::create_directories(p.parent_path());
  // Building the string from iterators keeps zero bytes, which are frequent in a PNG and would end
  // a C string.
  write_file(p, std::string(bytes.begin(), bytes.end()));
}

// Sets access and modification time to the same value, so a test decides itself whether two
// versions of a file differ in time. A failed ASSERT here leaves only this helper; the calling
// test continues.
void set_mtime(const fs::path& p, std::int64_t secs, long nanos) {
  timespec times[2];
  times[0].tv_sec = secs;
  times[0].tv_nsec = nanos;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Counts how often a thumbnail is really generated for each path, which lets tests tell a cache
// hit from a second generation that gives the same bytes.
class ThumbnailTest : public ImageCommandTest {
 protected:
  void SetUp() override {
    ImageCommandTest::SetUp();
    // The hook captures this fixture, so it must not stay installed after the fixture is gone. It
    // locks because a generation may run on another thread than the test.
    set_thumbnail_generation_hook([this](const fs::path& p) {
      std::lock_guard lock(made_mutex_);
      ++made_[p.string()];
    });
  }
  void TearDown() override {
    // Taking the hook out comes first, before the base fixture shuts down its runtime and store.
    set_thumbnail_generation_hook({});
    ImageCommandTest::TearDown();
  }
  // A path that was never generated reads as 0, because operator[] creates the missing counter.
  int made(const fs::path& p) {
    std::lock_guard lock(made_mutex_);
    return made_[p.string()];
  }
  // Calls the generator directly on the test's thread, bypassing the dispatcher, so errors come
  // back as the plain text of the Result.
  Result<Bytes> thumb(const fs::path& p) { return make_thumbnail(shared_state().get(), p, std::nullopt); }
  static std::pair<std::uint32_t, std::uint32_t> size_of(const Bytes& png) {
    auto info = image::read_info(png, image::Format::Png);
    EXPECT_TRUE(info.ok());
    // The zero size after a failed read also makes the caller's comparison with an expected size
    // fail.
    return info.ok() ? std::pair{info->width, info->height} : std::pair{0u, 0u};
  }
  // Selects by path because the cache is reached through a free function and not owned by the
  // fixture, so it can hold entries of other files. One path can yield several keys if they differ
  // in time or length.
  std::vector<ThumbnailKey> keys_for(const fs::path& p) {
    std::vector<ThumbnailKey> out;
    for (auto& k : thumbnail_cache().keys())
      if (k.path == p) out.push_back(k);
    return out;
  }

  std::mutex made_mutex_;
  std::map<std::string, int> made_;
};

TEST_F(ThumbnailTest, FitsInto144AndKeepsTheLayout) {
  // The longer side becomes 144, for small images as well: 400 x 300 is scaled by 0.36 to 144 x
  // 108, and 100 x 50 by 1.44 to 144 x 72. The 1 x 1000 strip is past the three-to-one ratio, so
  // its 1 x 1 top square is enlarged to 144 x 144.
  struct Case {
    std::uint32_t w, h;
    image::ColorType color;
    std::uint32_t tw, th;
  } cases[] = {
      {400, 300, image::ColorType::Rgba8, 144, 108}, {100, 50, image::ColorType::Rgb8, 144, 72},
      {1, 1000, image::ColorType::L8, 144, 144},     {72, 36, image::ColorType::La8, 144, 72},
      {48, 144, image::ColorType::Rgb8, 48, 144},  // three times as tall as wide: still whole
      {300, 300, image::ColorType::Rgb16, 144, 144},
  };
  for (const auto& c : cases) {
    // The size is part of the name, so each case has its own path and cannot meet another case's
    // cache entry.
    const fs::path p = data_dir() / fmt::format("geo/{}x{}.png", c.w, c.h);
    write_bytes(p, png_of(gradient(c.w, c.h, c.color)));
    auto png = thumb(p);
    ASSERT_TRUE(png.ok()) << p << ": " << png.error();
    auto info = image::read_info(*png, image::Format::Png);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->width, c.tw) << p;
    EXPECT_EQ(info->height, c.th) << p;
    EXPECT_EQ(info->color, c.color) << p;
  }
}

TEST_F(ThumbnailTest, ATallPageShowsItsTop) {
  // A 460 x 8400 page: a dark top square, white below. Shrunk whole it would be 8 x 144, a
  // hairline that is nearly all white; its top square fills the thumbnail instead.
  for (const image::ColorType color : {image::ColorType::Rgb8, image::ColorType::La8}) {
    SCOPED_TRACE(static_cast<int>(color));
    const std::uint32_t bpp = image::bytes_per_pixel(color);
    image::Image page{460, 8400, color, Bytes(std::size_t{460} * 8400 * bpp, 255)};
    // Darkens the first 460 rows, the square that should be shown. For La8 this also writes 30
    // into the alpha bytes, which is why the next step sets every odd byte back to 255.
    std::fill(page.data.begin(), page.data.begin() + static_cast<std::ptrdiff_t>(std::size_t{460} * 460 * bpp), std::uint8_t{30});
    if (color == image::ColorType::La8)  // opaque throughout
      for (std::size_t i = 1; i < page.data.size(); i += 2) page.data[i] = 255;
    // One file per layout keeps the second round from being answered with the first round's
    // thumbnail.
    const fs::path p = data_dir() / fmt::format("tall/{}.png", static_cast<int>(color));
    write_bytes(p, png_of(page));
    auto png = thumb(p);
    ASSERT_TRUE(png.ok()) << png.error();
    auto decoded = image::decode_any(*png);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->width, 144u);
    EXPECT_EQ(decoded->height, 144u);
    EXPECT_EQ(decoded->color, color);
    // Checks the first channel of each pixel. Scaling an even area must give exactly 30, so a
    // single white row taken in from below the square would show up.
    for (std::size_t i = 0; i < decoded->data.size(); i += bpp) ASSERT_EQ(decoded->data[i], 30) << "pixel " << i / bpp;
  }
}

TEST_F(ThumbnailTest, OrientationTurnsTheImageUpright) {
  const fs::path p = data_dir() / "turned.png";
  // Orientation 6 means a quarter turn: the stored 200 x 100 pixels stand upright as 100 x 200 and
  // shrink to 72 x 144. Ignoring the entry would give 144 x 72.
  write_bytes(p, with_orientation(png_of(gradient(200, 100)), 6));
  auto png = thumb(p);
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_EQ(size_of(*png), (std::pair<std::uint32_t, std::uint32_t>{72, 144}));
}

TEST_F(ThumbnailTest, CacheHitsAndReplacement) {
  const fs::path p = data_dir() / "cached.png";
  write_bytes(p, png_of(gradient(50, 40)));
  // A fixed time makes the later rewrite differ by exactly one nanosecond, so a key that dropped
  // the nanoseconds would not tell the two times apart.
  set_mtime(p, 1'700'000'000, 1);
  auto first = thumb(p);
  auto second = thumb(p);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(made(p), 1);  // the second came from the cache

  // A new modification time: made again, and the old entry of that path is gone.
  write_bytes(p, png_of(gradient(40, 50)));
  set_mtime(p, 1'700'000'000, 2);
  auto third = thumb(p);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(made(p), 2);
  // 40 x 50 scaled by 144/50 gives a width of 115.2, rounded to 115.
  EXPECT_EQ(size_of(*third), (std::pair<std::uint32_t, std::uint32_t>{115, 144}));
  auto keys = keys_for(p);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].modified_nanos, 2u);
  EXPECT_EQ(keys[0].length, fs::file_size(p));
}

TEST_F(ThumbnailTest, AFileChangedWhileMadeIsNotCached) {
  const fs::path p = data_dir() / "changing.png";
  write_bytes(p, png_of(gradient(30, 30)));
  // Replaces the fixture's counting hook. Moving the modification time in the middle of the
  // generation imitates another program writing the file; the result must then be refused and not
  // stored under either time.
  set_thumbnail_generation_hook([&](const fs::path& source) {
    std::lock_guard lock(made_mutex_);
    ++made_[source.string()];
    set_mtime(source, 1'700'000'123, 0);
  });
  auto r = thumb(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kThumbnailChangedText);
  EXPECT_TRUE(keys_for(p).empty());
  set_thumbnail_generation_hook({});
  EXPECT_TRUE(thumb(p).ok());  // unchanged now: made and cached
  EXPECT_EQ(keys_for(p).size(), 1u);
}

TEST_F(ThumbnailTest, FailureTexts) {
  fs::create_directories(data_dir() / "folder");
  // 20,000 a side is within the per-side limit, but the declared RGBA pixels would need 1.6
  // billion bytes. The refusal has to come from the header, as the file holds no such data.
  write_bytes(data_dir() / "huge.png", png_header_only(20'000, 20'000));
  write_bytes(data_dir() / "wide.png", png_header_only(70'000, 1));
  put("note.txt", "not an image");
  // This file exists, so its refusal is about where it lies and not about a missing file.
  put(outside() / "o.png", "x");
  const fs::path big = data_dir() / "big.png";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Extends the file to one byte past the limit without writing any data, which keeps the test
    // quick on file systems with sparse files.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kThumbnailSourceLimit + 1)), 0);
    ::close(fd);
  }
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {data_dir() / "folder", std::string(kThumbnailNotRegularText)},
      {big, std::string(kThumbnailNotRegularText)},
      {data_dir() / "missing.png", "No such file or directory (os error 2)"},
      {outside() / "o.png", std::string(kThumbnailOutsideText)},
      {"/etc/hostname", std::string(kThumbnailOutsideText)},
      {data_dir() / "huge.png", std::string(kThumbnailDecodeLimitText)},
      {data_dir() / "note.txt", std::string(image::kFormatNotDeterminedText)},
  };
  for (const auto& c : cases) EXPECT_EQ(thumb(c.path).error(), c.error) << c.path;
  // Past 65,536 pixels a side the decoder's own limit speaks.
  EXPECT_EQ(thumb(data_dir() / "wide.png").error(), "Image dimensions exceed the limit");
}

TEST_F(ThumbnailTest, AssetFormIgnoresThePath) {
  const fs::path file = data_dir() / "assets/ocr/2026/01/t.png";
  write_bytes(file, png_of(gradient(64, 32)));
  auto key = register_asset_file(storage(), file, "ocr_image");
  ASSERT_TRUE(key);
  // Doubled braces are literal braces for fmt, so only the last pair takes the key. The path given
  // is one the path form refuses, which proves that the asset key decides.
  auto r = call("read_image_thumbnail_binary", fmt::format(R"({{"path":"/etc/hostname","assetFilePk":{}}})", *key));
  ASSERT_TRUE(r.ok()) << error_of(r);
  ASSERT_TRUE(r.value().is_bytes());
  EXPECT_EQ(size_of(r.value().bytes_value()), (std::pair<std::uint32_t, std::uint32_t>{144, 72}));
  // An unknown key is an error of its own; the command does not fall back to the path beside it.
  EXPECT_EQ(error_of(call("read_image_thumbnail_binary", R"({"path":"/etc/hostname","assetFilePk":404})")),
            "Image asset not found");
  // The path form answers with bytes too; failures record no diagnostic event.
  EXPECT_TRUE(call("read_image_thumbnail_binary", path_args(file)).value().is_bytes());
  EXPECT_EQ(error_of(call("read_image_thumbnail_binary", path_args("/etc/hostname"))), kThumbnailOutsideText);
  EXPECT_EQ(recorded().total(), 0u);
}

TEST(ThumbnailCacheTest, EvictsTheOldestPastTheLimits) {
  ThumbnailCache cache;
  // Keys differ in both path and time. The length describes the source file and has no influence
  // on the byte total, which counts the stored thumbnails.
  auto key = [](int i) {
    ThumbnailKey k;
    k.path = fmt::format("/t/{}.png", i);
    k.modified_secs = i;
    k.length = 10;
    return k;
  };
  const Bytes small(10, 1);
  // Fills the cache exactly to its count limit, with nothing evicted yet.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(cache.insert(key(i), small).ok());
  // A hit makes an entry the newest, so the next insertion evicts the one after it.
  ASSERT_TRUE(cache.lookup(key(0)).value().has_value());
  ASSERT_TRUE(cache.insert(key(256), small).ok());
  auto keys = cache.keys();
  ASSERT_EQ(keys.size(), 256u);
  // Keys are listed oldest first. After the hit on 0 the order was 1, 2, ... 255, 0; inserting 256
  // removed 1, so 2 is now in front.
  EXPECT_EQ(keys.front(), key(2));
  EXPECT_FALSE(cache.lookup(key(1)).value().has_value());
  EXPECT_TRUE(cache.lookup(key(0)).value().has_value());
  EXPECT_EQ(cache.total_bytes(), 2560u);
  // Another time or length of the same path never matches.
  ThumbnailKey later = key(5);
  // Entry 5 is still cached, so the miss comes from the one nanosecond alone.
  later.modified_nanos = 1;
  EXPECT_FALSE(cache.lookup(later).value().has_value());

  // Large entries: the 16 MiB total evicts before the count does.
  ThumbnailCache big;
  const Bytes large(100'000, 2);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(big.insert(key(i), large).ok());
  EXPECT_EQ(big.keys().size(), 167u);  // 167 × 100,000 ≤ 16,777,216 < 168 × 100,000
  EXPECT_LE(big.total_bytes(), kThumbnailCacheMaxBytes);
  // Of 200 insertions the newest 167 remain, so 0 to 32 are gone and 33 is the oldest.
  EXPECT_EQ(big.keys().front(), key(33));
}

TEST(ThumbnailPermitsTest, ServesWaitersInArrivalOrder) {
  ThumbnailPermits permits(2);
  std::vector<std::string> started;
  // Declared after permits, so permits still held are given back before the object they belong to
  // is destroyed. A std::map also keeps its elements in place when a callback inserts a new name
  // during another element's release().
  std::map<std::string, ThumbnailPermits::Permit> held;
  auto ask = [&](const std::string& name) {
    // The name is captured by value because a waiting callback runs after ask() has returned.
    permits.acquire([&, name](ThumbnailPermits::Permit p) {
      started.push_back(name);
      // Keeping the permit here is what occupies the slot; letting it go out of scope would hand
      // it on at once.
      held[name] = std::move(p);
    });
  };
  for (const char* name : {"a", "b", "c", "d", "e"}) ask(name);
  EXPECT_EQ(started, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(permits.waiting(), 3u);
  // The release itself runs the next waiter's callback, so c has started by the time this call
  // returns.
  held["b"].release();
  EXPECT_EQ(started, (std::vector<std::string>{"a", "b", "c"}));
  held["a"].release();
  held["c"].release();
  EXPECT_EQ(started, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(permits.available(), 0u);
  held.clear();
  // Only d and e still held permits. The entries of a, b and c were released earlier and must not
  // be counted twice, or more than 2 would be available.
  EXPECT_EQ(permits.available(), 2u);
}

TEST_F(ThumbnailTest, ThreeCallsRunTwoAtATimeWithoutHoldingWorkers) {
  // Each generation waits at a gate of its own until the test opens it.
  struct Gates {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> entered;
    std::set<std::string> open;
  };
  // Shared with the hook, so the gates live as long as any generation that uses them.
  auto gates = std::make_shared<Gates>();
  set_thumbnail_generation_hook([gates](const fs::path& p) {
    std::unique_lock lock(gates->m);
    // Entry is announced before the wait, so the test can see a generation that is still blocked.
    // The wait gives up the mutex, which lets other generations enter and the test open a gate.
    gates->entered.push_back(p.filename().string());
    gates->cv.notify_all();
    gates->cv.wait(lock, [&] { return gates->open.count(p.filename().string()) > 0; });
  });
  auto wait_entered = [&](std::size_t n) {
    std::unique_lock lock(gates->m);
    // The time limit turns a generation that never starts into a failed assertion instead of a
    // hanging test.
    return gates->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gates->entered.size() >= n; });
  };
  auto open_gate = [&](const std::string& name) {
    std::lock_guard lock(gates->m);
    gates->open.insert(name);
    gates->cv.notify_all();
  };
  auto entered = [&] {
    std::lock_guard lock(gates->m);
    return gates->entered;
  };

  const std::vector<std::string> names = {"a.png", "b.png", "c.png"};
  for (const auto& n : names) write_bytes(data_dir() / n, png_of(gradient(20, 20)));
  // However the test ends, no generation is left waiting at its gate.
  struct OpenAllOnExit {
    std::function<void()> open;
    // Runs on an early return from a failed ASSERT too, and before TearDown shuts down the
    // runtime. It is declared after the names and the gate function it uses, so they still exist
    // at that point.
    ~OpenAllOnExit() { open(); }
  } open_all{[&] {
    for (const auto& n : names) open_gate(n);
  }};

  struct Reply {
    std::mutex m;
    std::map<std::string, CommandResult> results;
  };
  auto replies = std::make_shared<Reply>();
  // Sends the call without waiting for its reply, unlike call(), which would block on the first
  // closed gate. The reply callback owns a share of the results and locks them, as it may run on
  // another thread.
  auto dispatch = [&](const std::string& n) {
    Invocation inv;
    inv.name = "read_image_thumbnail_binary";
    inv.body = json::parse(path_args(data_dir() / n)).value();
    inv.caller.webview_label = "main";
    inv.reply = [replies, n](CommandResult r) {
      std::lock_guard lock(replies->m);
      replies->results.emplace(n, std::move(r));
    };
    ASSERT_TRUE(dispatcher_->dispatch_ipc_command(std::move(inv)));
  };

  // Each call is sent only after the one before it has entered, which fixes the order of arrival
  // as a, b, c.
  dispatch("a.png");
  ASSERT_TRUE(wait_entered(1));
  dispatch("b.png");
  ASSERT_TRUE(wait_entered(2));
  dispatch("c.png");
  // Polls for up to about five seconds until c has joined the queue; dispatching alone does not
  // show that it has asked for a permit.
  for (int i = 0; i < 5000 && thumbnail_permits().waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(thumbnail_permits().waiting(), 1u);
  // Two generations and one waiting call, yet both runtime workers are free for other commands.
  EXPECT_TRUE(call("check_path_exists", path_args(data_dir())).ok());
  // Gives c time to start wrongly; with both permits taken, the count must stay at two.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(entered().size(), 2u);

  // Opening the second gate first shows that any finished generation, not just the oldest, passes
  // its permit to the waiting call.
  open_gate("b.png");
  ASSERT_TRUE(wait_entered(3));
  EXPECT_EQ(entered(), (std::vector<std::string>{"a.png", "b.png", "c.png"}));
  open_gate("a.png");
  open_gate("c.png");
  // All replies must have arrived before the results are counted.
  ASSERT_TRUE(runtime_->wait_idle(std::chrono::seconds(10)));
  std::lock_guard lock(replies->m);
  ASSERT_EQ(replies->results.size(), 3u);
  for (const auto& n : names) EXPECT_TRUE(replies->results.at(n).ok()) << n;
  EXPECT_EQ(thumbnail_permits().available(), 2u);
}

}  // namespace
}  // namespace tova::testing
