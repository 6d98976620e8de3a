// The clipboard runner, the verified writes with the own-write list, and the clipboard image read,
// on the in-memory clipboard.
#include "clipboard_collection/pasteboard_access.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "clipboard_collection/clipboard_image.h"
#include "commands/managed_state.h"
#include "clipboard_collection/screenshot_state.h"
#include "image_codec/image_codec.h"
#include "platform/memory_clipboard_host.h"
#include "storage/assets_fs.h"
#include "storage/store.h"
#include "support/image_fixtures.h"
#include "support/scratch.h"
#include "support/xvfb.h"
#include "core/crypto.h"

namespace tova {
namespace {

namespace fx = image::fixtures;

// Copies byte for byte, zero bytes included, because clipboard entries on the in-memory host are
// std::string values.
std::string bytes_as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Gives each channel its own formula so that a swapped channel, a flipped row or lost alpha
// changes the bytes. Pixel 0 is (0, 1, 255, 255) and pixel 1 is (7, 14, 254, 128); the casts wrap
// modulo 256 for larger images.
RgbaImage sample_image(std::uint32_t width, std::uint32_t height) {
  RgbaImage img{width, height, {}};
  for (std::uint32_t i = 0; i < width * height; ++i) {
    img.bytes.push_back(static_cast<std::uint8_t>(i * 7));
    img.bytes.push_back(static_cast<std::uint8_t>(i * 13 + 1));
    img.bytes.push_back(static_cast<std::uint8_t>(255 - i));
    img.bytes.push_back(static_cast<std::uint8_t>(i % 2 ? 128 : 255));
  }
  return img;
}

// Hashes the pixel bytes alone. Width and height are not part of the digest, so a 2 x 3 and a 3 x
// 2 image with the same bytes share it.
std::string digest_of(const RgbaImage& img) {
  return tova::sha256_hex_of({reinterpret_cast<const char*>(img.bytes.data()), img.bytes.size()});
}

// PNG is lossless, so decoding this entry gives back exactly img.bytes, which is what the read
// tests compare against.
std::string rgba_png_of(const RgbaImage& img) {
  image::Image pixels{img.width, img.height, image::ColorType::Rgba8, img.bytes};
  return bytes_as_text(image::encode_png(pixels).value());
}

// The length field counts the body alone, while the CRC covers type and body, so the two are first
// joined in one buffer. A 3-byte IDAT body is written with length 3 and a CRC over 7 bytes.
void put_chunk(fx::Bytes& out, std::string_view type, const fx::Bytes& body) {
  fx::Bytes chunk;
  fx::append(chunk, type);
  chunk.insert(chunk.end(), body.begin(), body.end());
  fx::put_be32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), chunk.begin(), chunk.end());
  fx::put_be32(out, fx::crc32(chunk.data(), chunk.size()));
}

// A PNG with a valid header and a broken image stream: enough for the size checks, never
// decodable.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  fx::Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  fx::Bytes header;
  fx::put_be32(header, width);
  fx::put_be32(header, height);
  header.insert(header.end(), {8, 0, 0, 0, 0});  // 8-bit grey
  put_chunk(out, "IHDR", header);
  // Framing and CRC of this chunk are correct, so a failure has to come from the compressed data
  // and not from walking the chunks.
  put_chunk(out, "IDAT", {0x78, 0x01, 0xFF});
  put_chunk(out, "IEND", {});
  return bytes_as_text(out);
}

