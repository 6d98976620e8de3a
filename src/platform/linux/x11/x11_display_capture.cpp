/*
 * Lists the monitors of an X server and streams a rectangle of its root window as RGBA frames.
 * Opening a stream takes the cached grabber if it covers the same rectangle, or else builds one
 * with a connection of its own. The stream's thread then grabs, converts through
 * true_color_to_rgba and delivers to the slot until it is stopped. Stopping joins the thread first
 * and then puts the grabber back in the cache, so one stream at a time owns it. Listing and
 * pointer queries use a separate connection under their own mutex.
 */
#include "platform/linux/x11/x11_display_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/host_window_hides.h"
#include "platform/linux/x11/x11_errors.h"

// Last: Xlib defines Status, None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

namespace tova {

namespace {

constexpr const char* kGrabOperation = "capture X11 display image";
constexpr const char* kListOperation = "enumerate active displays";

// An empty name means the DISPLAY variable, so the message shows its value, or an empty string
// when it is unset.
ScreenCaptureError cannot_open(const std::string& operation, const std::string& name) {
  const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
  return ScreenCaptureError::operation_failed(operation,
                                              "cannot open X display \"" + std::string(shown ? shown : "") + "\"");
}

}  // namespace

// Only a whole number of at least 1 counts: "2" gives 2.0, while "1.5" stops parsing at the point
// and "0" is too small, so both give 1.0.
double x11_window_scale() {
  const char* value = std::getenv("GDK_SCALE");
  if (!value || !*value) return 1.0;
  char* end = nullptr;
  const long scale = std::strtol(value, &end, 10);
  return (*end == '\0' && scale >= 1) ? static_cast<double>(scale) : 1.0;
}

namespace {

// An Xlib connection whose errors are trapped (an error is read back with x11::take_error).
class Connection {
 public:
  // An empty name is passed as null, which makes Xlib read DISPLAY. A failed open leaves get()
  // null, and callers must check that before using sync_error.
  explicit Connection(const std::string& name) : display_(XOpenDisplay(name.empty() ? nullptr : name.c_str())) {
    if (display_) x11::ignore_errors_on(display_);
  }
  ~Connection() {
    if (!display_) return;
    x11::stop_ignoring_errors_on(display_);
    XCloseDisplay(display_);
  }
  // A copy would close the same display a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ::Display* get() const { return display_; }
  // The first error since the last call, after the server has answered everything sent.
  int sync_error() const {
    // Xlib sends requests without waiting, so an error can arrive well after the call that caused
    // it; the round trip makes it show up here and not in a later check.
    XSync(display_, False);
    return x11::take_error(display_);
  }

 private:
  ::Display* display_;
};

// The connection must be open. Without RandR 1.5 the whole screen is reported as a single display;
// otherwise there is one entry for each active monitor, and any failure gives an error in place of
// a partial list.
Result<std::vector<DisplayInfo>, ScreenCaptureError> list_displays(const Connection& connection) {
  ::Display* dpy = connection.get();
  const Window root = DefaultRootWindow(dpy);
  (void)connection.sync_error();  // an error left over from before is not this listing's
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Monitor objects came with RandR 1.5, so 1.4 takes the fallback while 1.5 and 2.0 pass.
  const bool randr15 = XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor) &&
                       (major > 1 || (major == 1 && minor >= 5));
  std::vector<DisplayInfo> displays;
  if (!randr15) {
    DisplayInfo root_display;
    root_display.id = "x11:root";
    root_display.width = static_cast<std::uint32_t>(DisplayWidth(dpy, DefaultScreen(dpy)));
    root_display.height = static_cast<std::uint32_t>(DisplayHeight(dpy, DefaultScreen(dpy)));
    root_display.scale_factor = x11_window_scale();
    root_display.primary = true;
    root_display.name = display_name(1, true);
    displays.push_back(std::move(root_display));
    return displays;
  }
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count);
  // A null array with a count of 0 is let through and ends as an empty list. From here on each way
  // out has to free the array.
  if (const int code = connection.sync_error(); code != 0 || (!monitors && count != 0)) {
    if (monitors) XRRFreeMonitors(monitors);
    return err(ScreenCaptureError::operation_failed(kListOperation,
                                                    "RRGetMonitors failed with X error " + std::to_string(code)));
  }
  if (count < 0 || static_cast<std::size_t>(count) > kMaxDisplays) {
    if (monitors) XRRFreeMonitors(monitors);
    return err(ScreenCaptureError::operation_failed(
        kListOperation,
        "reported " + std::to_string(count) + " displays, exceeding safety limit " + std::to_string(kMaxDisplays)));
  }
  int primary = 0;  // the first when RandR names none
  for (int i = 0; i < count; ++i) {
    // Settling on one index first means that exactly one entry is marked primary, even if several
    // monitors carry the flag.
    if (monitors[i].primary) {
      primary = i;
      break;
    }
  }
  const double scale = x11_window_scale();
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    if (m.width <= 0 || m.height <= 0) {
      XRRFreeMonitors(monitors);
      return err(ScreenCaptureError::operation_failed(
          "read display geometry", "display " + std::to_string(i + 1) + " reported invalid bounds or pixel dimensions"));
    }
    DisplayInfo display;
    char* name = m.name ? XGetAtomName(dpy, m.name) : nullptr;
    // The id follows the monitor's RandR name, such as "x11:HDMI-1". A nameless second monitor
    // becomes "x11:monitor-2", which depends on its place in the list.
    display.id = "x11:" + (name ? std::string(name) : "monitor-" + std::to_string(i + 1));
    if (name) XFree(name);
    display.origin_x = m.x;
    display.origin_y = m.y;
    display.width = static_cast<std::uint32_t>(m.width);
    display.height = static_cast<std::uint32_t>(m.height);
    display.scale_factor = scale;
    display.primary = i == primary;
    display.name = display_name(static_cast<std::size_t>(i) + 1, display.primary);
    displays.push_back(std::move(display));
  }
  if (monitors) XRRFreeMonitors(monitors);
  return displays;
}

