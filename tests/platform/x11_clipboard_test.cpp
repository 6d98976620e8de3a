// The X11 clipboard host under Xvfb: xclip and small in-process X clients play the other
// applications (owners with several targets, an owner that never answers, a clipboard manager).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/clipboard_host.h"
#include "support/scratch.h"
#include "support/xvfb.h"

// Last: Xlib defines Status, None and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tova {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;

// xclip owning CLIPBOARD with one target, in the foreground, until it is ended.
class XclipOwner {
 public:
  // Returns as soon as the child is forked, before xclip owns anything, so callers wait with
  // wait_for_owner(pid()). The -quiet option keeps xclip from moving to the background, where it
  // would run under another pid than the one kept here.
  XclipOwner(const std::filesystem::path& file, const std::string& target) {
    pid_ = fork();
    if (pid_ == 0) {
      // The child lets go of the test's own input and output, so xclip can neither write into the
      // test log nor hold its pipes open.
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-t", target.c_str(), "-i", file.c_str(),
             static_cast<char*>(nullptr));
      // Reached only when execlp failed. _exit skips the exit handlers and buffered output that
      // the child copied from the test process.
      _exit(127);
    }
  }
  ~XclipOwner() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, so no zombie is left and xclip is gone before the next owner starts.
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// An X client of this process owning CLIPBOARD (or, as a manager, CLIPBOARD_MANAGER) on a
// connection of its own.
class TestClient {
 public:
  // The name is turned into an atom and the data is served byte for byte, zero bytes included.
  struct Target {
    std::string name;
    std::string data;
  };
  // Owner answers from its targets, Silent takes the selection but drops every request, and
  // Manager owns CLIPBOARD_MANAGER and also handles SAVE_TARGETS.
  enum class Mode { Owner, Silent, Manager };