// Gives each test its own in-memory clipboard, whose change count starts at 0, and an empty state
// registry. The counts written into the expectations rely on that fresh start.
class PasteboardAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test keeps its own pointer to the installed host, so it can inject failures and inspect
    // content behind the runner's back.
    host = std::make_shared<MemoryClipboardHost>();
    install_clipboard_host(host);
  }
  void TearDown() override {
    // Leaves an open runner on a fresh clipboard for whatever runs next.
    install_clipboard_host(std::make_shared<MemoryClipboardHost>());
  }
  // Stands for a copy made by another program: it goes straight to the host, raises the change
  // count by one and leaves the own-write list alone.
  void copy(std::vector<std::pair<std::string, std::string>> entries) {
    host->set_content(MemoryClipContent{std::move(entries), {}, 4242});
  }
  // Holds the content lock across the whole write, as the read-back and the own-write list belong
  // to the same step. A test that already holds the lock calls write_pasteboard_text directly
  // instead.
  Result<bool> write_text(const std::string& text, std::optional<std::string> capture_id = std::nullopt) {
    std::lock_guard lock(content_write_lock());
    return write_pasteboard_text(states, text, capture_id);
  }
  // The digest is a separate argument rather than computed here, so a test can pass one that does
  // not belong to the image.
  Result<bool> write_image(const RgbaImage& img, const std::string& digest,
                           std::optional<std::string> capture_id = std::nullopt) {
    std::lock_guard lock(content_write_lock());
    return write_pasteboard_image(states, img, digest, capture_id);
  }
  // Returns a copy taken under the lock, so the caller can compare it after the lock is gone.
  std::vector<std::int64_t> remembered() {
    std::lock_guard lock(content_write_lock());
    return own_writes();
  }

  std::shared_ptr<MemoryClipboardHost> host;
  // Starts with no screenshot intent registered, so a write through the helpers goes ahead as long
  // as it carries no capture id.
  StateRegistry states;
};

// ---- the runner ----

// Keeps the host thread busy with one item until released (also when a test fails early).
class HostThreadHold {
 public:
  // Releasing has to come before the members are destroyed: result_ goes first and its std::async
  // future blocks until the item ends, which it cannot do while still waiting on released_.
  ~HostThreadHold() { release(); }
  // Returns once the holding item runs.
  void start() {
    // run_on_main_thread blocks its caller until the item has finished, so the holding call needs
    // a thread of its own for start() to return.
    result_ = std::async(std::launch::async, [this] {
      return run_on_main_thread<int>([this](ClipboardHost&) -> Result<int> {
        running_.set_value();
        released_.wait();
        return 1;
      });
    });
    // A promise hands out its future once, so start() can be called a single time per object.
    running_.get_future().wait();
  }
  // The holding item's result, once released.
  Result<int> result() { return result_.get(); }
  void release() {
    // Tests release explicitly and the destructor releases again; setting the promise twice would
    // throw, hence the flag. It is a plain bool, so release() belongs to the thread that owns the
    // object.
    if (!released_flag_) {
      released_flag_ = true;
      release_.set_value();
    }
  }

 private:
  std::promise<void> running_;
  std::promise<void> release_;
  // Initialised from release_, so it must stay declared after it.
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_flag_ = false;
  std::future<Result<int>> result_;  // last: its destructor waits for the item, after release()
};

TEST_F(PasteboardAccessTest, WorkRunsOnTheHostThreadInOrderAndCarriesResultsBack) {
  // Needs no lock although the host thread fills it: each call returns after its item has run, so
  // the test thread does not touch the vector at the same time.
  std::vector<int> order;
  auto first = run_on_main_thread<int>([&](ClipboardHost& h) -> Result<int> {
    EXPECT_TRUE(h.on_host_thread());
    order.push_back(1);
    return 7;
  });
  auto second = run_on_main_thread<std::string>([&](ClipboardHost&) -> Result<std::string> {
    order.push_back(2);
    // An error returned by an item reaches the caller unchanged, with no prefix from the runner.
    return err(std::string("its own error"));
  });
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 7);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "its own error");
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(host->on_host_thread());
}

TEST_F(PasteboardAccessTest, ACallFromInsideAWorkItemRunsInline) {
  auto outer = run_on_main_thread<std::int64_t>([](ClipboardHost&) -> Result<std::int64_t> {
    // Dispatching again from the host thread would wait for itself.
    return pasteboard_change_count();
  });
  ASSERT_TRUE(outer.ok()) << outer.error();
  // Zero is the count of a fresh host, so the nested call really reached the clipboard and did not
  // just avoid the deadlock.
  EXPECT_EQ(*outer, 0);
}

