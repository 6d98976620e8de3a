/*
 * Carries pasteboard work to the host's thread, blocks the caller until it is answered, and builds
 * the text and image writes on top. An item waits in the registry under an id while only that id
 * is posted; running, cancelling or dropping the item answers its reply slot. Writes are read
 * back, and a confirmed one has its change count remembered so that it can later be recognised as
 * the program's own. The registry has its own mutex, while the list of own writes relies on
 * callers holding the content write lock.
 */
#include "clipboard_collection/pasteboard_access.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>

#include "commands/managed_state.h"
#include "core/text_util.h"
#include "clipboard_collection/screenshot_state.h"
#include "image_codec/image_codec.h"
#include "storage/assets_fs.h"
#include "storage/store.h"
#include "core/crypto.h"

namespace tova {

namespace {

// One reply per work item; the waiting side also learns when the item went away unanswered.
struct ReplySlot {
  enum class State { Waiting, Completed, Failed, Cancelled, Closed };
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::Waiting;
  std::exception_ptr failure;

  void send(State to, std::exception_ptr error = nullptr) {
    {
      std::lock_guard lock(mutex);
      // The first answer wins. A late Closed or Cancelled cannot overwrite a result the waiting
      // side may already be reading.
      if (state != State::Waiting) return;
      state = to;
      failure = std::move(error);
    }
    changed.notify_all();
  }
  State wait() {
    std::unique_lock lock(mutex);
    // The predicate covers a reply sent before the wait began as well as spurious wake-ups.
    changed.wait(lock, [&] { return state != State::Waiting; });
    return state;
  }
};

// Pairs the work with its slot and makes sure the slot is answered whatever becomes of the task.
// Call either run or cancel, and only once: both use slot_ and then clear it.
class PasteboardTask {
 public:
  PasteboardTask(std::function<void(ClipboardHost&)> work, std::shared_ptr<ReplySlot> slot)
      : work_(std::move(work)), slot_(std::move(slot)) {}
  // A copy would share the slot, and its destructor would report Closed while the other task was
  // still due to run.
  PasteboardTask(const PasteboardTask&) = delete;
  PasteboardTask& operator=(const PasteboardTask&) = delete;
  // A task that neither ran nor was cancelled closes its slot unanswered.
  ~PasteboardTask() {
    if (slot_) slot_->send(ReplySlot::State::Closed);
  }
  void run(ClipboardHost& host) {
    try {
      work_(host);
      slot_->send(ReplySlot::State::Completed);
    } catch (...) {
      // The exception is carried to the waiting thread, so it does not escape into the host's own
      // loop.
      slot_->send(ReplySlot::State::Failed, std::current_exception());
    }
    slot_.reset();
  }
  void cancel() {
    slot_->send(ReplySlot::State::Cancelled);
    slot_.reset();
  }

