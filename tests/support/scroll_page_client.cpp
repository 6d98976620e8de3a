#include "support/scroll_page_client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

// Last: Xlib defines Status, None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tova::testing {

namespace {

// Rows are told apart by their number in red and green, so a document has at most this many.
constexpr int kScrollPageMaxRows = 65536;
constexpr unsigned kScrollPageWheelUp = 4;
constexpr unsigned kScrollPageWheelDown = 5;

// A byte of texture that changes every few columns and from row to row.
std::uint8_t scroll_page_texture(int x, int row) {
  std::uint32_t h = static_cast<std::uint32_t>(row) * 2654435761u ^ static_cast<std::uint32_t>(x >> 2) * 40503u;
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  return static_cast<std::uint8_t>(h >> 24);
}

}  // namespace

struct ScrollPageClient::State {
  Display* dpy = nullptr;
  Window window = 0;
  GC gc = nullptr;
  XImage* image = nullptr;            // the whole document in the server's pixel format
  std::vector<std::uint32_t> pixels;  // the image's bytes
  int wake[2] = {-1, -1};
  std::thread thread;

  // Touched by the drawing thread alone once it runs.
  int offset = 0;

  mutable std::mutex mutex;
  std::condition_variable answered;
  // Guarded by mutex.
  std::optional<int> wanted_offset;
  std::uint64_t requested = 0;
  std::uint64_t done = 0;
  bool stopping = false;
  int drawn_offset = 0;
  int clicks = 0;
};

ScrollPageClient::ScrollPageClient(ScrollPageOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {}

std::array<std::uint8_t, 3> ScrollPageClient::document_pixel(int x, int row) {
  return {static_cast<std::uint8_t>(row & 0xff), static_cast<std::uint8_t>((row >> 8) & 0xff),
          scroll_page_texture(x, row)};
}

int ScrollPageClient::visible_body_rows() const {
  return options_.height - options_.header_rows - options_.footer_rows;
}

int ScrollPageClient::max_offset() const { return options_.body_rows - visible_body_rows(); }

int ScrollPageClient::document_rows() const {
  return options_.header_rows + options_.body_rows + options_.footer_rows;
}

int ScrollPageClient::offset() const {
  std::lock_guard lock(state_->mutex);
  return state_->drawn_offset;
}

int ScrollPageClient::clicks() const {
  std::lock_guard lock(state_->mutex);
  return state_->clicks;
}

unsigned long ScrollPageClient::window() const { return state_->window; }

std::vector<std::uint8_t> ScrollPageClient::document_rgba(int first, int count) const {
  if (count < 0) count = document_rows() - first;
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(count) * options_.width * 4);
  for (int row = first; row < first + count; ++row) {
    for (int x = 0; x < options_.width; ++x) {
      const auto p = document_pixel(x, row);
      out.insert(out.end(), {p[0], p[1], p[2], 255});
    }
  }
  return out;
}

std::vector<std::uint8_t> ScrollPageClient::view_rgba(int offset) const {
  auto out = document_rgba(0, options_.header_rows);
  const auto body = document_rgba(options_.header_rows + offset, visible_body_rows());
  const auto footer = document_rgba(options_.header_rows + options_.body_rows, options_.footer_rows);
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), footer.begin(), footer.end());
  return out;
}

std::unique_ptr<ScrollPageClient> ScrollPageClient::open(const ScrollPageOptions& options, std::string& error) {
  const int visible = options.height - options.header_rows - options.footer_rows;
  if (options.width <= 0 || options.header_rows < 0 || options.footer_rows < 0 || visible <= 0 ||
      options.body_rows < visible || options.rows_per_click <= 0 ||
      options.header_rows + options.body_rows + options.footer_rows > kScrollPageMaxRows) {
    error = "the page options do not fit: the body must fill the view and the document stay under 65536 rows";
    return nullptr;
  }
  std::unique_ptr<ScrollPageClient> client(new ScrollPageClient(options));
  State& s = *client->state_;
  s.dpy = XOpenDisplay(options.display.c_str());
  if (!s.dpy) {
    error = "cannot open display " + options.display;
    return nullptr;
  }
  const int screen = DefaultScreen(s.dpy);
  Visual* visual = DefaultVisual(s.dpy, screen);
  const auto channel_ok = [](unsigned long mask) { return std::popcount(mask) == 8 && std::countr_zero(mask) % 8 == 0; };
  if (visual->c_class != TrueColor || DefaultDepth(s.dpy, screen) != 24 || !channel_ok(visual->red_mask) ||
      !channel_ok(visual->green_mask) || !channel_ok(visual->blue_mask)) {
    error = "the screen is not 24-bit TrueColor";
    return nullptr;
  }
  const int rows = client->document_rows();
  const int red = std::countr_zero(visual->red_mask), green = std::countr_zero(visual->green_mask),
            blue = std::countr_zero(visual->blue_mask);
  s.pixels.resize(static_cast<std::size_t>(rows) * options.width);
  for (int row = 0; row < rows; ++row) {
    for (int x = 0; x < options.width; ++x) {
      const auto p = document_pixel(x, row);
      s.pixels[static_cast<std::size_t>(row) * options.width + x] =
          (std::uint32_t{p[0]} << red) | (std::uint32_t{p[1]} << green) | (std::uint32_t{p[2]} << blue);
    }
  }
  s.image = XCreateImage(s.dpy, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(s.pixels.data()),
                         static_cast<unsigned>(options.width), static_cast<unsigned>(rows), 32, options.width * 4);
  if (!s.image || s.image->bits_per_pixel != 32) {
    error = "the screen does not take 32-bit pixels";
    return nullptr;
  }
  // The words are written in this machine's order; Xlib swaps them for a server of the other.
  s.image->byte_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;

  XSetWindowAttributes attributes{};
  // No window manager frames or moves it; no background, so a redraw never flashes.
  attributes.override_redirect = True;
  attributes.background_pixmap = None;
  attributes.event_mask = ExposureMask | ButtonPressMask | StructureNotifyMask;
  s.window = XCreateWindow(s.dpy, RootWindow(s.dpy, screen), options.x, options.y,
                           static_cast<unsigned>(options.width), static_cast<unsigned>(options.height), 0, 24,
                           InputOutput, visual, CWOverrideRedirect | CWBackPixmap | CWEventMask, &attributes);
  s.gc = XCreateGC(s.dpy, s.window, 0, nullptr);
  XMapRaised(s.dpy, s.window);
  XEvent event;
  do XWindowEvent(s.dpy, s.window, StructureNotifyMask, &event);
  while (event.type != MapNotify);
  client->draw();
  XSync(s.dpy, False);

  if (pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = "pipe failed";
    return nullptr;
  }
  ScrollPageClient* self = client.get();
  s.thread = std::thread([self] { self->run(); });
  return client;
}