TEST_F(PasteboardAccessTest, AThrowingItemRethrowsInTheCallerAndTheNextCallWorks) {
  EXPECT_THROW((void)run_on_main_thread<int>([](ClipboardHost&) -> Result<int> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // Shows that the exception ended neither the host thread nor the runner: a later item is still
  // taken and answered.
  auto next = run_on_main_thread<int>([](ClipboardHost&) -> Result<int> { return 3; });
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, 3);
}

TEST_F(PasteboardAccessTest, TwoWaitingThreadsEachGetTheirOwnResult) {
  // The first item holds the host thread until both callers wait.
  HostThreadHold hold;
  hold.start();
  auto a = std::async(std::launch::async,
                      [] { return run_on_main_thread<int>([](ClipboardHost&) -> Result<int> { return 10; }); });
  auto b = std::async(std::launch::async,
                      [] { return run_on_main_thread<int>([](ClipboardHost&) -> Result<int> { return 20; }); });
  while (detail::pending_pasteboard_tasks() < 2) std::this_thread::yield();
  // The holding item is running and no longer pending, so the count of 2 stands for both callers.
  // Releasing earlier could let one finish before the other had queued, and nothing would be
  // tested.
  hold.release();
  EXPECT_EQ(*hold.result(), 1);
  // Collected in the opposite order to their creation, so a result handed to the wrong waiter
  // shows up as 10 and 20 exchanged.
  EXPECT_EQ(*b.get(), 20);
  EXPECT_EQ(*a.get(), 10);
}

TEST_F(PasteboardAccessTest, ShutdownAnswersWaitingItemsAndRefusesLaterOnes) {
  HostThreadHold hold;
  hold.start();
  // Set on the host thread if the item ever runs, and read below after both the waiting call and
  // the shutdown have finished.
  bool waiting_item_ran = false;
  auto waiting = std::async(std::launch::async, [&] {
    return run_on_main_thread<int>([&](ClipboardHost&) -> Result<int> {
      waiting_item_ran = true;
      return 2;
    });
  });
  while (detail::pending_pasteboard_tasks() < 1) std::this_thread::yield();
  // Shutting down joins the host thread, which is still busy: from another thread.
  auto stopper = std::async(std::launch::async, [] { shutdown_main_thread_tasks(); });
  // This must come before the release: it proves that a queued item is answered while the host
  // thread is still busy. If shutdown joined the thread first and answered afterwards, this line
  // would hang.
  auto answer = waiting.get();
  EXPECT_EQ(answer.ok() ? std::string("answered") : answer.error(), kClipboardShutdownText);
  hold.release();
  // The shutdown can finish joining once the holding item has ended, so waiting for it before the
  // release would deadlock.
  stopper.get();
  // The item that was already running still delivers its own result; shutdown cancels what is
  // queued, not what has begun.
  EXPECT_EQ(*hold.result(), 1);
  EXPECT_FALSE(waiting_item_ran);
  EXPECT_TRUE(host->is_shut_down());

  bool later_ran = false;
  // After shutdown a call is refused at once with the same text, and its work is not run.
  auto later = run_on_main_thread<int>([&](ClipboardHost&) -> Result<int> {
    later_ran = true;
    return 3;
  });
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), kClipboardShutdownText);
  EXPECT_FALSE(later_ran);
  EXPECT_EQ(current_clipboard_sequence().error(), kClipboardShutdownText);
}

TEST_F(PasteboardAccessTest, RunnerFailureTexts) {
  // Leaves a single id: the first call uses UINT64_MAX - 1, the next would need UINT64_MAX and is
  // refused.
  detail::set_next_pasteboard_task_id(UINT64_MAX - 1);
  EXPECT_TRUE(pasteboard_change_count().ok());  // the last usable id
  auto exhausted = pasteboard_change_count();
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error(), kClipboardTaskIdsExhaustedText);
  // Puts ids back in supply, so the failure below comes from the host and not from the exhausted
  // counter.
  detail::set_next_pasteboard_task_id(0);

  // A host that no longer takes items, while the runner is still open.
  host->shutdown();
  // The host was stopped directly and not through shutdown_main_thread_tasks, so the runner still
  // accepts the call and reports a missing response instead of the shutdown text.
  auto dropped = pasteboard_change_count();
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error(), kClipboardTaskNoResponseText);
}

