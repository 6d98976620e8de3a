// The CLIPBOARD selection of X11 behind ClipboardHost. One thread owns the Display and a hidden
// window: it runs the work items in order and, between them, serves requests for content the
// program owns. The change count is the host's own counter, raised by every XFixes report of a new
// owner, a destroyed owner window or a closed owner client. Transfers from other owners are
// bounded: one second without progress fails as "held by another party".
#include "core/text_util.h"
#include "platform/clipboard_host.h"
#include "platform/linux/x11/x11_errors.h"

// After our headers: Xlib defines Status, None, Bool and Success as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

// A failed ClipResult ends the enclosing function with its error.
#define TOVA_TRY_CLIP(decl, expr)                                                                              \
  auto TOVA_TRY_CAT(_clip_r_, __LINE__) = (expr);                                                              \
  if (!TOVA_TRY_CAT(_clip_r_, __LINE__).ok()) return err(std::move(TOVA_TRY_CAT(_clip_r_, __LINE__)).error()); \
  decl = std::move(TOVA_TRY_CAT(_clip_r_, __LINE__)).value()

namespace tova {

namespace {

using Clock = std::chrono::steady_clock;
// The bound holds for a single step, not for a whole transfer: receive_incr() starts it anew for
// each piece, so large content may take longer than a second as long as it keeps arriving.
constexpr auto kProgressLimit = std::chrono::seconds(1);
// Content above this size is served in increments.
constexpr std::size_t kIncrChunk = 256 * 1024;
// This limit and the chunk size are upper bounds; ready() lowers both when the server takes less
// in one request.
constexpr std::size_t kIncrThreshold = 1024 * 1024;
// Bytes left free beside the data of a property write, for the request's own header.
constexpr std::uint64_t kMaxRequestSlack = 1024;


// The owner's target names under the program's type names; none for targets that are not content.
std::optional<std::string> type_name_of(const std::string& target) {
  // MIME names are compared without regard to case, so "text/plain;charset=UTF-8" from one toolkit
  // and the lower-case form from another get the same type name.
  const auto is = [&](std::string_view name) {
    return target.size() == name.size() && std::equal(target.begin(), target.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  };
  if (is("UTF8_STRING") || is("text/plain;charset=utf-8")) return std::string(clip_type::kUtf8Text);
  if (is("text/plain;charset=utf-16")) return std::string(clip_type::kUtf16Text);
  // None of these targets promises UTF-8. decode_text() later decides by the type the owner
  // answered with.
  if (target == "STRING" || target == "TEXT" || is("text/plain")) return std::string(clip_type::kLegacyText);
  if (is("image/png")) return std::string(clip_type::kPng);
  if (is("image/tiff")) return std::string(clip_type::kTiff);
  if (is("image/jpeg")) return std::string(clip_type::kJpeg);
  if (is("image/bmp")) return std::string(clip_type::kBmp);
  // These targets steer the transfer and hold no content. The password manager hint is left out
  // here because offered_targets() reads its value and turns it into the concealed marker itself.
  for (const char* meta : {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION",
                           "INSERT_PROPERTY", "x-kde-passwordManagerHint"}) {
    if (target == meta) return std::nullopt;
  }
  // Any other target keeps its own name, which is how file_paths() finds "text/uri-list" in the
  // offered list.
  return target;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a "file:" URL; none for other URLs, other hosts or a broken escape.
std::optional<std::string> path_of_file_url(std::string_view url) {
  if (url.substr(0, 5) != "file:") return std::nullopt;
  std::string_view rest = url.substr(5);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // A bare "#" or "?" starts the fragment or query and ends the path. One that belongs to a file
    // name arrives escaped, as "%23" or "%3F", and is decoded below.
    if (rest[i] == '#' || rest[i] == '?') break;
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    // Both digits must lie inside the string: "/a%4" has size 4 with the "%" at 2, so 4 >= 4
    // rejects it, while "/a%41" passes and gives "/aA".
    if (i + 2 >= rest.size()) return std::nullopt;
    const int hi = hex_value(rest[i + 1]);
    const int lo = hex_value(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // "%00" decodes to a zero byte, at which any C file call would cut the path short and so name
  // another file.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// The file URLs of a URI list (one per line, "#" lines are comments), as paths.
std::vector<std::string> file_paths_of_uri_list(std::string_view list) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  // `<=` is safe for the search: at start == size the rest is an empty line, which is skipped, and
  // start then moves past the size and ends the loop. An empty list yields no paths.
  while (start <= list.size()) {
    auto end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty() && line[0] != '#') {
      // An entry that is no local file is dropped by itself; the other lines still count.
      if (auto path = path_of_file_url(line)) paths.push_back(std::move(*path));
    }
    start = end + 1;
  }
  return paths;
}

// UTF-8 text as ISO 8859-1, when every character fits.
std::optional<std::string> utf8_to_latin1(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      // The lead byte gives the top two bits and the next byte the low six: C3 A9 becomes 0xC0 |
      // 0x29 = 0xE9, the Latin-1 "é".
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
      ++i;
    } else {
      // Every other lead byte stands for a character above U+00FF, such as the euro sign (E2 82
      // AC). One of them makes the whole text unfit, and write_text() then offers no STRING
      // target.
      return std::nullopt;
    }
  }
  return out;
}

// Content as Xlib hands it over. With format 32 each item in `bytes` is as wide as a long, so on a
// 64-bit system it takes 8 bytes, not 4.
struct Converted {
  Atom type = None;
  int format = 8;
  std::string bytes;
};

// The public calls may come from other threads: call() turns each into a work item and blocks
// until it has run. The private functions that use the display run on the host thread alone and
// take no lock. While one of them waits in wait_event(), other events are still handled, so
// `count_`, `owning_`, `served_` and the target cache can change in the middle of a read.
class X11ClipboardHost final : public ClipboardHost {
 public:
  X11ClipboardHost() = default;
  ~X11ClipboardHost() override { shutdown(); }