// Reads a region of the root window again and again into one image: shared memory when the server
// offers MIT-SHM and accepts the segment, a plain GetImage otherwise.
class RootGrabber {
 public:
  RootGrabber(std::unique_ptr<Connection> connection, int x, int y, std::uint32_t width, std::uint32_t height)
      : connection_(std::move(connection)), x_(x), y_(y), width_(width), height_(height) {}
  // Runs before the members are destroyed, so the connection is still open when the server is told
  // to detach.
  ~RootGrabber() { release_shm(); }

  // The match must be exact: the shared image was created for this width and height and cannot
  // serve another size.
  bool covers(int x, int y, std::uint32_t width, std::uint32_t height) const {
    return x == x_ && y == y_ && width == width_ && height == height_;
  }

  // Must not run on two threads at once, as the connection and the shared image are used without a
  // lock. The returned frame is a copy of the pixels, so the next grab may overwrite the segment.
  CaptureResult grab() {
    ::Display* dpy = connection_->get();
    const int screen = DefaultScreen(dpy);
    Visual* visual = DefaultVisual(dpy, screen);
    // Channels are cut out of the pixel with the visual's masks, which hold the colour itself only
    // for direct colour, not for palette indexes.
    if (visual->c_class != TrueColor)
      return ScreenCaptureError::unsupported_capability("capturing an X screen whose visual is not TrueColor");
    (void)connection_->sync_error();
    // Shared memory is tried once per grabber; after a failure shm_image_ stays null and each grab
    // takes the XGetImage path.
    if (!shm_tried_) {
      shm_tried_ = true;
      attach_shm(dpy, visual, DefaultDepth(dpy, screen));
    }
    if (shm_image_) {
      const bool got = XShmGetImage(dpy, DefaultRootWindow(dpy), shm_image_, x_, y_, AllPlanes);
      if (const int code = connection_->sync_error(); code != 0 || !got) return x_error(code);
      return convert(*shm_image_, visual);
    }
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x_, y_, width_, height_, AllPlanes, ZPixmap);
    // Fetched before the image is tested, so that the code is at hand for the message when the
    // image is null.
    const int code = connection_->sync_error();
    if (!image || code != 0) {
      if (image) XDestroyImage(image);
      return x_error(code);
    }
    CaptureResult result = convert(*image, visual);
    XDestroyImage(image);
    return result;
  }

 private:
  static ScreenCaptureError x_error(int code) {
    return ScreenCaptureError::operation_failed(kGrabOperation, "the X server refused the request (X error " +
                                                                    std::to_string(code) + ")");
  }

  // Sets shm_image_ only as its last step, when all has worked. Each earlier return undoes what
  // was set up so far and leaves the plain path in use.
  void attach_shm(::Display* dpy, Visual* visual, int depth) {
    if (!XShmQueryExtension(dpy)) return;
    XImage* image = XShmCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_, width_,
                                    height_);
    if (!image) return;
    // Sized by the image's own row length, which includes padding: 7680 bytes a row and 1080 rows
    // need 8294400 bytes.
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(image);
      return;
    }
    void* address = shmat(shm_.shmid, nullptr, 0);
    // shmat reports failure as -1, not null. The segment exists by then and would outlive the
    // process if it were not removed.
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      XDestroyImage(image);
      return;
    }
    // Both pointers must name the start of the mapping, since XShmGetImage sends the server the
    // distance between them as the offset to write at.
    shm_.shmaddr = image->data = static_cast<char*>(address);
    shm_.readOnly = False;
    // XShmAttach merely queues the request, so a refusal shows up after the sync. The sync also
    // makes sure that the server has attached before the segment is marked for removal below.
    const bool attached = XShmAttach(dpy, &shm_) && connection_->sync_error() == 0;
    // Removed now, so the segment goes away with its last user even if this process dies.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached) {  // a server on another machine cannot share memory: plain GetImage
      shmdt(shm_.shmaddr);
      // The pixels were never heap memory, and XDestroyImage frees the data of an ordinary image,
      // so the pointer is cleared first.
      image->data = nullptr;
      XDestroyImage(image);
      return;
    }
    shm_image_ = image;
  }

  // The server detaches first and the sync waits until it has done so; then the local mapping
  // goes, and the image header last. Does nothing when no segment was attached.
  void release_shm() {
    if (!shm_image_) return;
    XShmDetach(connection_->get(), &shm_);
    (void)connection_->sync_error();
    shmdt(shm_.shmaddr);
    shm_image_->data = nullptr;
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
  }

  // The byte order comes from the image and the masks from the visual; the pixels are copied, so
  // the caller may release or reuse the image afterwards.
  static CaptureResult convert(const XImage& image, Visual* visual) {
    TrueColorLayout layout{image.bits_per_pixel, image.byte_order == LSBFirst, visual->red_mask, visual->green_mask,
                           visual->blue_mask};
    auto frame = true_color_to_rgba(reinterpret_cast<const std::uint8_t*>(image.data),
                                    static_cast<std::size_t>(image.bytes_per_line), static_cast<std::uint32_t>(image.width),
                                    static_cast<std::uint32_t>(image.height), layout);
    if (!frame) return std::move(frame).error();
    return std::move(frame).value();
  }

  std::unique_ptr<Connection> connection_;
  int x_, y_;
  std::uint32_t width_, height_;
  bool shm_tried_ = false;
  XShmSegmentInfo shm_{};
  XImage* shm_image_ = nullptr;
};