TEST_F(PasteboardAccessTest, SequenceFollowsEveryChange) {
  EXPECT_EQ(*current_clipboard_sequence(), 0);
  copy({{"public.utf8-plain-text", "a"}});
  copy({{"public.utf8-plain-text", "b"}});
  EXPECT_EQ(*current_clipboard_sequence(), 2);
  ASSERT_TRUE(*write_text("mine"));
  // An own write raises the count just as the two copies did, 2 to 3. The count alone therefore
  // cannot tell the two apart, which is what the own-write list is for.
  EXPECT_EQ(*current_clipboard_sequence(), 3);
  host->fail_change_count(ClipboardError{ClipboardFailure::Unavailable, {}});
  auto gone = current_clipboard_sequence();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), kNoClipboardText);
}

TEST_F(PasteboardAccessTest, ContentWriteLockIsTheContentSaveLock) {
  // Compares addresses: both names give the same lock object, so holding one is holding the other,
  // and code must not take both in one thread.
  EXPECT_EQ(&content_write_lock(), &content_save_lock());
}

// ---- own writes ----

TEST_F(PasteboardAccessTest, OwnWriteListMovesRepeatsAndKeepsTheNewest128) {
  std::lock_guard lock(content_write_lock());
  remember_own_write(5);
  remember_own_write(6);
  // A repeated count moves to the newest end instead of being stored twice: 5, 6, 5 leaves 6, 5.
  remember_own_write(5);
  EXPECT_EQ(own_writes(), (std::vector<std::int64_t>{6, 5}));
  // Adds 100 to 227. With 6 and 5 already there that makes 130 entries, so the two oldest fall out
  // and the list holds exactly the 128 new ones.
  for (std::int64_t i = 100; i < 100 + 128; ++i) remember_own_write(i);
  const auto list = own_writes();
  ASSERT_EQ(list.size(), kOwnWriteLimit);
  EXPECT_EQ(list.front(), 100);
  EXPECT_EQ(list.back(), 227);
  EXPECT_FALSE(is_own_write(5));
  EXPECT_FALSE(is_own_write(6));
  EXPECT_TRUE(is_own_write(100));
}

TEST_F(PasteboardAccessTest, VerifiedTextWriteIsRememberedWithItsCount) {
  copy({{"public.utf8-plain-text", "before"}});
  auto written = write_text("héllo\nworld");
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(*written);
  EXPECT_EQ(*host->text(1024), std::optional<std::string>("héllo\nworld"));
  // The copy was change 1 and the write change 2; the remembered value is the count the write
  // produced, not the one before it.
  EXPECT_EQ(remembered(), (std::vector<std::int64_t>{2}));
}