  // Without a display no thread is started and ok() is false, so tests check ok() first. Otherwise
  // the selection is claimed before the constructor returns. The connection is used here before
  // the thread starts, then by the thread alone until the destructor has joined it, which is why
  // Xlib calls need no lock.
  TestClient(Mode mode, std::vector<Target> targets = {}) : mode_(mode), targets_(std::move(targets)) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    // Never mapped, so nothing shows: the window only stands for the owner and holds the property
    // that save() reads.
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, window_, PropertyChangeMask);
    const Atom selection = XInternAtom(dpy_, mode == Mode::Manager ? "CLIPBOARD_MANAGER" : "CLIPBOARD", False);
    XSetSelectionOwner(dpy_, selection, window_, CurrentTime);
    // Waits until the server has handled the claim, so a request sent after construction already
    // finds this owner.
    XSync(dpy_, False);
    thread_ = std::thread([this] { loop(); });
  }
  // The thread must be joined before the display is closed, as loop() would otherwise use a freed
  // connection. An idle loop sees stop_ within about 20 ms; one inside save() may take up to 3
  // seconds more.
  ~TestClient() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  // What a manager kept of the content handed to it (UTF8_STRING).
  std::optional<std::string> kept() {
    // The text is written on the client's thread while the test asks for it from its own.
    std::lock_guard lock(mutex_);
    return kept_;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  // Ends a request. The requestor learns from the property field where the data lies, or with None
  // that the request is refused; the other fields echo the request so that it can match the
  // answer.
  void notify(const XSelectionRequestEvent& request, Atom property) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = property;
    reply.xselection.time = request.time;
    XSendEvent(dpy_, request.requestor, False, NoEventMask, &reply);
    XFlush(dpy_);
  }

  // The data goes into a property on the requestor's window first and the notice follows, because
  // the requestor reads the property as soon as it is told.
  void serve(const XSelectionRequestEvent& request) {
    if (request.target == atom("TARGETS")) {
      // Names TARGETS itself and then the targets in the order they were given, which is the order
      // the test of types relies on.
      std::vector<Atom> list{atom("TARGETS")};
      for (const auto& t : targets_) list.push_back(atom(t.name.c_str()));
      // For format 32 Xlib expects an array of long, not of 32-bit integers. Atom is an unsigned
      // long, so the vector fits as it is, and the length counts items, not bytes.
      XChangeProperty(dpy_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      notify(request, request.property);
      return;
    }
    for (const auto& t : targets_) {
      if (atom(t.name.c_str()) != request.target) continue;
      // Sent whole in one property and not in increments, which suits the few bytes these tests
      // offer.
      XChangeProperty(dpy_, request.requestor, request.property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(t.data.data()), static_cast<int>(t.data.size()));
      notify(request, request.property);
      return;
    }
    notify(request, None);
  }

  // SAVE_TARGETS: fetch the text from the clipboard's owner, then answer.
  void save(const XSelectionRequestEvent& request) {
    // Names the property on this client's own window in which the clipboard's owner is to leave
    // the text.
    const Atom into = atom("TEST_MANAGER_KEEP");
    // The owner is usually the one waiting for the answer to SAVE_TARGETS, so it has to go on
    // serving requests while it waits.
    XConvertSelection(dpy_, atom("CLIPBOARD"), atom("UTF8_STRING"), into, window_, CurrentTime);
    XFlush(dpy_);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      // XNextEvent blocks when the queue is empty, which would carry the wait past the deadline.
      if (XPending(dpy_) == 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      XEvent event;
      XNextEvent(dpy_, &event);
      if (event.type != SelectionNotify) continue;
      // None means the owner refused, and kept_ then stays unset.
      if (event.xselection.property != None) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        // The length is counted in 32-bit units, so 1 << 20 allows up to 4 MiB. True deletes the
        // property once it is read to the end.
        XGetWindowProperty(dpy_, window_, into, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after,
                           &data);
        if (data) {
          std::lock_guard lock(mutex_);
          // For 8-bit data items is the number of bytes, so the text may hold zero bytes.
          kept_ = std::string(reinterpret_cast<char*>(data), items);
          XFree(data);
        }
      }
      break;
    }
    // Sent after kept_ is set, so a requestor that has the answer can count on kept() having the
    // text. It is sent on a refusal or timeout too, so the requestor isn't left waiting.
    notify(request, request.property);
  }

  void loop() {
    while (!stop_) {
      // Asked before poll, because Xlib may already have read events into its own queue, where
      // poll on the socket cannot see them.
      if (XPending(dpy_) == 0) {
        pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
        // The timeout is what lets the loop notice stop_ when no event comes.
        poll(&fd, 1, 20);
        continue;
      }
      XEvent event;
      XNextEvent(dpy_, &event);
      // The silent owner still takes requests off the queue; it just never answers them.
      if (event.type != SelectionRequest || mode_ == Mode::Silent) continue;
      if (mode_ == Mode::Manager && event.xselectionrequest.target == atom("SAVE_TARGETS")) {
        save(event.xselectionrequest);
      } else {
        serve(event.xselectionrequest);
      }
    }
  }

  Mode mode_;
  std::vector<Target> targets_;
  Display* dpy_ = nullptr;
  Window window_ = 0;
  std::thread thread_;
  // Set by the thread that destroys the client and read by loop(), hence atomic.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  // Guarded by mutex_; unset until save() has fetched a text.
  std::optional<std::string> kept_;
};

// Each test gets its own host and scratch folder, but they share one X display and so its
// clipboard. Tests therefore compare with a count taken at their start, never with a fixed number.
class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_TRUE(display.error.empty()) << display.error;
    // Set before the host is made. The test clients open the same display through the environment,
    // and xclip inherits it.
    setenv("DISPLAY", display.name.c_str(), 1);
    host = make_system_clipboard_host();
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at its assertion, and then there is no host.
    if (host) host->shutdown();
  }

  std::int64_t count() {
    auto c = host->change_count();
    EXPECT_TRUE(c.ok()) << clipboard_error_text(c.error());
    // A failed query is recorded and becomes -1, which lets the polling and comparisons go on
    // without touching a missing value.
    return c.ok() ? *c : -1;
  }
  // Waits until another client's copy is seen; false when none came.
  bool wait_for_count(std::int64_t at_least) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count() >= at_least) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits until this process owns CLIPBOARD (xclip takes it some time after it started).
  bool wait_for_owner(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      // An unknown owner is an empty optional and equals no pid, so it just means another round.
      if (host->owner_process_id() == std::optional<std::int64_t>(pid)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::filesystem::path file_with(const std::string& name, const std::string& content) {
    const auto path = dir.path() / name;
    testing::write_file(path, content);
    return path;
  }
  testing::ProcessResult xclip_out(const std::string& target) {
    // Blocks the test's thread until xclip ends, so when the host owns the clipboard it has to
    // serve the request without help from this thread.
    return testing::run_process("/usr/bin/xclip", {"-o", "-selection", "clipboard", "-t", target}, {});
  }

  ScratchDir dir;
  std::shared_ptr<ClipboardHost> host;
};

TEST_F(X11ClipboardTest, TextCopiedByAnotherClient) {
  const std::string text = "héllo wörld ✓\nsecond line";
  const auto before = count();
  XclipOwner xclip(file_with("t.txt", text), "UTF8_STRING");
  ASSERT_TRUE(wait_for_owner(xclip.pid()));
  // Taken once xclip is known to own the clipboard, so it covers the takeover and can be compared
  // again after the reads.
  const auto changed = count();
  EXPECT_GT(changed, before);
  auto types = host->types();
  ASSERT_TRUE(types.ok());
  EXPECT_EQ(*types, std::vector<std::string>{"public.utf8-plain-text"});
  auto read = host->text(1024);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, std::optional<std::string>(text));
  EXPECT_EQ(host->owner_process_id(), std::optional<std::int64_t>(xclip.pid()));
  // Content of another kind is a successful answer holding nothing, not a failure: the star opens
  // the result, and the optional inside is empty.
  EXPECT_EQ(*host->file_paths(), std::nullopt);
  EXPECT_EQ(*host->data("public.png", 1024), std::nullopt);
  EXPECT_EQ(count(), changed);  // reading is no change
}