// Grabs at most 15 frames a second on a thread of its own, each into the slot (failures too: the
// next good frame replaces them), until stopped.
// The last stopped stream's grabber, kept with its connection and shared-memory segment so the
// next grab of the same rectangle (the usual frozen capture) skips their set-up and tear-down.
struct GrabberCache {
  std::mutex mutex;
  // Null while a stream has it or before the first one stops. Storing another destroys the one
  // held before, so at most one idle connection is kept.
  std::unique_ptr<RootGrabber> grabber;
};

class X11Stream final : public DisplayCaptureStream {
 public:
  X11Stream(std::unique_ptr<RootGrabber> grabber, std::weak_ptr<GrabberCache> cache)
      : grabber_(std::move(grabber)), cache_(std::move(cache)) {
    // Started in the body, when the mutex, condition variable and flag that run() uses have been
    // constructed; they are declared after the grabber and would not be ready in its initialiser.
    thread_ = std::thread([this] { run(); });
  }
  // Stopped here because a base destructor could no longer reach this class's stop_source, and
  // destroying a thread that is still joinable ends the program.
  ~X11Stream() override { (void)stop(); }

 protected:
  Result<Unit, ScreenCaptureError> stop_source() override {
    {
      // Set under the mutex so the change cannot fall between the thread's test of the flag and
      // its going to sleep, where the wake-up would be lost.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // run() uses grabber_ without a lock, so the thread must have ended before the grabber is
    // moved away. This can wait for a grab in progress.
    if (thread_.joinable()) thread_.join();
    // The cache is gone if the capture object was destroyed before its stream; the grabber is then
    // simply released below.
    if (auto cache = cache_.lock()) {
      std::lock_guard lock(cache->mutex);
      cache->grabber = std::move(grabber_);
    }
    grabber_.reset();
    return Unit{};
  }

 private:
  void run() {
    // An own window hidden just before the stream opened (a scrolling capture's region selector)
    // leaves its pixels on the screen until the clients beneath repaint: the first frame waits for
    // them as a frozen grab does.
    if (const auto hidden = host_window_hides().last_hide_time()) {
      // The wait gives true when the stream is stopped, which ends the thread without a frame, and
      // false once the time is up or has already passed.
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, *hidden + kOwnWindowRepaint, [&] { return stopping_; })) return;
    }
    const auto period = std::chrono::nanoseconds(1'000'000'000 / 15);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      slot()->deliver(grabber_->grab());
      // Pacing only: the frame rate is a property of the real screen, not of the program's clock.
      next += period;
      // Held for the wait alone, so a slow grab does not keep stop_source from setting the flag.
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, next, [&] { return stopping_; })) return;
      const auto now = std::chrono::steady_clock::now();
      // A late round restarts the schedule from now, so lost time is not made up in a burst. With
      // a period of about 67 ms, a grab from 0 to 200 ms moves next from 67 to 200; the second
      // grab starts at once and the third is due no earlier than 267.
      if (next < now) next = now;
    }
  }

  std::unique_ptr<RootGrabber> grabber_;
  std::weak_ptr<GrabberCache> cache_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// mutex_ guards the connection shared by listing and pointer queries. Streams do not use that