// With a capture id, a write goes ahead when the registered intent holds exactly that id. A
// missing registration, an empty intent and a different id all refuse it.
TEST_F(PasteboardAccessTest, CaptureIdGuardDecidesWhetherTheWriteHappens) {
  struct Case {
    const char* name;
    bool registered;
    std::optional<std::string> intent;
    std::optional<std::string> capture_id;
    bool written;
  };
  const Case cases[] = {
      {"no guard without a capture id", false, std::nullopt, std::nullopt, true},
      {"intent not registered", false, std::nullopt, std::string("cap-1"), false},
      {"intent empty", true, std::nullopt, std::string("cap-1"), false},
      {"another capture", true, std::string("cap-2"), std::string("cap-1"), false},
      {"a prefix is not the id", true, std::string("cap-1"), std::string("cap-"), false},
      {"the same capture", true, std::string("cap-1"), std::string("cap-1"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A registry per case keeps one case's intent from being found by the next, and lets "not
    // registered" differ from "registered but empty".
    StateRegistry local;
    if (c.registered) {
      auto intent = std::make_shared<ScreenshotClipboardIntent>();
      intent->intent = c.intent;
      local.manage(intent);
    }
    copy({{"public.utf8-plain-text", "theirs"}});
    const auto before = *host->change_count();
    std::lock_guard lock(content_write_lock());
    auto text = write_pasteboard_text(local, "ours", c.capture_id);
    // A refused write is a successful result holding false, not an error, so callers must look at
    // the value as well.
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.written);
    auto img = sample_image(2, 2);
    auto image = write_pasteboard_image(local, img, digest_of(img), c.capture_id);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(*image, c.written);
    // Checked after both the text and the image attempt: an unchanged count shows that neither
    // touched the clipboard, not even to put the same content back.
    if (!c.written) {
      EXPECT_EQ(*host->change_count(), before);
      EXPECT_EQ(*host->text(1024), std::optional<std::string>("theirs"));
    }
  }
}

TEST_F(PasteboardAccessTest, TextReplacedBeforeTheReadBackIsWrittenButNotRemembered) {
  host->after_next_write([&] { copy({{"public.utf8-plain-text", "someone else"}}); });
  auto written = write_text("ours");
  ASSERT_TRUE(written.ok());
  // The result says that the write happened, not that it was verified. Remembering the count here
  // would mark the other program's content as an own write.
  EXPECT_TRUE(*written);
  EXPECT_TRUE(remembered().empty());
}

TEST_F(PasteboardAccessTest, FailedWritesAreErrorsAndRememberNothing) {
  struct Case {
    ClipboardError error;
    std::string text_message;
    std::string image_message;
  };
  // An Other failure is wrapped with the operation and its detail, while Unavailable becomes the
  // plain no-clipboard text, the same for text and image.
  const Case cases[] = {
      {{ClipboardFailure::Other, "the clipboard could not be taken"},
       "Failed to set system clipboard text: Unknown error while interacting with the clipboard: the clipboard could "
       "not be taken",
       "Failed to set system clipboard image: Unknown error while interacting with the clipboard: the clipboard "
       "could not be taken"},
      {{ClipboardFailure::Unavailable, ""}, std::string(kNoClipboardText), std::string(kNoClipboardText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text_message);
    // The injected failure stays in force until replaced, so it covers the text write and the
    // image write of this case.
    host->fail_writes(c.error);
    auto text = write_text("x");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), c.text_message);
    auto img = sample_image(1, 1);
    auto image = write_image(img, digest_of(img));
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error(), c.image_message);
    EXPECT_TRUE(remembered().empty());
  }
}

TEST_F(PasteboardAccessTest, ImageWriteIsVerifiedAgainstTheDigest) {
  auto img = sample_image(5, 3);
  auto written = write_image(img, digest_of(img));
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(*written);
  EXPECT_EQ(remembered(), (std::vector<std::int64_t>{1}));
  const auto types = *host->types();
  EXPECT_EQ(types, (std::vector<std::string>{"public.png", "com.microsoft.bmp"}));

  // Another digest: written, not verified.
  auto other = write_image(img, std::string(64, '0'));
  ASSERT_TRUE(other.ok());
  // A digest mismatch still reports true because the image was placed. This was change 2, yet the
  // list keeps holding just 1.
  EXPECT_TRUE(*other);
  EXPECT_EQ(remembered(), (std::vector<std::int64_t>{1}));

  // Replaced right after the write: not verified.
  host->after_next_write([&] { copy({{"public.png", rgba_png_of(sample_image(5, 3))}}); });
  // The replacement carries the very same pixels, so a digest check alone would accept it. The
  // write must also notice that the change count moved on.
  ASSERT_TRUE(*write_image(img, digest_of(img)));
  EXPECT_EQ(remembered(), (std::vector<std::int64_t>{1}));

  // A 4 x 4 RGBA image needs 64 bytes and has 10, which is an error and not a refused write
  // returning false.
  auto broken = write_image(RgbaImage{4, 4, std::vector<std::uint8_t>(10)}, digest_of(img));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "clipboard RGBA byte length does not match its dimensions");
}

TEST_F(PasteboardAccessTest, BmpOfAWriteDecodesToTheSamePixels) {
  // Width and height differ and the rows are not alike, so a swapped size, upside-down rows or
  // exchanged red and blue would all fail the comparison.
  const auto img = sample_image(3, 2);
  const std::string bmp = encode_bmp_rgba(img);
  auto decoded =
      image::decode_any({reinterpret_cast<const std::uint8_t*>(bmp.data()), bmp.size()});
  ASSERT_TRUE(decoded.ok()) << decoded.error().text;
  const auto rgba = image::to_rgba8(*decoded);
  EXPECT_EQ(rgba.width, 3u);
  EXPECT_EQ(rgba.height, 2u);
  EXPECT_EQ(rgba.data, img.bytes);
}