TEST_F(X11ClipboardTest, LargeTextComesInIncrementsAndIsBoundedBeforeCopying) {
  std::string text;
  // Numbered lines make every part of the text different, so a lost, doubled or swapped piece
  // shows up. The loop stops just past 4 MiB, between the two limits used below.
  for (int i = 0; text.size() < 4 * 1024 * 1024; ++i) text += "line " + std::to_string(i) + " of a long copy\n";
  XclipOwner xclip(file_with("big.txt", text), "UTF8_STRING");
  ASSERT_TRUE(wait_for_owner(xclip.pid()));
  auto read = host->text(8 * 1024 * 1024);
  ASSERT_TRUE(read.ok()) << clipboard_error_text(read.error());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(read->value().size(), text.size());
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(**read == text);
  // Too low a limit has to give an error, not a shortened text.
  auto small = host->text(3 * 1024 * 1024);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().kind, ClipboardFailure::TooLarge);
  // The host still works after giving up a transfer.
  EXPECT_EQ(host->types()->size(), 1u);
}

TEST_F(X11ClipboardTest, ImageTargetsKeepTheirBytes) {
  std::string png = "\x89PNG\r\n\x1a\n";
  // Runs through the byte values 0 to 250, so zero bytes, line ends and bytes above 127 are all
  // there, and handling the image as text would damage it.
  for (int i = 0; i < 5000; ++i) png += static_cast<char>(i % 251);
  XclipOwner xclip(file_with("i.png", png), "image/png");
  ASSERT_TRUE(wait_for_owner(xclip.pid()));
  EXPECT_EQ(*host->types(), std::vector<std::string>{"public.png"});
  auto data = host->data("public.png", 1 << 20);
  ASSERT_TRUE(data.ok());
  EXPECT_TRUE(*data == std::optional<std::string>(png));
  // The image is 8 + 5000 = 5008 bytes, well over this limit.
  auto limited = host->data("public.png", 100);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().kind, ClipboardFailure::TooLarge);
}