  // Queues an item in order of arrival and starts the thread with the first one. False once
  // shutdown() has begun; the item is then dropped without being run.
  bool post(std::function<void()> item) override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      queue_.push_back(std::move(item));
      if (!thread_.joinable()) {
        // Made before the thread starts, so that run() finds it set. If it fails the descriptor is
        // -1, and wait_for_work() falls back to looking at the queue at intervals.
        wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { run(); });
      }
    }
    wake();
    return true;
  }

  // Before run() has stored its id, `thread_id_` holds the id of no thread, so the answer is false
  // for every caller.
  bool on_host_thread() const override { return std::this_thread::get_id() == thread_id_.load(); }

  ClipResult<std::int64_t> change_count() override {
    return call<std::int64_t>([this]() -> ClipResult<std::int64_t> {
      if (!ready()) return unavailable();
      // Without the round trip a change the server has already made, but whose report was not read
      // yet, would be missing from the count.
      sync_and_drain();
      return count_;
    });
  }

  ClipResult<std::vector<std::string>> types() override {
    return call<std::vector<std::string>>([this]() -> ClipResult<std::vector<std::string>> {
      if (!ready()) return unavailable();
      TOVA_TRY_CLIP(auto targets, offered_targets());
      std::vector<std::string> names;
      for (const auto& [name, atom] : targets) names.push_back(name);
      return names;
    });
  }

  ClipResult<std::optional<std::string>> data(std::string_view type, std::uint64_t max_bytes) override {
    const std::string wanted(type);
    return call<std::optional<std::string>>([this, wanted, max_bytes]() -> ClipResult<std::optional<std::string>> {
      if (!ready()) return unavailable();
      TOVA_TRY_CLIP(auto targets, offered_targets());
      for (const auto& [name, atom] : targets) {
        if (name != wanted) continue;
        if (atom == None) return std::optional<std::string>(std::string());  // a marker without data
        TOVA_TRY_CLIP(auto got, convert(atom, max_bytes));
        // A refused target gives no value, unlike the empty string for a marker: the caller can
        // tell "offered but not delivered" from "present without data".
        if (!got) return std::optional<std::string>();
        return std::optional<std::string>(std::move(got->bytes));
      }
      return std::optional<std::string>();
    });
  }

  ClipResult<std::optional<std::string>> text(std::uint64_t max_bytes) override {
    return call<std::optional<std::string>>([this, max_bytes]() -> ClipResult<std::optional<std::string>> {
      if (!ready()) return unavailable();
      TOVA_TRY_CLIP(auto targets, offered_targets());
      // The order is a preference: UTF-8 needs no conversion, and legacy text comes last because
      // it may lack characters. A refusal or undecodable text moves on to the next form, whereas a
      // failed transfer ends the call with its error.
      for (const std::string_view group : {clip_type::kUtf8Text, clip_type::kUtf16Text, clip_type::kLegacyText}) {
        for (const auto& [name, atom] : targets) {
          if (name != group) continue;
          // UTF-16 takes up to twice the bytes of its UTF-8 form for the characters that matter.
          const std::uint64_t limit =
              group == clip_type::kUtf16Text ? std::min(max_bytes, kMaxClipboardTransfer) * 2 + 2 : max_bytes;
          // With max_bytes at 100, a UTF-16 target may bring 202 bytes, because 100 ASCII
          // characters alone take 200 there.
          TOVA_TRY_CLIP(auto got, convert(atom, limit));
          if (!got) continue;
          std::optional<std::string> text = decode_text(group, *got);
          if (!text) continue;
          // The transfer limit counted the bytes as sent, and decoding can make them more: 100
          // Latin-1 "é" arrive as 100 bytes and become 200 in UTF-8. The caller's limit applies to
          // the result.
          if (text->size() > max_bytes) return err(ClipboardError{ClipboardFailure::TooLarge, {}});
          return text;
        }
      }
      return std::optional<std::string>();
    });
  }

  ClipResult<std::optional<std::vector<std::string>>> file_paths() override {
    using Out = std::optional<std::vector<std::string>>;
    return call<Out>([this]() -> ClipResult<Out> {
      if (!ready()) return unavailable();
      TOVA_TRY_CLIP(auto targets, offered_targets());
      const auto find = [&](std::string_view name) -> Atom {
        for (const auto& [n, atom] : targets) {
          if (n == name) return atom;
        }
        return None;
      };
      Atom list = find("text/uri-list");
      bool gnome = false;
      if (list == None) {
        list = find("x-special/gnome-copied-files");
        gnome = true;
      }
      if (list == None) return Out{};
      TOVA_TRY_CLIP(auto got, convert(list, kMaxClipboardTransfer));
      if (!got) return Out{};
      std::string_view body = got->bytes;
      if (gnome) {
        // First line: "copy" or "cut".
        const auto nl = body.find('\n');
        body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
      }
      auto paths = file_paths_of_uri_list(body);
      // A list that holds only web addresses or files of other hosts counts as no files at all,
      // not as an empty list.
      if (paths.empty()) return Out{};
      return Out{std::move(paths)};
    });
  }

  std::optional<std::int64_t> owner_process_id() override {
    auto pid = call<std::optional<std::int64_t>>([this]() -> ClipResult<std::optional<std::int64_t>> {
      if (!ready()) return unavailable();
      return owner_pid();
    });
    // An unavailable display and an owner without a known process look the same to the caller: no
    // id.
    return pid.ok() ? *pid : std::nullopt;
  }

  ClipResult<std::int64_t> write_text(std::string text) override {
    return call<std::int64_t>([this, text = std::move(text)]() mutable -> ClipResult<std::int64_t> {
      if (!ready()) return unavailable();
      std::vector<Served> served;
      // Each entry pairs the target asked for with the type its data is labelled with. They are
      // listed to requestors in this order.
      served.push_back({atom("UTF8_STRING"), atom("UTF8_STRING"), text});
      served.push_back({atom("text/plain;charset=utf-8"), atom("text/plain;charset=utf-8"), text});
      if (auto latin = utf8_to_latin1(text)) {
        served.push_back({XA_STRING, XA_STRING, *latin});
        // TEXT lets the owner choose the encoding, and the type tells the requestor which one it
        // got: STRING when the text fits Latin-1, UTF8_STRING otherwise.
        served.push_back({atom("TEXT"), XA_STRING, *latin});
      } else {
        served.push_back({atom("TEXT"), atom("UTF8_STRING"), text});
      }
      // This entry comes last because it moves `text` away; the entries above copy it.
      served.push_back({atom("text/plain"), atom("text/plain"), std::move(text)});
      return take_ownership(std::move(served));
    });
  }

  ClipResult<std::int64_t> write_image(std::string png, std::string bmp) override {
    return call<std::int64_t>([this, png = std::move(png), bmp = std::move(bmp)]() mutable -> ClipResult<std::int64_t> {
      if (!ready()) return unavailable();
      std::vector<Served> served;
      served.push_back({atom("image/png"), atom("image/png"), std::move(png)});
      served.push_back({atom("image/bmp"), atom("image/bmp"), std::move(bmp)});
      return take_ownership(std::move(served));
    });
  }

  // Items accepted before this call still run, then the thread hands over owned content and closes
  // the display. The call returns after that, unless it is made from the host thread. A second
  // call finds nothing to join and does no harm.
  void shutdown() override {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // A thread cannot join itself. `thread_` stays in place, so a later call from another thread
      // can still join it.
      if (on_host_thread()) return;  // the thread ends after this item
      // Taking the thread out under the lock leaves just one caller to join it. The join itself
      // happens outside the lock, because run() needs the mutex to empty the queue.
      thread = std::move(thread_);
    }
    wake();
    if (thread.joinable()) thread.join();
    // Closed only after the join, as the host thread polls this descriptor until it ends.
    if (wake_fd_ >= 0) {
      close(wake_fd_);
      wake_fd_ = -1;
    }
  }

 private:
  // One form of the owned content: `target` is what a requestor asks for, `type` is what the
  // answer is labelled with.
  struct Served {
    Atom target;
    Atom type;
    std::string bytes;
  };
  // A transfer in increments to one requestor. It keeps its own copy of the bytes, so it can
  // finish after another client has taken the clipboard and `served_` was cleared.
  struct Outgoing {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    std::string bytes;
    std::size_t offset = 0;
    bool finished = false;  // the closing empty chunk was written
    Clock::time_point last;
  };

  static Err<ClipboardError> unavailable() { return err(ClipboardError{ClipboardFailure::Unavailable, {}}); }
  static Err<ClipboardError> held() { return err(ClipboardError{ClipboardFailure::HeldByOther, {}}); }

  // Runs `body` on the host thread (inline when already there) and waits for it.
  template <typename T>
  ClipResult<T> call(std::function<ClipResult<T>()> body) {
    // Queuing from the host thread would make it wait for an item that only it can run, so the
    // body runs at once.
    if (on_host_thread()) return body();
    // std::function needs a callable that can be copied and a promise can only be moved, hence the
    // shared pointer.
    auto promise = std::make_shared<std::promise<ClipResult<T>>>();
    auto future = promise->get_future();
    if (!post([promise, body = std::move(body)] { promise->set_value(body()); })) return unavailable();
    // This returns for every accepted item, because run() empties the queue before it looks at the
    // stop flag.
    return future.get();
  }

  void wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  void run() {
    // Stored before the first item runs, so that an item calling back into the host is recognised
    // and runs inline.
    thread_id_ = std::this_thread::get_id();
    while (true) {
      std::function<void()> item;
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          item = std::move(queue_.front());
          queue_.pop_front();
        } else {
          // The flag counts only once the queue is empty; work accepted before shutdown() is never
          // left undone.
          stop = stopping_;
        }
      }
      if (item) {
        // Events that have already arrived come first, so the item sees current ownership. The
        // mutex is not held here, which lets an item post further items.
        if (dpy_ && !dead_) drain();
        item();
        continue;
      }
      if (stop) break;
      wait_for_work();
    }
    // Must come before the window and the connection go: the server drops a selection together
    // with its owner, and the manager still has to fetch the content from this thread.
    hand_to_manager();
    if (dpy_) {
      // Once the connection is lost, no request can be sent any more; only the local side is
      // cleaned up.
      if (!dead_) XDestroyWindow(dpy_, window_);
      x11::stop_ignoring_errors_on(dpy_);
      XCloseDisplay(dpy_);
      dpy_ = nullptr;
    }
  }

  // Sleeps until an item is handed over or the display has events; serves those events.
  void wait_for_work() {
    // poll() ignores a negative descriptor, so a missing wake-up descriptor or display simply
    // drops out of the wait.
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {dpy_ && !dead_ ? ConnectionNumber(dpy_) : -1, POLLIN, 0}};
    // Without a wake-up descriptor (none could be made) the queue is looked at every 50 ms.
    const int timeout = wake_fd_ < 0 ? 50 : outgoing_.empty() ? -1 : 100;
    // Xlib may have read events from the socket into its own queue during an earlier call. poll()
    // would not see those and could sleep with work at hand.
    if (dpy_ && !dead_ && XPending(dpy_) > 0) {
      drain();
      return;
    }
    (void)poll(fds, 2, timeout);
    if (fds[0].revents & POLLIN) {
      // Reading sets the eventfd counter back to zero. Left as it is, it would make every later
      // poll() return at once.
      std::uint64_t value = 0;
      (void)!read(wake_fd_, &value, sizeof value);
    }
    // Also reached after a plain timeout: drain() expires stalled transfers, which is why the wait
    // is cut to 100 ms while any are under way.
    if (dpy_ && !dead_) drain();
  }

  // Opens the display on first use.
  bool ready() {
    if (dead_) return false;
    if (dpy_) return true;
    // There is a single attempt. When opening fails or XFixes is missing, this host stays
    // unavailable for good instead of trying again on each call.
    if (open_tried_) return false;
    open_tried_ = true;
    XInitThreads();
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return false;
    int event_base = 0;
    int error_base = 0;
    // Without XFixes no change of owner would be reported, and the change count would stand still,
    // so the host counts as unavailable.
    if (!XFixesQueryExtension(dpy_, &event_base, &error_base)) {
      XCloseDisplay(dpy_);
      dpy_ = nullptr;
      return false;
    }
    // The server gives each extension its event numbers at run time; the fixed constant is only an
    // offset from that base.
    xfixes_event_ = event_base + XFixesSelectionNotify;
    // One property write must fit one request.
    const long request_units =
        XExtendedMaxRequestSize(dpy_) > 0 ? XExtendedMaxRequestSize(dpy_) : XMaxRequestSize(dpy_);
    const std::uint64_t request_bytes = static_cast<std::uint64_t>(request_units) * 4;
    // Request sizes come in units of four bytes. A server limit of 65,535 units is 262,140 bytes
    // and leaves 261,116 for data, so the threshold of 1 MB and the chunk of 256 KB both drop to
    // 261,116.
    const std::uint64_t fits =
        request_bytes > 2 * kMaxRequestSlack ? request_bytes - kMaxRequestSlack : kMaxRequestSlack;
    incr_threshold_ = static_cast<std::size_t>(std::min<std::uint64_t>(kIncrThreshold, fits));
    incr_chunk_ = static_cast<std::size_t>(std::min<std::uint64_t>(kIncrChunk, fits));
    // A requestor window that went away between two requests is expected.
    x11::ignore_errors_on(dpy_);
    // By default Xlib ends the whole process when the connection breaks. Here it only sets
    // `dead_`, and the loops and ready() check that flag before they use the display again.
    XSetIOErrorExitHandler(
        dpy_, [](Display*, void* self) { static_cast<X11ClipboardHost*>(self)->dead_ = true; }, this);
    XSetWindowAttributes attributes{};
    // server_time() and receive_incr() both wait for property events on this window and would time
    // out without this mask.
    attributes.event_mask = PropertyChangeMask;
    // The window is never mapped. It exists to own the selection and to carry the properties that
    // transfers are written into.
    window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                            CWEventMask, &attributes);
    clipboard_ = atom("CLIPBOARD");
    XFixesSelectSelectionInput(dpy_, window_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(dpy_, False);
    return true;
  }

  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  std::string atom_name(Atom a) {
    char* name = XGetAtomName(dpy_, a);
    if (!name) return {};
    std::string out(name);
    XFree(name);
    return out;
  }

  // After XSync the server has carried out everything sent so far, and the events this caused are
  // in the queue for drain() to handle.
  void sync_and_drain() {
    XSync(dpy_, False);
    drain();
  }

  void drain() {
    while (!dead_ && XPending(dpy_) > 0) {
      XEvent event;
      XNextEvent(dpy_, &event);
      handle(event);
    }
    expire_outgoing();
  }

  // Every event passes here, also while a transfer waits for its own.
  void handle(XEvent& event) {
    if (event.type == xfixes_event_) {
      const auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
      if (notify.selection == clipboard_) {
        // The program's own writes come through here as well, so they raise the count like those
        // of any other owner.
        ++count_;
        targets_valid_ = false;
      }
      return;
    }
    switch (event.type) {
      case SelectionRequest:
        serve(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard_) {
          // Another client has taken the selection. Transfers already in `outgoing_` go on from
          // their own copies.
          owning_ = false;
          served_.clear();
        }
        break;
      case PropertyNotify:
        // By deleting the property, a requestor says it has taken a piece and wants the next.
        // Deletions on the host's own window arrive here too and match no transfer.
        if (event.xproperty.state == PropertyDelete) continue_outgoing(event.xproperty);
        break;
      default:
        break;
    }
  }

  // Waits for the first event `match` accepts, serving all others, until `deadline`.
  template <typename Match>
  std::optional<XEvent> wait_event(Match match, Clock::time_point deadline) {
    // Events already queued are looked at before the deadline is, so an answer that has arrived is
    // found even when the time is up. The matching event is returned without passing through
    // handle().
    while (!dead_) {
      while (XPending(dpy_) > 0) {
        XEvent event;
        XNextEvent(dpy_, &event);
        if (match(event)) return event;
        handle(event);
      }
      const auto now = Clock::now();
      if (now >= deadline) return std::nullopt;
      // The cast cuts off fractions: with 0.4 ms left it gives 0, and poll() would spin until the
      // deadline. Adding one makes it wait 1 ms.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
      (void)poll(&fd, 1, static_cast<int>(left));
    }
    return std::nullopt;
  }

  // ---- reading from another owner ----

  // The offered types (program names) with the target each is read from; None for a marker that
  // carries no data of its own (the concealed hint).
  ClipResult<std::vector<std::pair<std::string, Atom>>> offered_targets() {
    sync_and_drain();
    // Both tests are needed. A list fetched at count 7 while a change raised the count to 8 is
    // stored as valid, but 7 no longer equals 8, so it is not used again.
    if (targets_valid_ && targets_count_ == count_) return targets_;
    // Cached under the count it was fetched at: a change during the fetch makes the next read fetch again.
    const std::int64_t fetched_at = count_;
    std::vector<std::pair<std::string, Atom>> out;
    const auto add = [&](std::string name, Atom a) {
      // The first target for a name wins. UTF8_STRING and "text/plain;charset=utf-8" share one
      // type name, and whichever the owner lists first is the one read.
      for (const auto& [n, existing] : out) {
        if (n == name) return;
      }
      out.emplace_back(std::move(name), a);
    };
    if (owning_) {
      for (const auto& s : served_) {
        if (auto name = type_name_of(atom_name(s.target))) add(std::move(*name), s.target);
      }
    } else if (XGetSelectionOwner(dpy_, clipboard_) != None) {
      // A failed transfer returns here and leaves the cache as it was. A refusal goes on and is
      // kept as an empty list until the next change.
      TOVA_TRY_CLIP(auto got, convert(atom("TARGETS"), kMaxClipboardTransfer));
      if (got && got->format == 32) {
        const auto* atoms = reinterpret_cast<const Atom*>(got->bytes.data());
        // Format-32 data comes as longs, the width of Atom, so the count is taken from the size in
        // memory, not from four bytes per item.
        const std::size_t n = got->bytes.size() / sizeof(Atom);
        std::vector<Atom> list(atoms, atoms + n);
        std::vector<char*> names(n, nullptr);
        // One call fetches all names together, where atom_name() would need a round trip to the
        // server for each target.
        if (n > 0 && XGetAtomNames(dpy_, list.data(), static_cast<int>(n), names.data())) {
          for (std::size_t i = 0; i < n; ++i) {
            const std::string name = names[i] ? names[i] : "";
            if (names[i]) XFree(names[i]);
            if (name == "x-kde-passwordManagerHint") {
              auto hint = convert(list[i], 64);
              // A hint that could not be read fails the whole listing, so the content is not shown
              // as if it carried no mark. A refusal or another value than "secret" adds no marker.
              if (!hint.ok()) return err(std::move(hint).error());
              if (*hint && (*hint)->bytes == "secret") add(std::string(clip_type::kConcealed), None);
              continue;
            }
            if (auto type = type_name_of(name)) add(std::move(*type), list[i]);
          }
        }
      }
    }
    targets_ = out;
    targets_count_ = fetched_at;
    targets_valid_ = true;
    return out;
  }

  // The owner's content for one target: none when it refuses; at most `max_bytes`.
  ClipResult<std::optional<Converted>> convert(Atom target, std::uint64_t max_bytes) {
    using Out = std::optional<Converted>;
    // The program's own content is taken straight from memory, with no transfer through the
    // server, but under the same size limit.
    if (owning_) {
      for (const auto& s : served_) {
        if (s.target != target) continue;
        if (s.bytes.size() > max_bytes) return err(ClipboardError{ClipboardFailure::TooLarge, {}});
        return Out{Converted{s.type, 8, s.bytes}};
      }
      return Out{};
    }
    // Successive requests use different properties, so a late answer to one that was given up does
    // not land in the property now being read.
    const Atom property = atom(kProperties[next_property_++ % std::size(kProperties)]);
    // Clears what an earlier transfer may have left, so that anything found later was written for
    // this request.
    XDeleteProperty(dpy_, window_, property);
    XConvertSelection(dpy_, clipboard_, target, property, window_, CurrentTime);
    XFlush(dpy_);
    auto notified = wait_event(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.selection == clipboard_;
        },
        Clock::now() + kProgressLimit);
    if (!notified) return held();
    // An owner refuses a target by naming no property in its answer.
    if (notified->xselection.property == None) return Out{};
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    // Asking for zero length gives the type and, in `after`, the full size without moving any
    // data. Content that is too large is thus turned down before it is copied.
    if (XGetWindowProperty(dpy_, window_, property, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                           &raw) != Success) {
      return Out{};
    }
    if (raw) XFree(raw);
    if (type == None) return Out{};
    if (type == atom("INCR")) return receive_incr(property, max_bytes);
    if (after > max_bytes) {
      XDeleteProperty(dpy_, window_, property);
      return err(ClipboardError{ClipboardFailure::TooLarge, {}});
    }
    Converted got;
    if (!read_property(property, got)) return Out{};
    return Out{std::move(got)};
  }

  // Reads and deletes the whole property; format-32 items come as longs.
  bool read_property(Atom property, Converted& out) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    // The length is in four-byte units, so this asks for everything. The property is deleted with
    // the read, and in an increment transfer that deletion is what asks the owner for the next
    // piece.
    if (XGetWindowProperty(dpy_, window_, property, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format, &items,
                           &after, &raw) != Success) {
      return false;
    }
    // Xlib widens items to C types: three atoms are 12 bytes on the wire but 24 in memory where a
    // long has 8.
    const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    out.type = type;
    out.format = format;
    if (raw) {
      out.bytes.append(reinterpret_cast<const char*>(raw), items * unit);
      XFree(raw);
    }
    return true;
  }

  ClipResult<std::optional<Converted>> receive_incr(Atom property, std::uint64_t max_bytes) {
    using Out = std::optional<Converted>;
    // The announced size is a lower bound of the whole.
    Converted announced;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    std::uint64_t lower_bound = 0;
    // Read without deleting, because the deletion starts the transfer; a size already above the
    // limit is refused before the owner sends anything.
    if (XGetWindowProperty(dpy_, window_, property, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                           &raw) == Success &&
        raw) {
      if (format == 32 && items == 1) lower_bound = static_cast<std::uint64_t>(*reinterpret_cast<long*>(raw));
      XFree(raw);
    }
    if (lower_bound > max_bytes) return err(ClipboardError{ClipboardFailure::TooLarge, {}});
    Converted whole;
    whole.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(lower_bound, max_bytes)));
    XDeleteProperty(dpy_, window_, property);  // asks for the first piece
    XFlush(dpy_);
    while (true) {
      // Reading a piece deletes the property, which raises a property event too. Only a new value
      // means that another piece is there.
      auto piece_ready = wait_event(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyNewValue;
          },
          Clock::now() + kProgressLimit);
      if (!piece_ready) return held();
      Converted piece;
      if (!read_property(property, piece)) return held();
      XFlush(dpy_);
      // An empty piece marks the end of the transfer.
      if (piece.bytes.empty()) break;
      // Checked for every piece, since the owner may send more than it announced. The total never
      // passes max_bytes, even for a moment.
      if (whole.bytes.size() + piece.bytes.size() > max_bytes) {
        return err(ClipboardError{ClipboardFailure::TooLarge, {}});
      }
      whole.type = piece.type;
      whole.format = piece.format;
      whole.bytes += piece.bytes;
    }
    return Out{std::move(whole)};
  }

  // The text as UTF-8; bytes that are not UTF-8 become U+FFFD, as the rest of the program expects
  // valid text.
  static std::optional<std::string> decode_text(std::string_view group, const Converted& got) {
    if (group == clip_type::kUtf16Text) return utf16_bytes_to_utf8(got.bytes);
    // A legacy target may be answered in another encoding, as TEXT often is with UTF8_STRING. Only
    // the type STRING means Latin-1; everything else is read as UTF-8.
    if (group == clip_type::kLegacyText && got.type == XA_STRING) return latin1_to_utf8(got.bytes);
    return lossy_utf8(got.bytes);
  }

  std::optional<std::int64_t> owner_pid() {
    const Window owner = XGetSelectionOwner(dpy_, clipboard_);
    if (owner == None) return std::nullopt;
    if (owner == window_) return static_cast<std::int64_t>(getpid());
    int event_base = 0;
    int error_base = 0;
    // The server's own record of the client comes first. The _NET_WM_PID property below is written
    // by the client itself and often missing on hidden windows, so it is only the fallback.
    if (XResQueryExtension(dpy_, &event_base, &error_base)) {
      XResClientIdSpec spec{owner, XRES_CLIENT_ID_PID_MASK};
      long count = 0;
      XResClientIdValue* ids = nullptr;
      std::optional<std::int64_t> pid;
      if (XResQueryClientIds(dpy_, 1, &spec, &count, &ids) == Success) {
        for (long i = 0; i < count && !pid; ++i) {
          const pid_t p = XResGetClientPid(&ids[i]);
          if (p > 0) pid = p;
        }
        XResClientIdsDestroy(count, ids);
      }
      if (pid) return pid;
    }
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    std::optional<std::int64_t> pid;
    if (XGetWindowProperty(dpy_, owner, atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &raw) == Success &&
        raw) {
      if (format == 32 && items == 1) pid = static_cast<std::int64_t>(*reinterpret_cast<unsigned long*>(raw));
      XFree(raw);
    }
    return pid;
  }

  // ---- owning the clipboard ----

  // A server time for the ownership: an empty append to our own property, answered by the server.
  Time server_time() {
    const Atom stamp = atom("TOVALINE_TIMESTAMP");
    // Appending nothing leaves the property as it is, yet the server still reports the change, and
    // that report carries its clock.
    XChangeProperty(dpy_, window_, stamp, XA_ATOM, 32, PropModeAppend, nullptr, 0);
    XFlush(dpy_);
    auto event = wait_event(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == stamp;
        },
        Clock::now() + kProgressLimit);
    // If the report does not come within the limit, CurrentTime is used, which the server replaces
    // with its own time.
    return event ? event->xproperty.time : CurrentTime;
  }

  ClipResult<std::int64_t> take_ownership(std::vector<Served> served) {
    const Time time = server_time();
    XSetSelectionOwner(dpy_, clipboard_, window_, time);
    // Handles the report of this very change before the count is returned, so the caller can
    // recognise its own write by that number. A SelectionClear from an earlier loss is also dealt
    // with now, before it could wipe the new content.
    sync_and_drain();
    // The server ignores a claim older than the current owner's, and another client may have been
    // faster, so ownership is confirmed before anything is stored.
    if (XGetSelectionOwner(dpy_, clipboard_) != window_) {
      return err(ClipboardError{ClipboardFailure::Other, "the clipboard could not be taken"});
    }
    owning_ = true;
    own_time_ = time;
    served_ = std::move(served);
    targets_valid_ = false;
    return count_;
  }

  // Tells the requestor how its request ended; `property` None means refused. The other fields
  // repeat the request so that the requestor can match the answer to it.
  void send_notify(const XSelectionRequestEvent& request, Atom property) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy_;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = property;
    reply.xselection.time = request.time;
    XSendEvent(dpy_, request.requestor, False, NoEventMask, &reply);
    XFlush(dpy_);
  }

  // Writes one target into the requestor's property; false when it is not served.
  bool answer(Window requestor, Atom target, Atom property) {
    if (target == atom("TARGETS")) {
      std::vector<Atom> list{atom("TARGETS"), atom("TIMESTAMP"), atom("MULTIPLE"), atom("SAVE_TARGETS")};
      for (const auto& s : served_) list.push_back(s.target);
      XChangeProperty(dpy_, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == atom("TIMESTAMP")) {
      // Format 32 is passed to Xlib as longs, so the time needs a long even though 32 bits are
      // sent.
      const long time = static_cast<long>(own_time_);
      XChangeProperty(dpy_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      return true;
    }
    if (target == atom("SAVE_TARGETS")) {
      // SAVE_TARGETS asks for an effect, not for data; an empty property of type NULL says it was
      // accepted.
      XChangeProperty(dpy_, requestor, property, atom("NULL"), 32, PropModeReplace, nullptr, 0);
      return true;
    }
    for (const auto& s : served_) {
      if (s.target != target) continue;
      if (s.bytes.size() > incr_threshold_) {
        const long size = static_cast<long>(s.bytes.size());
        // Selected before the INCR property is written, or the requestor could delete it before
        // this client is told of deletions, and the transfer would stall at its start.
        XSelectInput(dpy_, requestor, PropertyChangeMask);
        XChangeProperty(dpy_, requestor, property, atom("INCR"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        // No content is sent yet. continue_outgoing() writes the first piece when the requestor
        // deletes the announcement.
        outgoing_.push_back(Outgoing{requestor, property, s.type, s.bytes, 0, false, Clock::now()});
      } else {
        XChangeProperty(dpy_, requestor, property, s.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(s.bytes.data()), static_cast<int>(s.bytes.size()));
      }
      return true;
    }
    return false;
  }

  void serve(const XSelectionRequestEvent& request) {
    if (request.selection != clipboard_ || !owning_ || request.owner != window_) {
      send_notify(request, None);
      return;
    }
    // Old clients may leave the property out; by convention the target's name then serves as the
    // property.
    const Atom property = request.property == None ? request.target : request.property;
    if (request.target == atom("MULTIPLE")) {
      // MULTIPLE keeps its list of targets in that property, so without one there is nothing to
      // answer.
      if (request.property == None) {
        send_notify(request, None);
        return;
      }
      Atom type = None;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* raw = nullptr;
      if (XGetWindowProperty(dpy_, request.requestor, request.property, 0, 0x100000, False, AnyPropertyType, &type,
                             &format, &items, &after, &raw) != Success ||
          !raw || format != 32) {
        if (raw) XFree(raw);
        send_notify(request, None);
        return;
      }
      std::vector<Atom> pairs(reinterpret_cast<Atom*>(raw), reinterpret_cast<Atom*>(raw) + items);
      XFree(raw);
      // The list holds pairs of target and property, and a trailing odd entry is left alone. With
      // only text owned, {UTF8_STRING, P1, image/png, P2} goes back as {UTF8_STRING, P1,
      // image/png, None}: the None tells which one failed.
      for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        if (!answer(request.requestor, pairs[i], pairs[i + 1])) pairs[i + 1] = None;
      }
      XChangeProperty(dpy_, request.requestor, request.property, type, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
      send_notify(request, request.property);
      return;
    }
    // answer() is evaluated before the notification goes out, so the data is in place when the
    // requestor is told to read it.
    send_notify(request, answer(request.requestor, request.target, property) ? property : None);
  }

  void continue_outgoing(const XPropertyEvent& event) {
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor != event.window || it->property != event.atom) continue;
      if (it->finished) {
        XSelectInput(dpy_, it->requestor, NoEventMask);
        outgoing_.erase(it);
        return;
      }
      // With chunks of 262,144 bytes, 1,200,000 bytes go out as four full pieces and one of
      // 151,424. The next deletion then gives n = 0, and the empty write tells the requestor that
      // all was sent.
      const std::size_t n = std::min(incr_chunk_, it->bytes.size() - it->offset);
      XChangeProperty(dpy_, it->requestor, it->property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->bytes.data() + it->offset), static_cast<int>(n));
      it->offset += n;
      it->finished = n == 0;
      // Each piece taken renews the time, so a slow but steady requestor is not given up by
      // expire_outgoing().
      it->last = Clock::now();
      XFlush(dpy_);
      if (it->finished) {
        XSelectInput(dpy_, it->requestor, NoEventMask);
        outgoing_.erase(it);
      }
      return;
    }
  }

  // A requestor that stopped taking pieces is given up after the progress limit.
  void expire_outgoing() {
    const auto now = Clock::now();
    std::erase_if(outgoing_, [&](const Outgoing& o) {
      if (now - o.last <= kProgressLimit) return false;
      XSelectInput(dpy_, o.requestor, NoEventMask);
      return true;
    });
  }

  // At exit: content the program owns goes to the desktop's clipboard manager, when one runs.
  void hand_to_manager() {
    if (!dpy_ || dead_) return;
    // Ownership may have been lost since the last event was read; the manager must not be offered
    // content that is no longer the clipboard's.
    sync_and_drain();
    if (!owning_ || XGetSelectionOwner(dpy_, clipboard_) != window_) return;
    const Atom manager = atom("CLIPBOARD_MANAGER");
    if (XGetSelectionOwner(dpy_, manager) == None) return;
    const Atom list_property = atom("TOVALINE_SAVE_TARGETS");
    std::vector<Atom> targets;
    for (const auto& s : served_) targets.push_back(s.target);
    XChangeProperty(dpy_, window_, list_property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
    // The property lists the targets to keep. The manager then requests each of them as any client
    // would, and the wait below answers those requests through handle().
    XConvertSelection(dpy_, manager, atom("SAVE_TARGETS"), list_property, window_, own_time_);
    XFlush(dpy_);
    const auto deadline = Clock::now() + kProgressLimit;
    (void)wait_event(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.selection == manager;
        },
        deadline);
    // Pieces still being sent finish within the same second.
    while (!outgoing_.empty() && Clock::now() < deadline) {
      (void)wait_event([](const XEvent&) { return false; },
                       std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
      // wait_event() handles events but does not expire transfers, so a stalled requestor is
      // dropped here.
      expire_outgoing();
    }
  }

  static constexpr const char* kProperties[] = {"TOVALINE_SEL_0", "TOVALINE_SEL_1", "TOVALINE_SEL_2", "TOVALINE_SEL_3"};

  // Shared with other threads.
  std::mutex mutex_;
  // The mutex guards the queue, the stop flag and `thread_`.
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
  // Set under the mutex before the thread starts and closed after it was joined.
  int wake_fd_ = -1;

  // The host thread's own.
  Display* dpy_ = nullptr;
  // Set from Xlib's error handler in the middle of a call, so it is checked again after calls that
  // may have lost the connection.
  std::atomic<bool> dead_{false};
  bool open_tried_ = false;
  int xfixes_event_ = 0;
  Window window_ = None;
  Atom clipboard_ = None;
  std::int64_t count_ = 0;
  // True only between a confirmed take_ownership() and the next SelectionClear; `served_` holds
  // the content for that time.
  bool owning_ = false;
  Time own_time_ = CurrentTime;
  std::vector<Served> served_;
  std::vector<Outgoing> outgoing_;
  std::vector<std::pair<std::string, Atom>> targets_;
  // `count_` starts at 0 and only rises, so -1 matches no count.
  std::int64_t targets_count_ = -1;
  bool targets_valid_ = false;
  std::size_t next_property_ = 0;
  std::size_t incr_threshold_ = kIncrThreshold;
  std::size_t incr_chunk_ = kIncrChunk;
};

}  // namespace

// Each call makes a separate host with a thread, display connection and change count of its own;
// counts from two hosts cannot be compared.
std::shared_ptr<ClipboardHost> make_system_clipboard_host() { return std::make_shared<X11ClipboardHost>(); }

}  // namespace tova