// ---- the image read ----

class ClipboardImageTest : public PasteboardAccessTest {};

// Empty stands for both "no image" and "read failed"; tests that need the difference ask
// failure_of or check the variant.
std::vector<std::uint8_t> png_of_read(const ClipboardImageResult& result) {
  const auto* read = std::get_if<ClipboardImageRead>(&result);
  if (!read) return {};
  return read->png;
}

// The pointer leads into the result passed in, so that result must outlive its use; null means the
// read did not fail.
const ClipboardImageFailure* failure_of(const ClipboardImageResult& result) {
  return std::get_if<ClipboardImageFailure>(&result);
}

// Having no image is its own outcome, separate from a failure, and both modes must agree on it.
TEST_F(ClipboardImageTest, EmptyOrTextOnlyClipboardHasNoImageInBothModes) {
  for (const bool raw : {false, true}) {
    host->clear();
    EXPECT_TRUE(std::holds_alternative<NoClipboardImage>(read_clipboard_image_with_retries(raw)));
    copy({{"public.utf8-plain-text", "text"}});
    EXPECT_TRUE(std::holds_alternative<NoClipboardImage>(read_clipboard_image_with_retries(raw)));
  }
}

TEST_F(ClipboardImageTest, ModesPickTheirTypes) {
  const auto img = sample_image(4, 4);
  const std::string png = rgba_png_of(img);
  const std::string bmp = encode_bmp_rgba(img);
  const auto jpeg = fx::make_jpeg(2, 2, 3, fx::Bytes(12, 200));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    bool platform_image;  // the platform read finds an image
    bool raw_image;       // the raw-data read finds one
  };
  // In the first case the TIFF is listed first but cannot be decoded, so success means PNG is
  // preferred whatever order the clipboard offers. JPEG separates the modes: the platform read
  // ignores it and the raw read accepts it.
  const Case cases[] = {
      {"PNG before broken TIFF", {{"public.tiff", "not a tiff"}, {"public.png", png}}, true, true},
      {"BMP only", {{"com.microsoft.bmp", bmp}}, true, true},
      {"JPEG only (not lossless)", {{"public.jpeg", bytes_as_text(jpeg)}}, false, true},
      {"PNG and BMP", {{"public.png", png}, {"com.microsoft.bmp", bmp}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copy(c.entries);
    const auto platform = read_clipboard_image_with_retries(false);
    const auto raw = read_clipboard_image_with_retries(true);
    if (c.platform_image) {
      const auto got = png_of_read(platform);
      ASSERT_FALSE(got.empty());
      auto decoded = image::to_rgba8(image::decode_any(got).value());
      EXPECT_EQ(decoded.data, img.bytes);
    } else {
      EXPECT_TRUE(std::holds_alternative<NoClipboardImage>(platform));
    }
    if (c.raw_image) {
      // Pixels are not compared in this branch because the JPEG case holds a different picture
      // from img.
      ASSERT_FALSE(png_of_read(raw).empty()) << (failure_of(raw) ? failure_of(raw)->message : "");
      const auto& read = std::get<ClipboardImageRead>(raw);
      // The reported format is that of the delivered data: a BMP or JPEG source is listed as PNG
      // too.
      EXPECT_EQ(read.clipboard_formats, std::vector{diag::CaptureClipboardFormat::Png});
      EXPECT_EQ(read.native_result, 1u);
      EXPECT_FALSE(read.clipboard_sequence);
    }
  }
}

TEST_F(ClipboardImageTest, RawModeKeepsTheImagesOwnLayout) {
  fx::PngSpec grey;
  grey.width = 3;
  grey.height = 1;
  grey.color_type = 0;
  grey.rows = {10, 20, 30};
  copy({{"public.png", bytes_as_text(fx::make_png(grey))}});
  const auto png = png_of_read(read_clipboard_image_with_retries(true));
  ASSERT_FALSE(png.empty());
  auto decoded = image::decode_any(png);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->color, image::ColorType::L8);
  // Three grey pixels stay three bytes; a conversion to RGBA on the way would have given twelve.
  EXPECT_EQ(decoded->data, (std::vector<std::uint8_t>{10, 20, 30}));
}