TEST_F(X11ClipboardTest, FileReferencesFromUriLists) {
  struct Case {
    const char* list;
    // Unset when the list names no local file, which is not the same as an empty list.
    std::optional<std::vector<std::string>> paths;
  };
  // Only local file URIs count. In the first list %20 becomes a blank and localhost is taken as
  // this machine, while the comment and the web link drop out. In the last the file on another
  // host is left out, and the form with a single slash is accepted.
  const Case cases[] = {
      {"file:///tmp/a%20b.txt\r\n# a comment\r\nhttp://example.com/x\r\nfile://localhost/etc/hosts\r\n",
       std::vector<std::string>{"/tmp/a b.txt", "/etc/hosts"}},
      {"https://example.com/only-a-link\n", std::nullopt},
      {"file://otherhost/share/f\nfile:/srv/one\n", std::vector<std::string>{"/srv/one"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    XclipOwner xclip(file_with("list" + std::to_string(n++), c.list), "text/uri-list");
    // Each round starts a new xclip with a pid of its own, so the owner of the round before cannot
    // pass for it.
    ASSERT_TRUE(wait_for_owner(xclip.pid()));
    auto paths = host->file_paths();
    ASSERT_TRUE(paths.ok());
    EXPECT_EQ(*paths, c.paths);
  }
}

TEST_F(X11ClipboardTest, TypesInOwnerOrderWithTheConcealedHint) {
  struct Case {
    const char* hint;
    std::vector<std::string> types;
  };
  // The six targets offered give four types with the hint "secret" and three with "public". A
  // secret hint appears as the concealed type at its own place in the order; any second UTF-8 text
  // target and TIMESTAMP add nothing to the list.
  const Case cases[] = {
      {"secret",
       {"public.utf8-plain-text", "org.nspasteboard.ConcealedType", "NSStringPboardType", "public.utf16-plain-text"}},
      {"public", {"public.utf8-plain-text", "NSStringPboardType", "public.utf16-plain-text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint);
    // Read before the client exists, since its claim is the change waited for.
    const auto before = count();
    TestClient owner(TestClient::Mode::Owner, {{"UTF8_STRING", "pw"},
                                               {"x-kde-passwordManagerHint", c.hint},
                                               {"STRING", "pw"},
                                               {"text/plain;charset=utf-8", "pw"},
                                               {"text/plain;charset=utf-16", std::string("p\0w\0", 4)},
                                               {"TIMESTAMP", ""}});
    ASSERT_TRUE(owner.ok());
    // The client lives in this process, so the owner's pid could not tell it from the host; the
    // count can.
    ASSERT_TRUE(wait_for_count(before + 1));
    auto types = host->types();
    ASSERT_TRUE(types.ok());
    EXPECT_EQ(*types, c.types);
    // data() gives the raw UTF-16 bytes, unlike text(), which converts. The length of 4 is given
    // because a plain literal would end at the first zero byte.
    EXPECT_EQ(*host->data("public.utf16-plain-text", 64), std::optional<std::string>(std::string("p\0w\0", 4)));
  }
}

TEST_F(X11ClipboardTest, TextTargetsBecomeUtf8) {
  struct Case {
    const char* name;
    std::vector<TestClient::Target> targets;
    std::optional<std::string> text;
  };
  // The stray byte FF becomes U+FFFD (EF BF BD), and Latin-1 E9 becomes C3 A9. After the mark FE
  // FF the UTF-16 is big-endian: 00 68 is h, and the pair D83D DE00 joins to U+1F600, or F0 9F 98
  // 80. The first literal is split because the b would otherwise be read as part of the hex
  // escape.
  const Case cases[] = {
      {"ill-formed UTF-8",
       {{"UTF8_STRING",
         "a\xff"
         "b"}},
       "a\xEF\xBF\xBD"
       "b"},
      {"Latin-1 STRING", {{"STRING", "caf\xe9"}}, "caf\xC3\xA9"},
      {"UTF-16 with a byte-order mark",
       {{"text/plain;charset=utf-16", std::string("\xFE\xFF\x00h\xD8\x3D\xDE\x00", 8)}},
       "h\xF0\x9F\x98\x80"},
      {"UTF-8 before UTF-16 whatever the order",
       {{"text/plain;charset=utf-16", std::string("x\0", 2)}, {"UTF8_STRING", "y"}},
       "y"},
      {"no text target", {{"image/png", "png"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = count();
    TestClient owner(TestClient::Mode::Owner, c.targets);
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(wait_for_count(before + 1));
    auto text = host->text(1024);
    ASSERT_TRUE(text.ok()) << clipboard_error_text(text.error());
    EXPECT_EQ(*text, c.text);
  }
}

TEST_F(X11ClipboardTest, SilentOwnerFailsWithinItsBound) {
  const auto before = count();
  TestClient silent(TestClient::Mode::Silent);
  ASSERT_TRUE(silent.ok());
  // The change of owner must be counted even though this owner never answers a request.
  ASSERT_TRUE(wait_for_count(before + 1));
  const auto start = std::chrono::steady_clock::now();
  auto types = host->types();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(types.ok());
  EXPECT_EQ(clipboard_error_text(types.error()),
            "The native clipboard is not accessible due to being held by another party.");
  // The lower bound shows that the host really waits, giving a slow owner time, and does not give
  // up at once.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);  // bounded, not hanging
}

TEST_F(X11ClipboardTest, OwnWritesAreServedAndCountedOnce) {
  const auto before = count();
  auto written = host->write_text("from tovaline ✓");
  ASSERT_TRUE(written.ok()) << clipboard_error_text(written.error());
  // The write returns the count it produced, and the next line checks that the host did not count
  // its own takeover a second time.
  EXPECT_EQ(*written, before + 1);
  EXPECT_EQ(count(), before + 1);
  EXPECT_EQ(host->owner_process_id(), std::optional<std::int64_t>(getpid()));
  EXPECT_EQ(*host->text(1024), std::optional<std::string>("from tovaline ✓"));

  const auto out = xclip_out("UTF8_STRING");
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "from tovaline ✓");
  const auto targets = xclip_out("TARGETS");
  EXPECT_NE(targets.out.find("UTF8_STRING"), std::string::npos) << targets.out;
  EXPECT_NE(targets.out.find("TIMESTAMP"), std::string::npos) << targets.out;
  EXPECT_EQ(count(), before + 1);  // serving a read is no change

  // Larger than one request: served in increments.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  // Puts a letter at every 4096th byte, moving through the alphabet (a at 0, b at 4096, a again at
  // 106496), so blocks that are lost or swapped are noticed. The extra 17 bytes keep the size from
  // being a multiple of the block.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto second = host->write_text(big);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, before + 2);
  const auto big_out = xclip_out("UTF8_STRING");
  EXPECT_EQ(big_out.out.size(), big.size());
  EXPECT_TRUE(big_out.out == big);

  // Another client takes over: one change, and reads go to it.
  XclipOwner xclip(file_with("theirs.txt", "theirs"), "UTF8_STRING");
  ASSERT_TRUE(wait_for_owner(xclip.pid()));
  // Two own writes and the takeover make three.
  EXPECT_GE(count(), before + 3);
  // The host must drop its own text once it has lost the clipboard, or it would still return the
  // big one.
  EXPECT_EQ(*host->text(1024), std::optional<std::string>("theirs"));
}

TEST_F(X11ClipboardTest, OwnImageIsServedAsPngAndBmp) {
  // Neither is a real image; the bytes only have to come out as they went in.
  const std::string png = "\x89PNG\r\n\x1a\npretend", bmp = "BMpretend";
  auto written = host->write_image(png, bmp);
  ASSERT_TRUE(written.ok()) << clipboard_error_text(written.error());
  EXPECT_EQ(xclip_out("image/png").out, png);
  EXPECT_EQ(xclip_out("image/bmp").out, bmp);
  EXPECT_EQ(*host->types(), (std::vector<std::string>{"public.png", "com.microsoft.bmp"}));
  // xclip exits with an error when the target it asks for is not offered.
  EXPECT_NE(xclip_out("UTF8_STRING").exit_code, 0);  // no text offered
}

TEST_F(X11ClipboardTest, OwnedContentGoesToTheClipboardManagerAtExit) {
  // Has to own CLIPBOARD_MANAGER before the host shuts down, or there would be nobody to hand the
  // text to.
  TestClient manager(TestClient::Mode::Manager);
  ASSERT_TRUE(manager.ok());
  ASSERT_TRUE(host->write_text("keep me").ok());
  host->shutdown();
  // Read without waiting, so shutdown() may return only after the manager has its copy. TearDown
  // calls shutdown() again later, so a second call must do no harm.
  EXPECT_EQ(manager.kept(), std::optional<std::string>("keep me"));
  // After shutdown nothing more runs.
  EXPECT_FALSE(host->post([] {}));
  EXPECT_EQ(host->change_count().error().kind, ClipboardFailure::Unavailable);
}

TEST_F(X11ClipboardTest, NoDisplayIsAnUnavailableClipboard) {
  // Copied into a string, because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = std::getenv("DISPLAY");
  setenv("DISPLAY", ":9876", 1);
  auto lonely = make_system_clipboard_host();
  // Asked while DISPLAY still names the missing display, so it makes no difference whether the
  // host connects when it is made or on first use.
  auto c = lonely->change_count();
  setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(clipboard_error_text(c.error()),
            "The selected clipboard is not supported with the current system configuration.");
  EXPECT_FALSE(lonely->write_text("x").ok());
  // Shutting down must also work for a host that never had a display.
  lonely->shutdown();
}

}  // namespace
}  // namespace tova
