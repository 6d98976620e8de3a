// The UI's clipboard commands through a dispatcher on the in-memory clipboard: writing texts and
// image files, reading image, text and file references, and waiting for a screenshot tool's image
// (on a test clock whose passes the test scripts).
#include "clipboard_collection/clipboard_commands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_diagnostics/app_diagnostics.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "clipboard_collection/clipboard_screenshot_wait.h"
#include "clipboard_collection/pasteboard_access.h"
#include "clipboard_collection/screenshot_state.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "commands/shell_utils.h"
#include "core/base64.h"
#include "core/fs_util.h"
#include "core/json.h"
#include "core/runtime.h"
#include "image_assets/path_grants.h"
#include "image_codec/image_codec.h"
#include "platform/memory_clipboard_host.h"
#include "storage/assets.h"
#include "storage/store.h"
#include "support/diag_fixture.h"
#include "support/dispatch.h"
#include "support/image_fixtures.h"
#include "support/scratch.h"

extern char** environ;

namespace tova {
namespace {

namespace fs = std::filesystem;
namespace fx = image::fixtures;
using namespace std::chrono_literals;

std::string as_string(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A w×h RGBA image whose pixels depend on `seed`.
image::Image pattern(std::uint32_t w, std::uint32_t h, int seed) {
  image::Image img{w, h, image::ColorType::Rgba8, {}};
  // The casts keep the low eight bits, so larger images wrap around instead of overflowing. With
  // seed 1 the first pixel is (1, 1, 254, 255) and the second (8, 14, 253, 128); alpha alternates
  // between opaque and half transparent, so a conversion that drops or premultiplies alpha shows
  // up in a pixel comparison.
  for (std::uint32_t i = 0; i < w * h; ++i) {
    img.data.push_back(static_cast<std::uint8_t>(i * 7 + seed));
    img.data.push_back(static_cast<std::uint8_t>(i * 13 + 1));
    img.data.push_back(static_cast<std::uint8_t>(255 - i - seed));
    img.data.push_back(static_cast<std::uint8_t>(i % 2 ? 128 : 255));
  }
  return img;
}
std::string png_of(const image::Image& img) { return as_string(image::encode_png(img).value()); }

// The pixels of encoded image bytes as 8-bit RGBA.
std::vector<std::uint8_t> pixels_of(std::string_view bytes) {
  // Tests compare decoded pixels, not files, because encoding the same picture again may give
  // other bytes. Bytes that do not decode record a failure and give an empty vector, so the result
  // is not dereferenced.
  auto decoded = image::decode_any({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_TRUE(decoded.ok());
  return decoded.ok() ? image::to_rgba8(*decoded).data : std::vector<std::uint8_t>{};
}

// The in-memory clipboard with hooks for what another application does during a read: every
// change-count read can move the count, and the first image data read can be followed by a copy.
class ScriptedClipboard : public MemoryClipboardHost {
 public:
  // With churn on, each read answers a new number, 1001 first, while the content stays as it is.
  // Reads are counted in both modes, including those a test makes itself through count().
  ClipResult<std::int64_t> change_count() override {
    ++count_reads;
    if (churn) return ++churned;
    return MemoryClipboardHost::change_count();
  }
  ClipResult<std::optional<std::vector<std::string>>> file_paths() override {
    ++file_reads;
    return MemoryClipboardHost::file_paths();
  }
  ClipResult<std::optional<std::string>> data(std::string_view type, std::uint64_t max_bytes) override {
    auto out = MemoryClipboardHost::data(type, max_bytes);
    // The content is fetched before the copy, so the caller holds data that belongs to the
    // previous change count. The same content is put back, which moves nothing but the count, and
    // exchange makes the hook fire once per arming.
    if (copy_after_data_read.exchange(false)) set_content(content());  // another copy: one change
    return out;
  }
  // These are atomic because the test sets and reads them on its own thread while a command may be
  // using the clipboard on a runtime thread.
  std::atomic<bool> churn{false};
  std::atomic<bool> copy_after_data_read{false};
  std::atomic<int> count_reads{0};
  std::atomic<int> file_reads{0};
  std::int64_t churned = 1000;
};

// Wires the clipboard commands to a scripted clipboard, a real store in the scratch folder and
// both diagnostic logs. The fixture keeps its own pointer to each state it registers, so a test
// can change or inspect what a command sees: the stored intent, the cancel counter, the registered
// tool process.
class ClipboardCommandsTest : public testing::DiagTest {
 protected:
  void SetUp() override {
    DiagTest::SetUp();
    host_ = std::make_shared<ScriptedClipboard>();
    install_clipboard_host(host_);
    fs::create_directories(data_dir());
    auto opened = open_storage(data_dir());
    ASSERT_TRUE(opened) << opened.error().display();
    // The plain pointer has to be taken before the next line moves the owner into the
    // StorageState. It owns nothing and is valid for as long as state_ keeps the store.
    storage_ = opened->get();
    state_ = std::make_shared<StorageState>(std::move(opened).value());
    states_.manage<StorageState>(state_);
    intent_ = std::make_shared<ScreenshotClipboardIntent>();
    states_.manage<ScreenshotClipboardIntent>(intent_);
    cancel_ = std::make_shared<ScreenshotCancelGen>();
    states_.manage<ScreenshotCancelGen>(cancel_);
    platform_ = std::make_shared<ScreenshotPlatformState>();
    states_.manage<ScreenshotPlatformState>(platform_);
    app_ = AppDiagnostics::create(true, 14);
    start_app_diagnostics(app_, logs());
    states_.manage<AppDiagnostics>(app_);
    capture_ = diag::CaptureDiagnostics::create(true, 14);
    states_.manage<diag::CaptureDiagnostics>(capture_);
    diag::start_capture_log_writer(*capture_, logs());
    register_clipboard_access_commands(commands_);
    runtime_ = std::make_unique<Runtime>(2);
    // The dispatcher comes last because it is given the commands, the states and the runtime,
    // which all have to be in place by then.
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
  }
  void TearDown() override {
    // The installed pause may hold a pointer to this fixture, so it is dropped before anything it
    // uses is torn down. The runtime follows, ahead of the states its commands work on.
    set_screenshot_wait_pause({});
    runtime_->shutdown();
    stop_screenshot_process(*platform_, std::nullopt);
    {
      auto& b = capture_bookkeeping();
      std::lock_guard slot(b.slot_mutex);
      // The capture bookkeeping belongs to the process, not to the fixture; a key left here would
      // still be pending in the next test.
      b.pending_capture.reset();
    }
    diag::stop_capture_log_writer(*capture_);
    EXPECT_TRUE(shutdown_app_diagnostics_writer(*app_));
    publish_app_diagnostic_sink(nullptr);
    // The installed clipboard is process-wide as well. A plain one takes its place so that hooks
    // or failures set by this test do not reach a later one.
    install_clipboard_host(std::make_shared<MemoryClipboardHost>());
    DiagTest::TearDown();
  }

  fs::path data_dir() const { return scratch() / "data"; }

  CommandResult call(const std::string& name, const std::string& args) {
    // Tests count logged failures exactly, also when the same command fails several times in a
    // row. Without this reset a repeated failure could be suppressed and the count would fall
    // short.
    app_->clear_repeat_suppression();
    return testing::call_and_wait(*dispatcher_, name, json::parse(args).value());
  }
  // Folds the three kinds of result into one string that tables can compare. A JSON value is
  // printed as JSON, so true gives true, but a string answer carries its quotes: the wait's
  // cancelled has to be compared with quoted("cancelled").
  static std::string answer(const CommandResult& r) {
    if (!r) return "error: " + r.error().text();
    if (r->is_bytes()) return "bytes";
    return json::to_compact(*r);
  }
  static std::string quoted(const std::string& text) { return json::to_compact(json::Value(text)); }

  // Goes straight to the clipboard host, past the commands, as a copy by another application
  // would. The change count moves even when the content is the same as before; the wait cases
  // depend on that.
  void copy(std::vector<std::pair<std::string, std::string>> entries, std::vector<std::string> files = {}) {
    host_->set_content(MemoryClipContent{std::move(entries), std::move(files), 4242});
  }
  std::int64_t count() { return pasteboard_change_count().value(); }
  bool own_write(std::int64_t c) {
    std::lock_guard lock(content_write_lock());
    return is_own_write(c);
  }
  std::size_t clipboard_write_events() {
    // The result is the total since the test began, not since the last call, so callers compare it
    // with a running sum. An unreadable log records a failure and counts as 0.
    auto read = fetch_app_diagnostic_events(*app_);
    EXPECT_TRUE(read.ok());
    if (!read.ok()) return 0;
    std::size_t n = 0;
    for (const auto& e : read->events) n += e.operation == AppDiagnosticOperation::ClipboardWrite;
    return n;
  }
  // The capture log lines of this file's stages, as "key stage outcome [errorKind]", once at
  // least `expected` are written.
  std::vector<std::string> capture_lines(std::size_t expected) {
    // Other stages in the same log are dropped, so a test can compare whole lists without
    // depending on what else is logged for a capture.
    static const std::vector<std::string_view> kStages = {
        "wait_requested",           "clipboard_wait_completed", "cancel_requested",        "clipboard_sequence_checked",
        "clipboard_read_started",   "clipboard_read_finished",  "clipboard_read_succeeded", "clipboard_read_failed"};
    std::vector<std::string> out;
    // The log is written by another thread, so the file is read again from the start, with the
    // list emptied, until enough lines are there. The outcome of the polling is ignored: after
    // giving up, the shorter list is returned and the caller's comparison fails. Like the event
    // count, the list covers the whole test so far.
    eventually([&] {
      out.clear();
      std::ifstream in(logs() / capture_->active_file_name());
      for (std::string line; std::getline(in, line);) {
        auto record = diag::read_capture_log_record(line);
        // A line that does not parse, such as one still being written, is passed over and gets
        // another chance on the next read.
        if (!record) continue;
        const std::string_view stage = diag::to_word(record->details.stage);
        if (std::find(kStages.begin(), kStages.end(), stage) == kStages.end()) continue;
        std::string text = record->capture_id + " " + std::string(stage);
        if (record->details.outcome) text += " " + std::string(diag::to_word(*record->details.outcome));
        if (record->details.error_kind) text += " " + std::string(diag::to_word(*record->details.error_kind));
        out.push_back(text);
      }
      return out.size() >= expected;
    });
    return out;
  }
  std::string known_capture() {
    // The identifier comes from a session really begun in capture_, so log lines written for it
    // belong to a capture the diagnostics know.
    return diag::begin_capture_session(*capture_, diag::CaptureMode::Region, std::nullopt, std::nullopt, false,
                                       std::nullopt)
        .capture_id;
  }
  void set_pending_capture(const std::string& key) {
    auto& b = capture_bookkeeping();
    // The pending key is guarded by slot_mutex, while the table of change counts in the same
    // structure has binding_mutex. Code that touches both parts needs both locks.
    std::lock_guard slot(b.slot_mutex);
    b.pending_capture = key;
  }

  // Starts a long-running stand-in for the screenshot tool and registers it under `key`.
  pid_t start_tool(const std::string& key) {
    pid_t pid = -1;
    // posix_spawnp takes pointers to writable characters, so the arguments are arrays and not
    // string literals; the list ends with a null pointer. The 60 seconds outlast the test, so the
    // process ends early just when somebody stops it.
    char program[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {program, seconds, nullptr};
    EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    std::lock_guard lock(platform_->mutex);
    platform_->process = ScreenshotProcess{key, ScreenshotChild(pid)};
    return pid;
  }
  bool tool_registered() {
    std::lock_guard lock(platform_->mutex);
    return platform_->process.has_value();
  }
  // Ends the tool as if the user finished with it; the wait reaps it.
  static void end_tool(pid_t pid) {
    ::kill(pid, SIGTERM);
    // WNOWAIT waits for the exit but leaves the process as a zombie. When this returns, the exit
    // is visible to the next pass of the wait, and the code under test can still collect it.
    // Reaping it here would take that step away, and reaped() would then be true whatever the wait
    // did, since signal 0 still succeeds on a zombie.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }
  // True once the process is gone (reaped by the code under test).
  static bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  std::shared_ptr<ScriptedClipboard> host_;
  Storage* storage_ = nullptr;
  std::shared_ptr<StorageState> state_;
  std::shared_ptr<ScreenshotClipboardIntent> intent_;
  std::shared_ptr<ScreenshotCancelGen> cancel_;
  std::shared_ptr<ScreenshotPlatformState> platform_;
  std::shared_ptr<AppDiagnostics> app_;
  std::shared_ptr<diag::CaptureDiagnostics> capture_;
  StateRegistry states_;
  CommandRegistry commands_;
  // Members are destroyed in reverse order: the dispatcher goes first, then the runtime, then the
  // registries the dispatcher was given. Keep these two at the end.
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// ---------------------------------------------------------------------------------------------
// Writes

TEST_F(ClipboardCommandsTest, WriteTextPutsTheTextOnTheClipboardUnlessTheCaptureGuardRefuses) {
  struct Case {
    const char* name;
    std::string args;
    std::optional<std::string> intent;
    std::string expected;
    bool changes_clipboard;
  };
  const std::vector<Case> cases = {
      {"plain text, untrimmed", R"({"text":"  hello\n"})", std::nullopt, "true", true},
      {"empty text", R"({"text":""})", std::nullopt, "true", true},
      {"capture id, nothing stored", R"({"text":"x","captureId":"cap-1-2-3"})", std::nullopt, "false", false},
      {"capture id, another stored", R"({"text":"x","captureId":"cap-1-2-3"})", "cap-9-9-9", "false", false},
      {"capture id, the stored one", R"({"text":"guarded","captureId":"cap-1-2-3"})", "cap-1-2-3", "true", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The intent is shared with the registered state, so setting it here decides what the guard
    // finds. For captureId cap-1-2-3, both an empty intent and cap-9-9-9 give false and leave the
    // clipboard alone; the same key lets the write through.
    intent_->intent = c.intent;
    copy({{"public.utf8-plain-text", "before"}});
    const std::int64_t before = count();
    EXPECT_EQ(answer(call("write_clipboard_text", c.args)), c.expected);
    const std::int64_t after = count();
    if (c.changes_clipboard) {
      // The expected text is taken from the arguments themselves, so the two leading spaces and
      // the line break of the first case have to survive. The count must rise by exactly one:
      // clearing and filling the clipboard as two changes would fail.
      const std::string text = json::parse(c.args).value().get("text")->as_string();
      EXPECT_EQ(read_clipboard_text_task().value(), text);
      EXPECT_EQ(after, before + 1);
      EXPECT_TRUE(own_write(after)) << "a verified own write is skipped by collection";
    } else {
      EXPECT_EQ(after, before);
      EXPECT_EQ(read_clipboard_text_task().value(), "before");
    }
  }
  EXPECT_EQ(clipboard_write_events(), 0u) << "a refused write is no failure";
}

TEST_F(ClipboardCommandsTest, AFailedWriteIsAnsweredAndLoggedAsAClipboardWriteFailure) {
  // The failure stays armed for the rest of the test. The answer joins the command's own prefix
  // with the words for HeldByOther.
  host_->fail_writes(ClipboardError{ClipboardFailure::HeldByOther, ""});
  EXPECT_EQ(answer(call("write_clipboard_text", R"({"text":"x"})")),
            "error: Failed to set system clipboard text: The native clipboard is not accessible due to being held by "
            "another party.");
  EXPECT_EQ(clipboard_write_events(), 1u);

  // Argument errors come from the dispatcher, before anything is written or logged.
  const std::string missing = answer(call("write_clipboard_text", R"({})"));
  EXPECT_NE(missing.find("invalid args `text` for command `write_clipboard_text`"), std::string::npos) << missing;
  EXPECT_EQ(clipboard_write_events(), 1u);
}

TEST_F(ClipboardCommandsTest, CopyImageReadsOnlyAllowedFilesAndDecodesThemByContent) {
  const image::Image picture = pattern(5, 3, 1);
  const std::string png = png_of(picture);
  const fs::path in_data = data_dir() / "pictures" / "a.png";
  fs::create_directories(in_data.parent_path());
  testing::write_file(in_data, png);
  // JPEG bytes under a PNG name: recognised from the content.
  const fx::Bytes jpeg = fx::make_jpeg(4, 4, 3, fx::Bytes(48, 200));
  const fs::path disguised = data_dir() / "pictures" / "x.png";
  testing::write_file(disguised, std::string(jpeg.begin(), jpeg.end()));
  const fs::path text_file = data_dir() / "pictures" / "notes.png";
  testing::write_file(text_file, "not an image at all");
  // Wider than the clipboard image limit of 16,384 pixels.
  const fs::path too_wide = data_dir() / "pictures" / "wide.png";
  // One pixel over the limit in width and one pixel high: the picture has just 65,540 bytes of
  // RGBA data, so it is the width that gets it refused and not its amount of data.
  testing::write_file(too_wide, png_of(pattern(16'385, 1, 0)));
  const fs::path outside = scratch() / "elsewhere" / "b.png";
  fs::create_directories(outside.parent_path());
  // The bytes are the same as in the allowed file, so the location alone accounts for the refusal.
  testing::write_file(outside, png);
  const fs::path missing = data_dir() / "pictures" / "missing.png";
  const fs::path folder = data_dir() / "pictures";

  struct Case {
    const char* name;
    fs::path path;
    std::string expected;  // "true" or the error text
  };
  const std::vector<Case> cases = {
      {"PNG in the data folder", in_data, "true"},
      {"JPEG named .png", disguised, "true"},
      {"missing file", missing, "error: Failed to read image '" + missing.string() + "': " + os_error_text(ENOENT)},
      {"a folder", folder, "error: Failed to read image '" + folder.string() + "': " + os_error_text(EISDIR)},
      {"outside the allowed folders", outside,
       "error: Failed to read image '" + outside.string() + "': path is outside the allowed folders"},
      {"not an image", text_file, "error: Failed to decode image '" + text_file.string() + "': "},
      {"beyond the decoder limits", too_wide, "error: Failed to decode image '" + too_wide.string() + "': "},
  };
  // Grows with each refused case, because the logged events add up over the whole loop. A success
  // that logged an event would make the next failing case's comparison fail.
  std::size_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copy({{"public.utf8-plain-text", "before"}});
    const std::int64_t before = count();
    const std::string got = answer(call("copy_image_to_clipboard", json::to_compact(json::Value(json::Object{
                                                                       {"path", json::Value(c.path.string())}}))));
    if (c.expected == "true") {
      EXPECT_EQ(got, "true");
      const auto offered = host_->content().entries;
      ASSERT_FALSE(offered.empty());
      EXPECT_EQ(offered.front().first, "public.png");
      std::string file_bytes = testing::read_file(c.path);
      // The clipboard is offered PNG even for the JPEG file, so the two are compared as pixels.
      // Both sides start from the same JPEG bytes and PNG is lossless, so the comparison can be
      // exact.
      EXPECT_EQ(pixels_of(offered.front().second), pixels_of(file_bytes));
      EXPECT_TRUE(own_write(count()));
    } else {
      ++failures;
      // Compares the beginning only: for files that do not decode, the decoder's own words follow
      // the prefix given in the table.
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
      EXPECT_EQ(count(), before) << "a failed copy leaves the clipboard alone";
      EXPECT_EQ(clipboard_write_events(), failures);
    }
  }

  // A file the user picked in this run may be copied from anywhere.
  ASSERT_TRUE(PathGrants::instance().add(outside));
  EXPECT_EQ(answer(call("copy_image_to_clipboard",
                        json::to_compact(json::Value(json::Object{{"path", json::Value(outside.string())}})))),
            "true");
}

// A path that is not absolute is refused unread, also when the working folder is the data folder
// and the file there would be allowed; the clipboard keeps what it held.
TEST_F(ClipboardCommandsTest, CopyImageRefusesAPathThatIsNotAbsolute) {
  const fs::path file = data_dir() / "pictures" / "a.png";
  fs::create_directories(file.parent_path());
  testing::write_file(file, png_of(pattern(5, 3, 1)));
  const auto args = [](const std::string& path) {
    return json::to_compact(json::Value(json::Object{{"path", json::Value(path)}}));
  };
  testing::WorkingFolder here(data_dir());
  copy({{"public.utf8-plain-text", "before"}});
  const std::int64_t before = count();
  std::size_t failures = 0;
  // The loop variable is a std::string built from each literal, which makes joining it to the
  // message possible. For the empty path the message ends right after the colon and the space.
  for (const std::string path : {"pictures/a.png", "./pictures/a.png", ""}) {
    EXPECT_EQ(answer(call("copy_image_to_clipboard", args(path))), "error: 路径必须是绝对路径: " + path);
    EXPECT_EQ(count(), before) << path;
    EXPECT_EQ(clipboard_write_events(), ++failures) << path;
  }
  // The same file under its full path is accepted, so the refusals above come from the form of the
  // path and not from the file.
  EXPECT_EQ(answer(call("copy_image_to_clipboard", args(file.string()))), "true");
}

TEST_F(ClipboardCommandsTest, CopyImageByAssetKeyReadsTheVerifiedFileInsteadOfThePath) {
  const fs::path file = data_dir() / "assets" / "ocr" / "2026" / "01" / "a.png";
  fs::create_directories(file.parent_path());
  const std::string png = png_of(pattern(3, 2, 9));
  testing::write_file(file, png);
  // The file has to be complete before it is registered, because later reads by key are checked
  // against what was recorded here.
  const std::int64_t key = register_asset_file(*storage_, file, "ocr_image").value();
  // The path sent along does not exist, so an answer of true means the file was found through the
  // key.
  const auto args = [](std::int64_t pk, const std::string& extra = "") {
    return R"({"path":"/nowhere/never.png","assetFilePk":)" + std::to_string(pk) + extra + "}";
  };

  EXPECT_EQ(answer(call("copy_image_to_clipboard", args(key))), "true");
  EXPECT_EQ(pixels_of(host_->content().entries.front().second), pixels_of(png));
  // This unknown key is the first logged failure. The captureId on the next line finds no stored
  // intent, which gives false and logs nothing, so the changed file further down brings the total
  // to two.
  EXPECT_EQ(answer(call("copy_image_to_clipboard", args(key + 100))), "error: Image asset not found");
  EXPECT_EQ(answer(call("copy_image_to_clipboard", args(key, R"(,"captureId":"cap-1-1-1")"))), "false");

  // The file changed on disk: the store refuses it and the clipboard stays as it was.
  copy({{"public.utf8-plain-text", "before"}});
  const std::int64_t before = count();
  // Another picture with bytes after its end replaces the registered content under the same name.
  // The key and the path are still right, and the content alone makes the store refuse.
  testing::write_file(file, png_of(pattern(3, 2, 10)) + "trailing");
  const std::string changed = answer(call("copy_image_to_clipboard", args(key)));
  EXPECT_NE(changed.find("资源 occurrence"), std::string::npos) << changed;
  EXPECT_EQ(count(), before);
  EXPECT_EQ(clipboard_write_events(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Reads

TEST_F(ClipboardCommandsTest, ReadTextAnswersTheTextOrTheClipboardLibrarysWords) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string expected;
  };
  const std::string empty_text =
      "error: The clipboard contents were not available in the requested format or the clipboard is empty.";
  const std::vector<Case> cases = {
      {"UTF-8 text, unchanged", [&] { copy({{"public.utf8-plain-text", " tabs\tand\nlines "}}); },
       quoted(" tabs\tand\nlines ")},
      {"empty clipboard", [&] { host_->clear(); }, empty_text},
      {"an image alone", [&] { copy({{"public.png", png_of(pattern(2, 2, 0))}}); }, empty_text},
      {"held by another party",
       [&] {
         copy({{"public.utf8-plain-text", "x"}});
         host_->fail_reads(ClipboardError{ClipboardFailure::HeldByOther, ""});
       },
       "error: The native clipboard is not accessible due to being held by another party."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the failure a former case may have armed. It has to run before setup, since the last
    // case arms its own.
    host_->fail_reads(std::nullopt);
    c.setup();
    EXPECT_EQ(answer(call("read_clipboard_text", "{}")), c.expected);
  }
}

TEST_F(ClipboardCommandsTest, ReadImageAnswersBase64PngOrNull) {
  const image::Image picture = pattern(4, 3, 5);
  copy({{"public.png", png_of(picture)}});
  auto r = call("read_clipboard_image", "{}");
  ASSERT_TRUE(r) << r.error().text();
  auto bytes = base64::decode(r->as_string());
  ASSERT_TRUE(bytes.ok());
  // PNG keeps pixels exactly, so the result is compared with the picture the test made and not
  // with a second decoding.
  EXPECT_EQ(pixels_of(as_string(*bytes)), picture.data);

  host_->clear();
  EXPECT_EQ(answer(call("read_clipboard_image", "{}")), "null");
  copy({{"public.png", "not a png"}});
  // Data that is offered as PNG but does not decode is an error, while a clipboard with no image
  // is null. Only the start is checked because the rest is the decoder's text.
  const std::string broken = answer(call("read_clipboard_image", "{}"));
  EXPECT_EQ(broken.rfind("error: ", 0), 0u) << broken;
}

TEST_F(ClipboardCommandsTest, ReadFilesAnswersThePathsWithTheCountTheyWereReadAt) {
  copy({}, {"/home/u/a.txt", "/home/u/b c.pdf"});
  // Read before the command so that it is the count the paths must be reported with. The revision
  // is that number as a JSON string, not as a number.
  const std::int64_t now = count();
  EXPECT_EQ(answer(call("read_clipboard_files", "{}")),
            R"({"paths":["/home/u/a.txt","/home/u/b c.pdf"],"revision":")" + std::to_string(now) + R"("})");
  copy({{"public.utf8-plain-text", "no files"}});
  EXPECT_EQ(answer(call("read_clipboard_files", "{}")),
            R"({"paths":[],"revision":")" + std::to_string(count()) + R"("})");

  // Another application copies between every pair of count reads: three attempts, then the error.
  host_->count_reads = 0;
  // Both counters are zeroed because the commands above and the test's own count() calls have
  // already raised them.
  host_->file_reads = 0;
  host_->churn = true;
  // Each attempt reads the count, the files and the count again. The first sees 1001 and then
  // 1002, the third 1005 and then 1006, so no pair matches. That makes six count reads and three
  // file reads.
  EXPECT_EQ(answer(call("read_clipboard_files", "{}")), "error: Clipboard changed while reading files");
  EXPECT_EQ(host_->count_reads.load(), 6);
  EXPECT_EQ(host_->file_reads.load(), 3);
  host_->churn = false;

  // Churn is off by now, so this error comes from the failing read itself and not from a count
  // that keeps moving.
  host_->fail_reads(ClipboardError{ClipboardFailure::Other, "gone"});
  EXPECT_EQ(answer(call("read_clipboard_files", "{}")),
            "error: Failed to access system clipboard: Unknown error while interacting with the clipboard: gone");
}

TEST_F(ClipboardCommandsTest, BinaryImageReadLogsItsCaptureAndRemembersTheCountOnlyForThePendingCapture) {
  const std::string png = png_of(pattern(6, 2, 3));
  const std::string pending = known_capture();
  const std::string other = known_capture();
  set_pending_capture(pending);

  struct Case {
    const char* name;
    std::optional<std::string> capture;
    bool image;
    bool changes_during_read;
    std::string expected;  // "bytes" or the answer
    bool remembered;       // the pending capture's count is remembered
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"no capture id", std::nullopt, true, false, "bytes", false, {}},
      {"another capture", other, true, false, "bytes", false,
       {other + " clipboard_read_started started", other + " clipboard_read_succeeded success"}},
      {"the pending capture, clipboard moved", pending, true, true, "bytes", false,
       {pending + " clipboard_read_started started", pending + " clipboard_read_succeeded success"}},
      {"the pending capture", pending, true, false, "bytes", true,
       {pending + " clipboard_read_started started", pending + " clipboard_read_succeeded success"}},
      {"no image", pending, false, false, "error: clipboard contains no image", false,
       {pending + " clipboard_read_started started",
        pending + " clipboard_read_finished no_image clipboard_image_missing"}},
  };
  std::size_t logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto& b = capture_bookkeeping();
      std::lock_guard lock(b.binding_mutex);
      // Each case starts with an empty table. Otherwise the count remembered by the fourth case
      // would still be there in the fifth, which expects none for the same capture.
      b.change_counts.clear();
    }
    if (c.image) copy({{"public.png", png}});
    else copy({{"public.utf8-plain-text", "text"}});
    const std::int64_t at = count();
    // Armed after the count has been taken: when the copy happens during the read, the image
    // belongs to a count that is no longer current. The bytes are still answered, but no count is
    // remembered for the capture.
    host_->copy_after_data_read = c.changes_during_read;
    std::string args = "{}";
    if (c.capture) args = R"({"captureId":")" + *c.capture + R"(","expectedSequence":7})";
    auto r = call("read_clipboard_image_binary", args);
    host_->copy_after_data_read = false;
    EXPECT_EQ(answer(r), c.expected);
    if (r && r->is_bytes()) EXPECT_EQ(pixels_of(as_string(r->bytes_value())), pixels_of(png));
    EXPECT_EQ(capture_change_count(pending), c.remembered ? std::optional<std::uint64_t>(at) : std::nullopt);
    EXPECT_FALSE(capture_change_count(other));
    // The expected totals run 0, 2, 4, 6, 8 over the five cases. The whole total is checked first,
    // which also catches a line logged by the case without a capture, and then the last lines are
    // compared with this case's own.
    logged += c.lines.size();
    auto lines = capture_lines(logged);
    ASSERT_EQ(lines.size(), logged);
    EXPECT_EQ(std::vector<std::string>(lines.end() - c.lines.size(), lines.end()), c.lines);
  }

  for (const char* bad : {R"({"expectedSequence":-1})", R"({"baselineSequence":"7"})"}) {
    SCOPED_TRACE(bad);
    const std::string got = answer(call("read_clipboard_image_binary", bad));
    EXPECT_NE(got.find("invalid args"), std::string::npos) << got;
  }
}

TEST_F(ClipboardCommandsTest, TheCaptureSequenceTableIsEmptiedAtItsBound) {
  const auto table_size = [] {
    auto& b = capture_bookkeeping();
    std::lock_guard lock(b.binding_mutex);
    return b.change_counts.size();
  };
  {
    auto& b = capture_bookkeeping();
    std::lock_guard lock(b.binding_mutex);
    b.change_counts.clear();
  }
  // Each key is made pending first, since a count is kept for the pending capture alone. The loop
  // leaves cap-0 to cap-62 in the table, one entry short of the bound, with cap-62 still pending.
  for (int i = 0; i < 63; ++i) {
    set_pending_capture("cap-" + std::to_string(i));
    remember_capture_clipboard_sequence("cap-" + std::to_string(i), i);
  }
  // The same key again replaces its value; a key that is not pending is ignored.
  remember_capture_clipboard_sequence("cap-62", 500);
  EXPECT_EQ(capture_change_count("cap-62"), 500u);
  // cap-62 is the pending one here, so cap-0 keeps the 0 it got in the loop and the table stays at
  // 63 entries.
  remember_capture_clipboard_sequence("cap-0", 501);
  EXPECT_EQ(capture_change_count("cap-0"), 0u);
  EXPECT_EQ(table_size(), 63u);
  set_pending_capture("cap-63");
  remember_capture_clipboard_sequence("cap-63", 63);
  // The 64th entry still fits beside the others; emptying starts with the one after it.
  EXPECT_EQ(table_size(), 64u);
  // The 65th capture: the table holds only the new entry.
  set_pending_capture("cap-64");
  // The table is full with 64 entries when this key arrives, so all of them go before it is
  // stored. Losing cap-0 is part of that.
  remember_capture_clipboard_sequence("cap-64", 64);
  EXPECT_EQ(table_size(), 1u);
  EXPECT_EQ(capture_change_count("cap-64"), 64u);
  EXPECT_FALSE(capture_change_count("cap-0"));
}

TEST_F(ClipboardCommandsTest, WithoutADisplayEveryCommandAnswersTheNoClipboardText) {
  // The variable belongs to the process, so its value is kept for the end of the test. The checks
  // in between are EXPECTs, which do not leave the function, so a failed one still gets to the
  // restoring line.
  std::optional<std::string> display;
  if (const char* d = std::getenv("DISPLAY")) display = d;
  ::unsetenv("DISPLAY");
  // Made after DISPLAY has been removed, so the system clipboard starts without a display to
  // connect to.
  install_clipboard_host(make_system_clipboard_host());
  const std::string bare = "error: The selected clipboard is not supported with the current system configuration.";
  const std::string full = "error: " + std::string(kNoClipboardText);
  // Reading text gives the bare library sentence, while the other three commands give the longer
  // kNoClipboardText. Of the four failures only the write is logged as a clipboard write event,
  // hence the count of one below.
  EXPECT_EQ(answer(call("read_clipboard_text", "{}")), bare);
  EXPECT_EQ(answer(call("write_clipboard_text", R"({"text":"x"})")), full);
  EXPECT_EQ(answer(call("read_clipboard_files", "{}")), full);
  EXPECT_EQ(answer(call("read_clipboard_image", "{}")), full);
  EXPECT_EQ(clipboard_write_events(), 1u);
  shutdown_main_thread_tasks();
  if (display) ::setenv("DISPLAY", display->c_str(), 1);
}

// ---------------------------------------------------------------------------------------------
// The screenshot wait

// Scripts the wait's passes: each pause moves the test clock by the pause and runs the action
// of the pass that just ended (counted from 1).
class PassScript {
 public:
  explicit PassScript(std::shared_ptr<TestClock> clock) : clock_(std::move(clock)) {}
  // Actions are to be added before install(), since the pause looks them up on the waiting
  // command's thread without a lock. A second action for the same pass replaces the first.
  void at(int pass, std::function<void()> action) { actions_[pass] = std::move(action); }
  void install() {
    // The hook keeps a pointer to this script, so the script must outlive it: callers clear the
    // pause before the script goes out of scope.
    set_screenshot_wait_pause([this](std::chrono::milliseconds d) {
      const int pass = ++passes_;
      // Time moves first and the action runs after it, so whatever the action changes is met by
      // the next pass at the new time. No real time passes, which lets a 60-second time-out be
      // tested at once.
      clock_->advance_monotonic(d);
      if (auto it = actions_.find(pass); it != actions_.end()) it->second();
    });
  }
  int passes() const { return passes_.load(); }

 private:
  std::shared_ptr<TestClock> clock_;
  std::map<int, std::function<void()>> actions_;
  std::atomic<int> passes_{0};
};

TEST_F(ClipboardCommandsTest, WaitAnswersChangedTimeoutOrCancelledAsTheClipboardAndTheToolDo) {
  const std::string old_png = png_of(pattern(3, 3, 1));
  const std::string new_png = png_of(pattern(3, 3, 2));
  const std::string old_fingerprint = clipboard_image_fingerprint(old_png);

  struct Case {
    const char* name;
    std::string clipboard_before;  // PNG bytes, or empty for a text
    bool tool;
    // Raw JSON members that are pasted behind the captureId and a comma. The text must therefore
    // not be empty and must not begin with a comma of its own.
    std::string extra_args;
    // (pass, action) pairs; the action gets the tool's pid.
    std::vector<std::pair<int, std::function<void(pid_t)>>> script;
    std::string expected;
    // Bounds on the number of pauses, so a case checks when the wait answered and not just what. A
    // time-out of 2,000 ms takes 50 passes, which works out at 40 ms of test time a pass.
    int min_passes;
    int max_passes;
    bool fail_baseline_read = false;
    bool delivering = false;  // the tool's output is on its way to the clipboard from the start
    // A picture the tool put on the clipboard after its launch and before the wait began.
    std::string picture_before_wait = {};
  };
  // The picture is copied into the action because the action runs long after this helper has
  // returned; everything else it refers to lives as long as the test.
  const auto put = [&](const std::string& png) { return [&, png](pid_t) { copy({{"public.png", png}}); }; };
  // The picture an ended tool wrote out reaches the clipboard, and its delivery ends.
  const auto delivered = [&](const std::string& png) {
    return [&, png](pid_t pid) {
      // The picture is on the clipboard before the delivery entry goes, so there is no moment at
      // which the delivery is over and its picture is still absent.
      copy({{"public.png", png}});
      std::lock_guard lock(platform_->mutex);
      platform_->deliveries.erase(pid);
    };
  };
  // The pass numbers can be traced between cases. Without a tool the wait gives up after 22 or 23
  // passes; a tool that ends at pass 4 without a picture moves that to 26 to 28. In the delivery
  // case the picture arrives at pass 40, well past that point, so the wait gets there only because
  // the entry in deliveries holds the cancel back.
  const std::vector<Case> cases = {
      {"time-out 0 stops the tool", old_png, true, R"("timeoutMs":0)", {}, "timeout", 0, 0},
      {"no tool: cancelled after the grace period", old_png, false, R"("timeoutMs":60000)", {}, "cancelled",
       22, 23},
      {"a new image while the tool runs: seen at the count check", old_png, true,
       R"("timeoutMs":60000,"baselineFingerprint":")" + old_fingerprint + "\"",
       {{3, put(new_png)}}, "changed", 12, 13},
      {"the same image again: the count moved", old_png, true,
       R"("timeoutMs":60000,"baselineFingerprint":")" + old_fingerprint + "\"",
       {{3, put(old_png)}}, "changed", 12, 13},
      {"a copied text is no screenshot", old_png, true, R"("timeoutMs":2000)",
       {{3, [&](pid_t) { copy({{"public.utf8-plain-text", "typed"}}); }}}, "timeout", 50, 50},
      {"the tool exits after putting a new image", old_png, true, R"("timeoutMs":60000)",
       {{2, [&](pid_t) { host_->set_content({{{"public.png", new_png}}, {}, 1}); }},
        {4, [](pid_t pid) { end_tool(pid); }}},
       "changed", 4, 12},
      {"the tool exits without an image", "", true, R"("timeoutMs":60000,"baselineReliable":true)",
       {{4, [](pid_t pid) { end_tool(pid); }}}, "cancelled", 26, 28},
      {"reliable baseline without fingerprint: any image after the tool", old_png, true,
       R"("timeoutMs":60000,"baselineReliable":true)", {{4, [](pid_t pid) { end_tool(pid); }}}, "changed", 4, 5},
      {"the baseline read failed: never changed", old_png, false, R"("timeoutMs":60000)",
       {{1, [&](pid_t) { host_->fail_reads(std::nullopt); }}, {3, put(new_png)}}, "cancelled", 22, 23, true},
      {"an ended tool's picture arrives after the grace period: no cancel meanwhile", "", true,
       R"("timeoutMs":60000,"baselineReliable":true)",
       {{4, [](pid_t pid) { end_tool(pid); }}, {40, delivered(new_png)}}, "changed", 40, 42, false, true},
      {"the picture arrived before the wait began: counted from the launch", old_png, true,
       R"("timeoutMs":60000)", {{1, [](pid_t pid) { end_tool(pid); }}}, "changed", 12, 13, false, false, new_png},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.clipboard_before.empty()) copy({{"public.utf8-plain-text", "before"}});
    else copy({{"public.png", c.clipboard_before}});
    // Armed after the clipboard has been filled and before the command runs, so the wait's
    // baseline read fails. That case's script lifts the failure at pass 1, so later reads work,
    // and yet the new image at pass 3 must not count as a change.
    host_->fail_reads(c.fail_baseline_read ? std::optional(ClipboardError{ClipboardFailure::Other, "x"})
                                           : std::nullopt);
    const std::string key = known_capture();
    const pid_t pid = c.tool ? start_tool(key) : -1;
    {
      std::lock_guard lock(platform_->mutex);
      // A launch count left by an earlier case would give this wait a starting point that is not
      // its own.
      platform_->launch_count.reset();
    }
    if (!c.picture_before_wait.empty()) {
      // Taken before the picture is copied, so the picture lies one change after the launch.
      // Measured from its own start the wait would see no change at all; measured from this count
      // it does.
      const std::int64_t at_launch = count();
      {
        std::lock_guard lock(platform_->mutex);
        platform_->launch_count.emplace(key, at_launch);
      }
      copy({{"public.png", c.picture_before_wait}});
    }
    if (c.delivering) {
      std::lock_guard lock(platform_->mutex);
      platform_->deliveries[pid] = key;
    }
    PassScript script(clock_);
    // Copied by an init-capture: clang 14 cannot capture a structured binding by name.
    for (const auto& [pass, action] : c.script) script.at(pass, [action = action, pid] { action(pid); });
    script.install();
    EXPECT_EQ(answer(call("wait_for_clipboard_change", R"({"captureId":")" + key + "\"," + c.extra_args + "}")),
              quoted(c.expected));
    // Cleared here because script is destroyed at the end of this round while the hook still
    // points to it.
    set_screenshot_wait_pause({});
    EXPECT_GE(script.passes(), c.min_passes);
    EXPECT_LE(script.passes(), c.max_passes);
    EXPECT_FALSE(tool_registered()) << "the tool under the wait's key is stopped or seen gone";
    // Gone means collected as well: a tool that was killed but not waited for would remain as a
    // zombie and fail this check.
    if (pid > 0) EXPECT_TRUE(reaped(pid));
    host_->fail_reads(std::nullopt);
  }
}

TEST_F(ClipboardCommandsTest, CancelEndsTheRunningWaitStopsAnyToolAndIsLogged) {
  copy({{"public.utf8-plain-text", "before"}});
  const std::string key = known_capture();
  const pid_t pid = start_tool(key);
  // Real pauses: the wait runs until the cancel arrives.
  set_screenshot_wait_pause([this](std::chrono::milliseconds) {
    // Each pass takes about a real millisecond and moves the test clock by one, so the time-out of
    // 600,000 ms is some ten minutes away and the cancel comes long before it.
    std::this_thread::sleep_for(1ms);
    clock_->advance_monotonic(1ms);
  });

  testing::PendingCall wait(*dispatcher_, "wait_for_clipboard_change",
                           json::parse(R"({"captureId":")" + key + R"(","timeoutMs":600000})").value());
  // The wait itself raises the counter from 0 to 1 when it starts. Holding the cancel back until
  // then makes sure it meets a running wait and not one that has yet to begin.
  ASSERT_TRUE(eventually([&] { return cancel_->generation.load() == 1; }));

  EXPECT_EQ(answer(call("cancel_screenshot_wait", R"({"captureId":")" + key + "\"}")), "null");
  EXPECT_EQ(answer(wait.wait()), quoted("cancelled"));
  EXPECT_EQ(cancel_->generation.load(), 2u);
  EXPECT_FALSE(tool_registered());
  EXPECT_TRUE(reaped(pid));
  // The cancel's event and the wait's completion are written by two threads, in either order.
  auto lines = capture_lines(3);
  // Sorting removes the dependence on thread order: cancel_requested, clipboard_wait_completed and
  // wait_requested is their alphabetical order behind the common key.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{key + " cancel_requested success",
                                             key + " clipboard_wait_completed cancelled",
                                             key + " wait_requested requested"}));

  // Without a running wait the counter still moves and a tool of any capture is stopped.
  const pid_t other = start_tool(known_capture());
  // No captureId is sent, so the tool is stopped although the call does not name the capture it is
  // registered under.
  EXPECT_EQ(answer(call("cancel_screenshot_wait", "{}")), "null");
  EXPECT_EQ(cancel_->generation.load(), 3u);
  EXPECT_FALSE(tool_registered());
  EXPECT_TRUE(reaped(other));
}

TEST_F(ClipboardCommandsTest, WaitArgumentsAreCheckedBeforeAnythingHappens) {
  // The third value is 2 to the power of 32, one more than an unsigned 32-bit number can hold.
  for (const char* bad : {R"({})", R"({"timeoutMs":-1})", R"({"timeoutMs":4294967296})",
                          R"({"timeoutMs":5,"baselineReliable":"yes"})"}) {
    SCOPED_TRACE(bad);
    const std::string got = answer(call("wait_for_clipboard_change", bad));
    EXPECT_NE(got.find("invalid args"), std::string::npos) << got;
  }
  // A wait that starts raises this counter, so 0 means none of the calls got that far.
  EXPECT_EQ(cancel_->generation.load(), 0u);
}

TEST_F(ClipboardCommandsTest, SequenceNumberIsAlwaysNullAndLoggedOnlyForACapture) {
  copy({{"public.png", png_of(pattern(2, 2, 0))}});
  EXPECT_EQ(answer(call("get_clipboard_sequence_number", "{}")), "null");
  const std::string key = known_capture();
  EXPECT_EQ(answer(call("get_clipboard_sequence_number", R"({"captureId":")" + key + "\"}")), "null");
  // The whole list is compared, so the earlier call without a captureId must not have left a line
  // in front of this one. The logged outcome is no_image although the clipboard holds a picture.
  EXPECT_EQ(capture_lines(1), std::vector<std::string>{key + " clipboard_sequence_checked no_image"});
}

}  // namespace
}  // namespace tova