ScrollPageClient::~ScrollPageClient() {
  State& s = *state_;
  if (s.thread.joinable()) {
    {
      std::lock_guard lock(s.mutex);
      s.stopping = true;
    }
    (void)!write(s.wake[1], "x", 1);
    s.thread.join();
  }
  for (int fd : s.wake)
    if (fd >= 0) close(fd);
  if (!s.dpy) return;
  if (s.image) {
    s.image->data = nullptr;  // the vector owns the bytes
    XDestroyImage(s.image);
  }
  if (s.gc) XFreeGC(s.dpy, s.gc);
  if (s.window) XDestroyWindow(s.dpy, s.window);
  XCloseDisplay(s.dpy);
}

void ScrollPageClient::draw() {
  State& s = *state_;
  const int w = options_.width, header = options_.header_rows, footer = options_.footer_rows;
  const int visible = visible_body_rows();
  if (header > 0) XPutImage(s.dpy, s.window, s.gc, s.image, 0, 0, 0, 0, w, header);
  XPutImage(s.dpy, s.window, s.gc, s.image, 0, header + s.offset, 0, header, w, visible);
  if (footer > 0)
    XPutImage(s.dpy, s.window, s.gc, s.image, 0, header + options_.body_rows, 0, header + visible, w, footer);
}

bool ScrollPageClient::handle_events() {
  State& s = *state_;
  bool dirty = false;
  int clicks = 0;
  while (XEventsQueued(s.dpy, QueuedAfterReading) > 0) {
    XEvent event;
    XNextEvent(s.dpy, &event);
    if (event.type == Expose && event.xexpose.count == 0) dirty = true;
    if (event.type != ButtonPress) continue;
    const unsigned button = event.xbutton.button;
    if (button != kScrollPageWheelDown && button != kScrollPageWheelUp) continue;
    ++clicks;
    const int step = button == kScrollPageWheelDown ? options_.rows_per_click : -options_.rows_per_click;
    const int next = std::clamp(s.offset + step, 0, max_offset());
    dirty = dirty || next != s.offset;
    s.offset = next;
  }
  if (clicks) {
    std::lock_guard lock(s.mutex);
    s.clicks += clicks;
  }
  return dirty;
}

void ScrollPageClient::run() {
  State& s = *state_;
  for (;;) {
    if (XEventsQueued(s.dpy, QueuedAfterFlush) == 0) {
      pollfd fds[2] = {{ConnectionNumber(s.dpy), POLLIN, 0}, {s.wake[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
    }
    char drained[64];
    while (read(s.wake[0], drained, sizeof drained) > 0) {
    }
    std::uint64_t request = 0;
    std::optional<int> wanted;
    {
      std::lock_guard lock(s.mutex);
      if (s.stopping) return;
      request = s.requested;
      wanted = std::exchange(s.wanted_offset, std::nullopt);
    }
    const bool answering = request != s.done;  // read without the lock: only this thread writes it
    // A round trip first: whatever the server sent before the request is then in the queue.
    if (answering) XSync(s.dpy, False);
    bool dirty = handle_events();
    if (wanted) {
      const int next = std::clamp(*wanted, 0, max_offset());
      dirty = dirty || next != s.offset;
      s.offset = next;
    }
    if (dirty) draw();
    // Drawn on the server before anybody is told.
    if (answering || dirty) XSync(s.dpy, False);
    {
      std::lock_guard lock(s.mutex);
      s.drawn_offset = s.offset;
      if (answering) s.done = request;
    }
    s.answered.notify_all();
  }
}

void ScrollPageClient::ask(std::optional<int> offset) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (offset) s.wanted_offset = offset;
  const std::uint64_t request = ++s.requested;
  (void)!write(s.wake[1], "x", 1);
  s.answered.wait(lock, [&] { return s.done >= request; });
}

void ScrollPageClient::scroll_to(int offset) { ask(offset); }

void ScrollPageClient::settle() { ask(std::nullopt); }

}  // namespace tova::testing