TEST_F(ClipboardImageTest, RawModeSizeRules) {
  struct Case {
    const char* name;
    std::string data;
    std::string message_prefix;
    bool exact;
  };
  // 32768 x 4096 is 134,217,728 pixels, exactly on the limit; one more row exceeds it. 32769 x 1
  // has few pixels but is refused for its side length. The first of these still fails, but later,
  // in decoding, which shows that the size test let it through.
  const Case cases[] = {
      {"no signature", "plain text under the PNG type",
       "Failed to process pasted image: The image format could not be determined", true},
      {"32768 x 4096 passes the size test", png_header_only(32768, 4096), "Failed to process pasted image: ", false},
      {"32768 x 4097", png_header_only(32768, 4097), "__PASTE_IMAGE_SYSTEM_LIMIT__", true},
      {"32769 x 1", png_header_only(32769, 1), "__PASTE_IMAGE_SYSTEM_LIMIT__", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copy({{"public.png", c.data}});
    const auto result = read_clipboard_image_with_retries(true);
    const auto* failure = failure_of(result);
    ASSERT_NE(failure, nullptr);
    if (c.exact) {
      EXPECT_EQ(failure->message, c.message_prefix);
    } else {
      // rfind with position 0 is a starts-with test; the rest of the message is the decoder's own
      // wording and is not fixed here.
      EXPECT_EQ(failure->message.rfind(c.message_prefix, 0), 0u) << failure->message;
      EXPECT_NE(failure->message, image::kPasteImageSystemLimit);
    }
    EXPECT_TRUE(failure->clipboard_formats.empty());
    EXPECT_EQ(failure->native_result, 1u);
  }
}

// A clipboard whose PNG data is reported larger than the caller's limit, whatever it holds.
class OversizedPngHost : public MemoryClipboardHost {
 public:
  std::uint64_t asked_limit = 0;
  ClipResult<std::optional<std::string>> data(std::string_view type, std::uint64_t max_bytes) override {
    if (type == clip_type::kPng) {
      asked_limit = max_bytes;
      // Acts as if the PNG were 536,870,913 bytes long, one more than the limit the read is
      // expected to ask for, without allocating such a buffer.
      if (max_bytes < 536'870'913) return err(ClipboardError{ClipboardFailure::TooLarge, {}});
    }
    return MemoryClipboardHost::data(type, max_bytes);
  }
};

TEST_F(ClipboardImageTest, OversizedDataIsTheSystemLimitBeforeCopying) {
  auto big = std::make_shared<OversizedPngHost>();
  install_clipboard_host(big);
  big->set_content(MemoryClipContent{{{"public.png", "x"}}, {}, 1});
  const auto result = read_clipboard_image_with_retries(true);
  ASSERT_NE(failure_of(result), nullptr);
  EXPECT_EQ(failure_of(result)->message, "__PASTE_IMAGE_SYSTEM_LIMIT__");
  EXPECT_EQ(failure_of(result)->error_kind, diag::CaptureErrorKind::ClipboardReadFailed);
  // The limit travels down to the host's data call, so oversized content is refused there instead
  // of being copied and measured afterwards.
  EXPECT_EQ(big->asked_limit, 536'870'912u);
  big->shutdown();
}

TEST_F(ClipboardImageTest, PlatformReadFailures) {
  copy({{"public.png", "not an image"}});
  auto bad = read_clipboard_image_with_retries(false);
  ASSERT_NE(failure_of(bad), nullptr);
  EXPECT_EQ(failure_of(bad)->message,
            "Failed to read system clipboard image: The image or the text that was about the be transferred to/from "
            "the clipboard could not be converted to the appropriate format.");

  host->fail_reads(ClipboardError{ClipboardFailure::Unavailable, {}});
  auto gone = read_clipboard_image_with_retries(false);
  ASSERT_NE(failure_of(gone), nullptr);
  EXPECT_EQ(failure_of(gone)->message, kNoClipboardText);
  auto gone_raw = read_clipboard_image_with_retries(true);
  ASSERT_NE(failure_of(gone_raw), nullptr);
  EXPECT_EQ(failure_of(gone_raw)->message, kNoClipboardText);
  // Clears the injected failure, so the errors below can come from the shutdown alone.
  host->fail_reads(std::nullopt);

  shutdown_main_thread_tasks();
  for (const bool raw : {false, true}) {
    auto down = read_clipboard_image_with_retries(raw);
    ASSERT_NE(failure_of(down), nullptr);
    // A closed runner must surface as a failure in both modes; reporting "no image" would hide
    // that the clipboard was not read.
    EXPECT_EQ(failure_of(down)->message, kClipboardShutdownText);
    EXPECT_EQ(failure_of(down)->error_kind, diag::CaptureErrorKind::ClipboardReadFailed);
  }
}

// ---- on the desktop clipboard (Xvfb) ----

TEST(X11PasteboardAccessTest, VerifiedWritesAndReadsOnTheDesktopClipboard) {
  const auto& display = testing::shared_x_display();
  ASSERT_TRUE(display.error.empty()) << display.error;
  // The X connection follows DISPLAY, so it has to be set before the system host is created.
  setenv("DISPLAY", display.name.c_str(), 1);
  install_clipboard_host(make_system_clipboard_host());
  StateRegistry states;
  // The count of a desktop clipboard need not start at 0, so the expectations below are relative
  // to this value.
  const auto start = current_clipboard_sequence();
  ASSERT_TRUE(start.ok()) << start.error();
  {
    std::lock_guard lock(content_write_lock());
    ASSERT_TRUE(*write_pasteboard_text(states, "copied by tovaline", std::nullopt));
    EXPECT_EQ(own_writes(), (std::vector<std::int64_t>{*start + 1}));
  }
  EXPECT_EQ(*current_clipboard_sequence(), *start + 1);
  // Reads from a separate process. An X11 selection is served by its owner, so this also shows the
  // host thread answering requests while the test waits.
  const auto out = testing::run_process("/usr/bin/xclip", {"-o", "-selection", "clipboard"}, {});
  EXPECT_EQ(out.out, "copied by tovaline");

  const auto img = sample_image(6, 4);
  {
    std::lock_guard lock(content_write_lock());
    ASSERT_TRUE(*write_pasteboard_image(states, img, digest_of(img), std::nullopt));
    EXPECT_TRUE(is_own_write(*start + 2));
  }
  for (const bool raw : {false, true}) {
    const auto read = read_clipboard_image_with_retries(raw);
    const auto png = png_of_read(read);
    ASSERT_FALSE(png.empty()) << (failure_of(read) ? failure_of(read)->message : "no image");
    EXPECT_EQ(image::to_rgba8(image::decode_any(png).value()).data, img.bytes);
  }
  // Closes the desktop host first, then installs an in-memory one so that later tests find an open
  // runner.
  shutdown_main_thread_tasks();
  install_clipboard_host(std::make_shared<MemoryClipboardHost>());
}

TEST(ClassifyImageReadFailure, FirstMatchingRowInAnyLetterCase) {
  using K = diag::CaptureErrorKind;
  // Several texts fit more than one row, so order matters: "too large to decode" must become
  // ClipboardDataTooLarge and not ClipboardDecodeFailed. The last two match no specific row and
  // fall back to ClipboardReadFailed.
  const std::pair<const char*, K> cases[] = {
      {"Clipboard CONTENT CHANGED while decoding", K::ClipboardContentChanged},
      {"no advertised clipboard image", K::ClipboardImageUnavailable},
      {"cannot Open Clipboard", K::ClipboardOpenFailed},
      {"gave up on clipboard after retries", K::ClipboardOpenFailed},
      {"could not lock clipboard", K::ClipboardLockFailed},
      {"clipboard data too large to decode", K::ClipboardDataTooLarge},
      {"data too small", K::ClipboardDataTooSmall},
      {"Failed to DeCoDe", K::ClipboardDecodeFailed},
      {"Failed to encode PNG: out of memory", K::PngEncodeFailed},
      {"CLIPBOARD_SHUTDOWN", K::ClipboardReadFailed},
      {"__PASTE_IMAGE_SYSTEM_LIMIT__", K::ClipboardReadFailed},
  };
  for (const auto& [message, kind] : cases) {
    EXPECT_EQ(classify_image_read_failure(message), kind) << message;
  }
}

}  // namespace
}  // namespace tova