// connection, so a long grab does not hold these queries up.
class X11DisplayCapture final : public DisplayCapture {
 public:
  explicit X11DisplayCapture(std::string name) : name_(std::move(name)) {}

  Result<std::vector<DisplayInfo>, ScreenCaptureError> list_active_displays() override {
    std::lock_guard lock(mutex_);
    // Opened on first use and then kept. A failed open is dropped below, so the next call tries
    // again.
    if (!connection_ || !connection_->get()) connection_ = std::make_unique<Connection>(name_);
    if (!connection_->get()) {
      connection_.reset();
      return err(cannot_open(kListOperation, name_));
    }
    return list_displays(*connection_);
  }

  std::optional<ScreenPoint> pointer_position() override {
    std::lock_guard lock(mutex_);
    if (!connection_ || !connection_->get()) connection_ = std::make_unique<Connection>(name_);
    ::Display* dpy = connection_->get();
    if (!dpy) {
      connection_.reset();
      return std::nullopt;
    }
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
    unsigned int mask = 0;
    // False: the pointer is on another screen of the server, whose pixels are not ours to place.
    if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &root_x, &root_y, &window_x, &window_y, &mask))
      return std::nullopt;
    return ScreenPoint{static_cast<double>(root_x), static_cast<double>(root_y)};
  }

 protected:
  // A root grab cannot leave windows out; whoever needs own windows gone hides them first.
  Result<std::unique_ptr<DisplayCaptureStream>, ScreenCaptureError> open_stream(
      const CaptureRegionRequest& request, const DisplayInfo& display,
      const std::optional<std::vector<std::uint32_t>>& /*excluded_windows*/) override {
    // Added in 64 bits so that a sum past the int range is seen and refused: 2147483647 + 1 stays
    // 2147483648 and does not wrap to a negative position.
    const std::int64_t x = std::int64_t{display.origin_x} + request.x;
    const std::int64_t y = std::int64_t{display.origin_y} + request.y;
    if (x > INT32_MAX || y > INT32_MAX)
      return err(ScreenCaptureError::invalid_region("region lies outside the X coordinate range"));
    std::unique_ptr<RootGrabber> grabber;
    {
      // Taking the grabber leaves the cache empty, so a second stream on the same rectangle builds
      // its own and does not share this one's connection.
      std::lock_guard lock(cache_->mutex);
      if (cache_->grabber && cache_->grabber->covers(static_cast<int>(x), static_cast<int>(y), request.width,
                                                     request.height))
        grabber = std::move(cache_->grabber);
    }
    if (!grabber) {
      auto connection = std::make_unique<Connection>(name_);
      if (!connection->get()) return err(cannot_open(kGrabOperation, name_));
      grabber = std::make_unique<RootGrabber>(std::move(connection), static_cast<int>(x), static_cast<int>(y),
                                              request.width, request.height);
    }
    return std::unique_ptr<DisplayCaptureStream>(std::make_unique<X11Stream>(std::move(grabber), cache_));
  }

 private:
  std::string name_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  // Streams receive it as a weak pointer, so an open stream does not keep the cache and its
  // connection alive.
  std::shared_ptr<GrabberCache> cache_ = std::make_shared<GrabberCache>();
};

}  // namespace

namespace {

// One colour channel of a TrueColor pixel, from its visual mask.
struct Channel {
  unsigned long mask = 0;
  int shift = 0;
  int bits = 0;