 private:
  std::function<void(ClipboardHost&)> work_;
  std::shared_ptr<ReplySlot> slot_;
};

struct TaskRegistry {
  std::mutex lock;  // bookkeeping only, never held while an item runs
  std::map<std::uint64_t, std::unique_ptr<PasteboardTask>> pending;
  std::uint64_t next_id = 0;
  bool shut_down = false;
  std::shared_ptr<ClipboardHost> host;
};

TaskRegistry& registry() {
  // Never destroyed: a caller may still wait at exit.
  static auto* r = new TaskRegistry();
  return *r;
}

// Guarded by content_write_lock().
std::deque<std::int64_t>& own_write_list() {
  static auto* list = new std::deque<std::int64_t>();
  return *list;
}

// Takes the task out under the lock but runs it after release: the work may call
// run_pasteboard_item again, which takes the same non-recursive mutex.
void run_dispatched_task(ClipboardHost& host, std::uint64_t id) {
  std::unique_ptr<PasteboardTask> task;
  {
    auto& r = registry();
    std::lock_guard lock(r.lock);
    auto it = r.pending.find(id);
    if (it == r.pending.end()) return;  // cancelled by shutdown
    task = std::move(it->second);
    r.pending.erase(it);
  }
  task->run(host);
}

std::string access_failure(const ClipboardError& error, std::string_view action) {
  if (error.kind == ClipboardFailure::Unavailable) return std::string(kNoClipboardText);
  return std::string(action) + clipboard_error_text(error);
}

// Holds the screenshot intent's mutex for the whole write when a capture id is given; refuses
// the write when the intent does not hold exactly that id.
struct CaptureGuard {
  // Empty when no capture id was given, in which case the write is allowed without any lock.
  std::unique_lock<std::mutex> lock;
  bool allowed = true;
};
CaptureGuard guard_capture(const StateRegistry& states, const std::optional<std::string>& capture_id) {
  CaptureGuard guard;
  if (!capture_id) return guard;
  auto intent = states.try_get<ScreenshotClipboardIntent>();
  if (!intent) {
    guard.allowed = false;
    return guard;
  }
  // Locked before the comparison and handed out still locked, so the intent cannot change between
  // this check and the end of the write.
  guard.lock = std::unique_lock(intent->mutex);
  if (!intent->intent || *intent->intent != *capture_id) {
    guard.lock.unlock();
    guard.allowed = false;
  }
  return guard;
}

// The image as the clipboard gives it back: the best lossless type offered, decoded to RGBA
// within the decoder memory limit and the shared decode bounds.
std::optional<RgbaImage> read_back_image(ClipboardHost& host) {
  auto types = host.types();
  if (!types.ok()) return std::nullopt;
  // The first offered type in this order decides. If its data cannot be read or decoded the result
  // is none; the later types are not tried.
  for (const std::string_view type : {clip_type::kPng, clip_type::kBmp, clip_type::kTiff}) {
    bool offered = false;
    for (const auto& t : *types) offered = offered || t == type;
    if (!offered) continue;
    auto data = host.data(type, kMaxClipboardTransfer);
    if (!data.ok() || !*data) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>((*data)->data());
    image::Limits limits;
    limits.max_alloc = kMaxClipboardTransfer;
    auto decoded = image::decode_any_bounded({bytes, (*data)->size()}, limits);
    if (!decoded.ok()) return std::nullopt;
    image::Image rgba = image::to_rgba8(*decoded);
    return RgbaImage{rgba.width, rgba.height, std::move(rgba.data)};
  }
  return std::nullopt;
}

}  // namespace

void install_clipboard_host(std::shared_ptr<ClipboardHost> host) {
  {
    // Counts remembered for the previous host mean nothing for a new one. The caller must not hold
    // the content write lock, and it is released before the registry's lock is taken.
    std::lock_guard content(content_write_lock());
    own_write_list().clear();
  }
  auto& r = registry();
  std::lock_guard lock(r.lock);
  r.host = std::move(host);
  r.shut_down = false;
}

std::shared_ptr<ClipboardHost> clipboard_host() {
  auto& r = registry();
  std::lock_guard lock(r.lock);
  // Created on first use, under the lock, so two threads asking at once get the same host.
  if (!r.host) r.host = make_system_clipboard_host();
  return r.host;
}

namespace detail {

// Setting the highest 64-bit value makes the next item posted from another thread fail with the
// exhausted text.
void set_next_pasteboard_task_id(std::uint64_t id) {
  auto& r = registry();
  std::lock_guard lock(r.lock);
  r.next_id = id;
}

std::size_t pending_pasteboard_tasks() {
  auto& r = registry();
  std::lock_guard lock(r.lock);
  return r.pending.size();
}

// Returns only once the body has finished or can no longer run, so the body may capture the
// caller's locals by reference.
Result<Unit> run_pasteboard_item(const std::function<void(ClipboardHost&)>& body) {
  auto& r = registry();
  // Must come before the lock below, because clipboard_host() takes the same mutex.
  const auto host = clipboard_host();
  // Waiting here for a posted item would block the very thread that has to run it, so the body is
  // called directly and its exceptions pass straight through.
  if (host->on_host_thread()) {
    {
      std::lock_guard lock(r.lock);
      if (r.shut_down) return err(std::string(kClipboardShutdownText));
    }
    body(*host);
    return Unit{};
  }
  auto slot = std::make_shared<ReplySlot>();
  std::uint64_t id = 0;
  std::unique_ptr<PasteboardTask> replaced;  // destroyed after the lock is released
  {
    std::lock_guard lock(r.lock);
    if (r.shut_down) return err(std::string(kClipboardShutdownText));
    // The highest id is never handed out, which keeps the increment from wrapping to 0 and reusing
    // ids.
    if (r.next_id == std::numeric_limits<std::uint64_t>::max()) {
      return err(std::string(kClipboardTaskIdsExhaustedText));
    }
    id = r.next_id++;
    auto& entry = r.pending[id];
    // Normally empty. If the id counter was set back onto a pending id, the older task is closed
    // and its caller gets the no-response error.
    replaced = std::move(entry);
    entry = std::make_unique<PasteboardTask>(body, slot);
  }
  replaced.reset();
  ClipboardHost* raw = host.get();
  if (!host->post([raw, id] { run_dispatched_task(*raw, id); })) {
    // Declared before the lock, so it is destroyed after the lock is released. Its destructor
    // sends Closed, without which the wait below would never end. If shutdown took the task first,
    // nothing is found here and the answer is Cancelled.
    std::unique_ptr<PasteboardTask> dropped;
    std::lock_guard lock(r.lock);
    auto it = r.pending.find(id);
    if (it != r.pending.end()) {
      dropped = std::move(it->second);
      r.pending.erase(it);
    }
  }
  switch (slot->wait()) {
    case ReplySlot::State::Completed:
      return Unit{};
    case ReplySlot::State::Failed:
      // Readable without the slot's mutex, since the failure is stored in the same locked step
      // that ends the waiting state and does not change afterwards.
      std::rethrow_exception(slot->failure);
    case ReplySlot::State::Cancelled:
      return err(std::string(kClipboardShutdownText));
    case ReplySlot::State::Closed:
    case ReplySlot::State::Waiting:
      break;
  }
  return err(std::string(kClipboardTaskNoResponseText));
}

}  // namespace detail

void shutdown_main_thread_tasks() {
  auto& r = registry();
  std::map<std::uint64_t, std::unique_ptr<PasteboardTask>> taken;
  std::shared_ptr<ClipboardHost> host;
  {
    std::lock_guard lock(r.lock);
    // The flag and the swap share one locked section, so no item can slip in after the swap and
    // wait without being cancelled. An item already running has left the map and finishes
    // normally.
    r.shut_down = true;
    taken.swap(r.pending);
    // Read directly, because clipboard_host() would create a host merely to shut it down.
    host = r.host;
  }
  for (auto& [id, task] : taken) task->cancel();
  if (host) host->shutdown();
}

Result<std::int64_t> pasteboard_change_count() {
  return run_on_main_thread<std::int64_t>([](ClipboardHost& host) -> Result<std::int64_t> {
    auto count = host.change_count();
    if (!count.ok()) return err(access_failure(count.error(), "Failed to access system clipboard: "));
    return *count;
  });
}

Result<std::int64_t> current_clipboard_sequence() { return pasteboard_change_count(); }

// The same mutex that guards content saving, so code holding one must not lock the other.
std::mutex& content_write_lock() { return content_save_lock(); }

void remember_own_write(std::int64_t change_count) {
  auto& list = own_write_list();
  // Removing the count first moves a repeated one to the newest end: remembering 5 in 5, 6, 7
  // gives 6, 7, 5.
  std::erase(list, change_count);
  list.push_back(change_count);
  while (list.size() > kOwnWriteLimit) list.pop_front();
}

bool is_own_write(std::int64_t change_count) {
  const auto& list = own_write_list();
  return std::find(list.begin(), list.end(), change_count) != list.end();
}

std::vector<std::int64_t> own_writes() {
  const auto& list = own_write_list();
  return {list.begin(), list.end()};
}

Result<TextWriteOutcome> write_text_on_host(ClipboardHost& host, const StateRegistry& states, const std::string& text,
                                            const std::optional<std::string>& capture_id) {
  CaptureGuard guard = guard_capture(states, capture_id);
  // A refused write is a successful call with a default outcome, not an error.
  if (!guard.allowed) return TextWriteOutcome{};
  auto written = host.write_text(text);
  if (!written.ok()) return err(access_failure(written.error(), "Failed to set system clipboard text: "));
  TextWriteOutcome outcome{true, false, *written};
  auto back = host.data(clip_type::kUtf8Text, text.size());
  if (back.ok() && *back && **back == text) {
    // The count is read again after the content. If the write gave 41 and it is now 42, someone
    // wrote in between and the outcome stays unverified even though the text matched.
    auto again = host.change_count();
    outcome.verified = again.ok() && *again == outcome.change_count;
  }
  return outcome;
}

Result<ImageWriteOutcome> write_image_on_host(ClipboardHost& host, const StateRegistry& states, std::string png,
                                              std::string bmp, const std::optional<std::string>& capture_id) {
  CaptureGuard guard = guard_capture(states, capture_id);
  if (!guard.allowed) return ImageWriteOutcome{};
  auto written = host.write_image(std::move(png), std::move(bmp));
  if (!written.ok()) return err(access_failure(written.error(), "Failed to set system clipboard image: "));
  // Hands back the pixels without judging them; write_pasteboard_image compares them with the
  // digest once the host item is over.
  ImageWriteOutcome outcome{true, *written, std::nullopt};
  auto back = read_back_image(host);
  if (back) {
    auto again = host.change_count();
    if (again.ok() && *again == outcome.change_count) outcome.readback = std::move(back);
  }
  return outcome;
}

Result<bool> write_pasteboard_text(const StateRegistry& states, const std::string& text,
                                   const std::optional<std::string>& capture_id) {
  auto outcome = run_on_main_thread<TextWriteOutcome>(
      [&](ClipboardHost& host) { return write_text_on_host(host, states, text, capture_id); });
  if (!outcome.ok()) return err(std::move(outcome).error());
  // The caller must hold the content write lock, as nothing here takes it. An unverified write
  // still reports that it was written but is not remembered.
  if (outcome->verified) remember_own_write(outcome->change_count);
  return outcome->written;
}

Result<bool> write_pasteboard_image(const StateRegistry& states, const RgbaImage& image, const std::string& digest_hex,
                                    const std::optional<std::string>& capture_id) {
  // Widened before multiplying: 40000 by 40000 pixels need 6,400,000,000 bytes, more than 32 bits
  // hold. Zero sides are refused separately because their expected size of 0 would match an empty
  // buffer.
  const std::uint64_t expected = std::uint64_t{image.width} * image.height * 4;
  if (image.width == 0 || image.height == 0 || image.bytes.size() != expected) {
    return err(std::string("clipboard RGBA byte length does not match its dimensions"));
  }
  image::Image pixels{image.width, image.height, image::ColorType::Rgba8, image.bytes};
  auto png = image::encode_png(pixels);
  if (!png.ok()) return err("Failed to encode PNG: " + png.error().text);
  std::string png_bytes(png->begin(), png->end());
  std::string bmp_bytes = encode_bmp_rgba(image);
  auto outcome = run_on_main_thread<ImageWriteOutcome>([&](ClipboardHost& host) {
    return write_image_on_host(host, states, std::move(png_bytes), std::move(bmp_bytes), capture_id);
  });
  if (!outcome.ok()) return err(std::move(outcome).error());
  const auto& back = outcome->readback;
  // The digest covers the bytes alone, and 2 by 8 and 4 by 4 images have equally many, so the
  // sides are compared too.
  if (back && back->width == image.width && back->height == image.height) {
    const std::string_view bytes(reinterpret_cast<const char*>(back->bytes.data()), back->bytes.size());
    if (equal_ignore_ascii_case(sha256_hex_of(bytes), digest_hex)) {
      remember_own_write(outcome->change_count);
    }
  }
  return outcome->written;
}

std::string encode_bmp_rgba(const RgbaImage& image) {
  // BITMAPV4HEADER with bit fields, so the alpha channel survives; rows bottom-up, as every reader
  // takes them.
  constexpr std::uint32_t kFileHeader = 14;
  constexpr std::uint32_t kInfoHeader = 108;
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height * 4;
  std::string out;
  out.reserve(kFileHeader + kInfoHeader + pixels);
  // Writes the low byte first whatever the machine's own byte order; u32 builds on it, so 130
  // becomes 82 00 00 00 in hex.
  const auto u16 = [&](std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  const auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  out += "BM";
  // A 2 by 1 image gives 14 + 108 + 8 = 130 bytes, with its pixels starting at offset 122.
  u32(static_cast<std::uint32_t>(kFileHeader + kInfoHeader + pixels));
  u32(0);
  u32(kFileHeader + kInfoHeader);
  u32(kInfoHeader);
  u32(image.width);
  u32(image.height);
  u16(1);   // planes
  u16(32);  // bits per pixel
  u32(3);   // BI_BITFIELDS
  u32(static_cast<std::uint32_t>(pixels));
  u32(2835);  // 72 dpi
  u32(2835);
  u32(0);
  u32(0);
  // The masks apply to a little-endian 32-bit value, so they describe bytes in the order blue,
  // green, red, alpha, which the pixel loop must match.
  u32(0x00FF0000);  // red
  u32(0x0000FF00);  // green
  u32(0x000000FF);  // blue
  u32(0xFF000000);  // alpha
  u32(0x73524742);  // "sRGB"
  // Twelve 4-byte words fill the last 48 of the 108 header bytes; a different number would shift
  // the pixels away from the stated offset.
  for (int i = 0; i < 12; ++i) u32(0);  // endpoints and gamma, unused for sRGB
  // Four bytes per pixel already satisfy the 4-byte row alignment of BMP, so no padding is
  // written.
  const std::uint64_t row = std::uint64_t{image.width} * 4;
  // Testing before the decrement keeps the unsigned counter valid down to row 0: height 2 visits
  // rows 1 and 0, and height 0 visits none.
  for (std::uint64_t y = image.height; y-- > 0;) {
    for (std::uint64_t i = y * row; i < (y + 1) * row && i + 3 < image.bytes.size(); i += 4) {
      // Swaps red and blue: RGBA 10 20 30 40 is written as 30 20 10 40.
      out += static_cast<char>(image.bytes[i + 2]);
      out += static_cast<char>(image.bytes[i + 1]);
      out += static_cast<char>(image.bytes[i]);
      out += static_cast<char>(image.bytes[i + 3]);
    }
  }
  return out;
}

}  // namespace tova