  // For the mask 0xf800 the shift is 11 and the width 5 bits. An empty mask gets shift 0, because
  // counting its trailing zeros would give the full word width, which is not a valid shift.
  explicit Channel(unsigned long m) : mask(m), shift(m ? std::countr_zero(m) : 0), bits(std::popcount(m)) {}
  std::uint8_t of(unsigned long pixel) const {
    const unsigned long value = (pixel & mask) >> shift;
    // Wider channels keep their top eight bits: the 10-bit value 1023 becomes 1023 >> 2 = 255.
    if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
    // Must come before the scaling, where a width of 0 would make max 0 and divide by it.
    if (bits == 0) return 0;
    // Narrow channels are stretched to the full range with rounding: in 5 bits, 31 gives 255 and
    // 16 gives (4080 + 15) / 31 = 132.
    const unsigned long max = (1UL << bits) - 1;
    return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
  }
};

}  // namespace

// Checks size, depth and stride before any pixel is read, then writes rows of width * 4 bytes
// without padding. The caller must supply height rows of bytes_per_line bytes each.
Result<CapturedFrame, ScreenCaptureError> true_color_to_rgba(const std::uint8_t* data, std::size_t bytes_per_line,
                                                             std::uint32_t width, std::uint32_t height,
                                                             const TrueColorLayout& layout) {
  auto bytes = frame_byte_size(width, height);
  if (!bytes) return err(std::move(bytes).error());
  const int bpp = layout.bits_per_pixel;
  if (bpp != 16 && bpp != 24 && bpp != 32)
    return err(ScreenCaptureError::unsupported_capability("X images of " + std::to_string(bpp) + " bits per pixel"));
  const std::size_t n = static_cast<std::size_t>(bpp / 8);
  // Rows may be longer than their pixels but not shorter: 100 pixels of 24 bits need at least 300
  // bytes, and less would make the loops read past a row.
  if (bytes_per_line < n * width)
    return err(ScreenCaptureError::invalid_frame("row stride " + std::to_string(bytes_per_line) +
                                                 " is smaller than the " + std::to_string(n * width) + "-byte pixel row"));
  CapturedFrame frame{width, height, {}};
  frame.pixels.resize(*bytes);
  std::uint8_t* out = frame.pixels.data();
  // The common layout (8-bit channels in a little-endian 32-bit word) is a byte shuffle.
  if (bpp == 32 && layout.lsb_first && layout.red_mask == 0xff0000 && layout.green_mask == 0xff00 &&
      layout.blue_mask == 0xff) {
    // One 32-bit word per pixel (0xAARRGGBB in memory order B, G, R, A) becomes R, G, B, 255.
    for (std::uint32_t row = 0; row < height; ++row) {
      // Each row starts from the stride, which skips any padding after the last pixel.
      const std::uint8_t* in = data + row * bytes_per_line;
      for (std::uint32_t col = 0; col < width; ++col, in += 4, out += 4) {
        std::uint32_t p;
        std::memcpy(&p, in, 4);
        // Red and blue change places, green stays and the fourth byte is replaced by 255:
        // 0x80112233 becomes 0xff332211, stored as 11 22 33 ff.
        const std::uint32_t rgba = 0xff000000u | ((p & 0xffu) << 16) | (p & 0xff00u) | ((p >> 16) & 0xffu);
        std::memcpy(out, &rgba, 4);
      }
    }
    return frame;
  }
  const Channel red(layout.red_mask), green(layout.green_mask), blue(layout.blue_mask);
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* in = data + row * bytes_per_line;
    for (std::uint32_t col = 0; col < width; ++col, in += n) {
      unsigned long pixel = 0;
      // Builds the pixel from its lowest byte up, whatever the host's byte order: the bytes 34 12
      // give 0x1234 when the image is LSB first and 0x3412 otherwise.
      for (std::size_t k = 0; k < n; ++k)
        pixel |= static_cast<unsigned long>(in[layout.lsb_first ? k : n - 1 - k]) << (8 * k);
      *out++ = red.of(pixel);
      *out++ = green.of(pixel);
      *out++ = blue.of(pixel);
      *out++ = 255;  // the screen shows nothing translucent
    }
  }
  return frame;
}

// An empty name selects the display named by DISPLAY. No connection is made here, so a bad name
// shows up as an error from the first listing or stream.
std::shared_ptr<DisplayCapture> make_x11_display_capture(std::string display_name) {
  return std::make_shared<X11DisplayCapture>(std::move(display_name));
}

std::shared_ptr<DisplayCapture> make_system_display_capture() { return make_x11_display_capture(); }

}  // namespace tova
