// The three OCR image save commands through the dispatcher (raw bodies, headers, the blocking pool,
// both diagnostics logs), and end to end through `tovaline invoke` with a scratch HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "app_diagnostics/app_diagnostics.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/runtime.h"
#include "image_assets/commands.h"
#include "image_assets/ocr_save_commands.h"
#include "image_assets/ocr_store.h"
#include "ocr_fixture.h"
#include "support/dispatch.h"
#include "settings/settings.h"
#include "storage/db.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ocr_test;

// One asset_save_* record of the capture log, with stage and error kind turned into words so that
// tests can compare them with literals. An optional stays empty when the record lacks that field.
struct CaptureLine {
  std::string capture_id;
  std::string stage;
  std::optional<std::string> error_kind;
  std::optional<std::uint64_t> elapsed_ms, byte_length;
  std::optional<std::int64_t> asset_file_pk;
};

// Runs the commands in process, with the real dispatcher, both diagnostics objects and the store
// from the base fixture. Tests then compare three traces of a call: its result, the count of
// file_write events and the lines in the capture log.
class OcrSaveCommandsTest : public OcrStoreFixture {
 protected:
  void SetUp() override {
    // Has to run first: the log folder lies in the scratch directory, and state_ is only filled
    // once the base has opened the store.
    OcrStoreFixture::SetUp();
    app_ = AppDiagnostics::create(true, 14);
    start_app_diagnostics(app_, logs());
    states_.manage<AppDiagnostics>(app_);
    capture_ = diag::CaptureDiagnostics::create(true, 14);
    states_.manage<diag::CaptureDiagnostics>(capture_);
    diag::start_capture_log_writer(*capture_, logs());
    states_.manage<StorageState>(state_);
    register_ocr_image_commands(commands_);
    runtime_ = std::make_unique<Runtime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
  }
  void TearDown() override {
    // The hook outlives a test, and TaskFailures leaves a throwing one installed, so it is removed
    // here for whichever test comes next.
    set_ocr_store_after_write_hook(nullptr);
    // Work is stopped before the log writers, so that no save is still running when the writers it
    // reports to go away. The base fixture, which gives up the store and restores the environment,
    // comes last.
    runtime_->shutdown();
    diag::stop_capture_log_writer(*capture_);
    EXPECT_TRUE(shutdown_app_diagnostics_writer(*app_));
    publish_app_diagnostic_sink(nullptr);
    OcrStoreFixture::TearDown();
  }

  fs::path logs() const { return scratch() / "logs"; }

  CommandResult call(const std::string& name, CallBody body, Headers headers = {}) {
    // Each call's failure event must be counted, not suppressed as a repeat of the last one.
    app_->clear_repeat_suppression();
    // Waiting for the result makes the calls of a test strictly sequential, which is why event
    // counts and log lines can be checked in call order.
    return testing::call_and_wait(*dispatcher_, name, std::move(body), std::move(headers));
  }
  CommandResult save_binary(const Bytes& body, Headers headers) {
    return call("save_ocr_image_binary", body, std::move(headers));
  }
  // Decodes a result that is expected to be a success. On an error it fails the test and returns
  // an empty SavedOcrImage, so the caller's later comparisons still run.
  SavedOcrImage saved(const CommandResult& r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    if (!r.ok()) return {};
    auto decoded = json::decode<SavedOcrImage>(r.value());
    EXPECT_TRUE(decoded.ok()) << json::to_compact(r.value());
    return decoded.ok() ? std::move(decoded).value() : SavedOcrImage{};
  }
  // An unexpected success turns into "<ok>", which shows up as a plain mismatch and avoids asking
  // a successful result for its error.
  static std::string error_of(const CommandResult& r) { return r.ok() ? "<ok>" : r.error().text(); }

  // Stored file_write events so far.
  std::size_t file_write_events() {
    auto read = fetch_app_diagnostic_events(*app_);
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error());
    if (!read.ok()) return 0;
    std::size_t n = 0;
    // The comparison adds 0 or 1. The count runs from the start of the test and is not reset
    // between calls, so tests compare running totals.
    for (const auto& e : read->events) n += e.operation == AppDiagnosticOperation::FileWrite;
    return n;
  }

  // The asset_save_* lines of the capture log, once `expected` of them have been written.
  std::vector<CaptureLine> asset_lines(std::size_t expected) {
    std::vector<CaptureLine> out;
    // The log has its own writer, so lines may reach the file after the command has answered. Up
    // to 1000 rounds with 5 ms pauses allow about five seconds; after that whatever was found is
    // returned and the caller's size check reports the shortage. With `expected` at 0 the first
    // read ends the loop.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      // Every round reads the file again from its start, so lines kept from the round before would
      // be counted twice.
      out.clear();
      std::ifstream in(logs() / capture_->active_file_name());
      std::string line;
      while (std::getline(in, line)) {
        auto record = diag::read_capture_log_record(line);
        // Text that does not read as a record is passed over.
        if (!record) continue;
        const std::string stage(diag::to_word(record->details.stage));
        // rfind with position 0 can only match at the start, so this is a prefix test. It drops
        // the other stages in the same log.
        if (stage.rfind("asset_save_", 0) != 0) continue;
        CaptureLine l{record->capture_id, stage, std::nullopt, record->details.elapsed_ms,
                      record->details.byte_length, record->details.asset_file_pk};
        if (record->details.error_kind) l.error_kind = std::string(diag::to_word(*record->details.error_kind));
        out.push_back(std::move(l));
      }
      if (out.size() >= expected) break;
      std::this_thread::sleep_for(5ms);
    }
    return out;
  }
  // Opens a real session, so that its id is one the capture diagnostics know about. What the
  // session itself logs does not disturb the counts, as asset_lines keeps only the asset_save_*
  // stages.
  std::string known_session() {
    return diag::begin_capture_session(*capture_, diag::CaptureMode::Region, std::nullopt, std::nullopt, false,
                                       std::nullopt)
        .capture_id;
  }

  std::shared_ptr<AppDiagnostics> app_;
  std::shared_ptr<diag::CaptureDiagnostics> capture_;
  StateRegistry states_;
  CommandRegistry commands_;
  std::unique_ptr<Runtime> runtime_;
  // Declared last and therefore destroyed first, before the runtime and the registries it was
  // built on.
  std::unique_ptr<Dispatcher> dispatcher_;
};

// A save that works and one that fails under the same session must leave two pairs of lines, in
// call order: started and succeeded, then started and failed.
TEST_F(OcrSaveCommandsTest, ScreenshotEventsForAKnownSession) {
  const std::string id = known_session();
  const Bytes png = png_of(rgb_image(20, 10));
  const SavedOcrImage ok = saved(save_binary(png, {{"x-capture-id", id}, {"x-ocr-filename", "shot.png"}}));
  EXPECT_EQ(fs::path(ok.path).filename(), "shot.png");
  EXPECT_EQ(read_file_bytes(ok.path), png);
  // Successful saves leave no file_write event; only failures are counted.
  EXPECT_EQ(file_write_events(), 0u);

  EXPECT_EQ(error_of(save_binary({}, {{"x-capture-id", id}, {"x-ocr-filename", "shot.png"}})), "OCR image is empty");
  EXPECT_EQ(file_write_events(), 1u);

  const auto lines = asset_lines(4);
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_EQ(l.capture_id, id);
  EXPECT_EQ(lines[0].stage, "asset_save_started");
  EXPECT_EQ(lines[0].byte_length, png.size());
  EXPECT_EQ(lines[1].stage, "asset_save_succeeded");
  EXPECT_EQ(lines[1].asset_file_pk, ok.asset_file_pk);
  EXPECT_TRUE(lines[1].elapsed_ms.has_value());
  EXPECT_EQ(lines[2].stage, "asset_save_started");
  // The empty body still gets a start line, with length 0, so the start is logged before the body
  // is checked for content.
  EXPECT_EQ(lines[2].byte_length, 0u);
  EXPECT_EQ(lines[3].stage, "asset_save_failed");
  EXPECT_EQ(lines[3].error_kind, "image_input_empty");
  EXPECT_TRUE(lines[3].elapsed_ms.has_value());
}

// Both failures happen before the save proper begins. Each leaves one failed line with no start
// line before it and no elapsed time, since nothing was being timed yet.
TEST_F(OcrSaveCommandsTest, MissingFilenameRecordsOneFailureAndNoStart) {
  const std::string id = known_session();
  EXPECT_EQ(error_of(save_binary(png_of(rgb_image(4, 4)), {{"x-capture-id", id}})), "missing x-ocr-filename header");
  EXPECT_EQ(file_write_events(), 1u);
  // A body that is no byte array fails the same way.
  EXPECT_EQ(error_of(call("save_ocr_image_binary", json::Value(json::Object{}),
                          {{"x-capture-id", id}, {"x-ocr-filename", "a.png"}})),
            "expected a raw binary IPC body");
  EXPECT_EQ(file_write_events(), 2u);
  const auto lines = asset_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.stage, "asset_save_failed");
    // The general error kind, which has the same word as the stage; compare image_input_empty for
    // a failure found while saving.
    EXPECT_EQ(l.error_kind, "asset_save_failed");
    EXPECT_EQ(l.elapsed_ms, std::nullopt);
  }
  EXPECT_TRUE(ocr_files().empty());
}

TEST_F(OcrSaveCommandsTest, BadCaptureIdIsRefusedBeforeTheBody) {
  // The body is not even a byte array: the header check comes first.
  for (const std::string& bad : {std::string("cap\x7f"), std::string("caf\xc3\xa9")}) {
    EXPECT_EQ(error_of(call("save_ocr_image_binary", json::Value(json::Object{}),
                            {{"x-capture-id", bad}, {"x-ocr-filename", "a.png"}})),
              "invalid x-capture-id header: failed to convert header to a str");
  }
  // Each refusal counts as a file_write event, yet the capture log stays silent because there is
  // no usable id to log it under.
  EXPECT_EQ(file_write_events(), 2u);
  EXPECT_TRUE(asset_lines(0).empty());
  // Header names are matched without regard to case; a tab is allowed in a value.
  EXPECT_TRUE(save_binary(png_of(rgb_image(3, 3)), {{"X-Capture-Id", "a\tb"}, {"X-OCR-Filename", "t.png"}}).ok());
}

// The settings decide whether a screenshot save looks for duplicates, so a settings file that
// cannot be parsed makes the save fail instead of falling back to defaults.
TEST_F(OcrSaveCommandsTest, UnreadableSettingsFailTheScreenshotSave) {
  const std::string id = known_session();
  const fs::path settings = scratch() / "home" / ".pelkaro" / "settings.json";
  fs::create_directories(settings.parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // cache is cleared and the settings are read again.
  std::ofstream(settings) << "{ not json";
  clear_settings_file_cache();
  // The expected text is taken from the settings reader itself, so the test does not depend on the
  // wording of the parse error.
  auto expected = current_settings();
  ASSERT_FALSE(expected.ok());
  EXPECT_EQ(error_of(save_binary(png_of(rgb_image(4, 4)), {{"x-capture-id", id}, {"x-ocr-filename", "a.png"}})),
            expected.error());
  EXPECT_EQ(file_write_events(), 1u);
  // Known session or not, no asset_save line is expected: the settings error comes before the
  // start is logged.
  EXPECT_TRUE(asset_lines(0).empty());
  EXPECT_TRUE(ocr_files().empty());
}

// The pinned setting counts only for saves that carry a capture id. The same PNG is saved five
// times, and the path that comes back shows whether the existing file was found.
TEST_F(OcrSaveCommandsTest, ScreenshotDedupFollowsTheSettingOnlyWithACaptureId) {
  const std::string id = known_session();
  const Bytes png = png_of(rgb_image(16, 16));
  const Headers with_id = {{"x-capture-id", id}, {"x-ocr-filename", "shot.png"}};

  pin_dedup(/*screenshot_dedup_enabled=*/false, "sha256");
  const SavedOcrImage first = saved(save_binary(png, with_id));
  add_ocr_record(first.asset_file_pk);
  // Same bytes, but with the lookup switched off they are stored again, and the taken name
  // shot.png gives way to shot_1.png.
  const SavedOcrImage second = saved(save_binary(png, with_id));
  EXPECT_EQ(fs::path(second.path).filename(), "shot_1.png");

  // Without a capture id, or with a blank one, duplicates are always looked for.
  const std::size_t lines_before = asset_lines(4).size();
  // The setting is still pinned to false here, so finding the first file shows that it was not
  // consulted.
  EXPECT_EQ(saved(save_binary(png, {{"x-ocr-filename", "shot.png"}})).path, first.path);
  EXPECT_EQ(asset_lines(lines_before).size(), lines_before) << "no capture id, no capture event";
  // An id of spaces and tabs only is treated like a missing one.
  EXPECT_EQ(saved(save_binary(png, {{"x-capture-id", " \t "}, {"x-ocr-filename", "shot.png"}})).path, first.path);

  pin_dedup(/*screenshot_dedup_enabled=*/true, "sha256");
  const SavedOcrImage found = saved(save_binary(png, with_id));
  EXPECT_EQ(found.path, first.path);
  EXPECT_EQ(found.asset_file_pk, first.asset_file_pk);
  // Five saves, two files: shot.png and the shot_1.png made while the lookup was off.
  EXPECT_EQ(ocr_files().size(), 2u);
}

// Goes through the refusals of the import command, each with its code, and ends with an import
// that is accepted. All bodies in the table come with a valid file name, so the code returned is
// due to the body alone.
TEST_F(OcrSaveCommandsTest, ImportChecks) {
  const Headers name = {{"x-ocr-filename", "import.png"}};
  // These two sit on either side of the size limit. A body of exactly the limit passes the size
  // check and is refused for its content; one byte more is refused for its size.
  Bytes at_limit(kImportMaxPngBytes, 0), over_limit(kImportMaxPngBytes + 1, 0);
  // One grey byte per pixel, so 40000 x 10 needs 400,000 bytes. The area is small, which means the
  // refusal comes from the length of one side.
  image::Image wide;
  wide.width = 40'000;
  wide.height = 10;
  wide.color = image::ColorType::L8;
  wide.data.assign(400'000, 128);
  // The JPEG case holds 16 x 16 pixels of data but declares 20000 x 20000, or 400 million pixels.
  // It must be refused on the declared size, not on what the data would decode to.
  struct Case {
    const char* what;
    Bytes body;
    const char* code;
  } cases[] = {
      {"empty", {}, "IMAGE_IMPORT_EMPTY"},
      {"one byte over the size limit", std::move(over_limit), "IMAGE_IMPORT_TOO_LARGE"},
      {"at the size limit, no signature", std::move(at_limit), "IMAGE_IMPORT_INVALID"},
      {"five letters", {'a', 'b', 'c', 'd', 'e'}, "IMAGE_IMPORT_INVALID"},
      {"GIF", tiny_gif(), "IMAGE_IMPORT_UNSUPPORTED"},
      {"QOI", qoi_bytes(), "IMAGE_IMPORT_UNSUPPORTED"},
      {"PNG 40000x10", png_of(wide), "IMAGE_IMPORT_PIXEL_LIMIT"},
      {"JPEG 20000x20000", with_jpeg_dimensions(jpeg_of(rgb_image(16, 16)), 20'000, 20'000),
       "IMAGE_IMPORT_PIXEL_LIMIT"},
      {"truncated JPEG", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00}, "IMAGE_IMPORT_INVALID"},
  };
  std::size_t events = 0;
  for (auto& c : cases) {
    // The body is moved out of the table, as two of them are as large as the limit; a case can be
    // run only once.
    EXPECT_EQ(error_of(call("save_imported_ocr_image_binary", std::move(c.body), name)), c.code) << c.what;
    // Each of the nine refusals must add exactly one event, no more and no less.
    EXPECT_EQ(file_write_events(), ++events) << c.what;
  }
  // Body and header failures are answered at once, with no event.
  EXPECT_EQ(error_of(call("save_imported_ocr_image_binary", json::Value(json::Object{}), name)),
            "expected a raw binary IPC body");
  // A GIF would be refused as unsupported, so this answer shows that the header is checked before
  // the image.
  EXPECT_EQ(error_of(call("save_imported_ocr_image_binary", tiny_gif(), {})), "missing x-ocr-filename header");
  EXPECT_EQ(error_of(call("save_imported_ocr_image_binary", tiny_gif(), {{"x-ocr-filename", "\x01"}})),
            "invalid x-ocr-filename header: failed to convert header to a str");
  EXPECT_EQ(file_write_events(), events);
  EXPECT_TRUE(ocr_files().empty());

  // A BMP becomes a PNG with the same pixels; a JSON byte array is a body too.
  const image::Image rgb = rgb_image(9, 7);
  // Nine RGB pixels take 27 bytes, which BMP pads to 28, and the rows are stored bottom-up. Equal
  // pixels at the end therefore show that padding and row order were both undone.
  const Bytes bmp = bmp_of(rgb);
  json::Array array;
  // Each byte becomes one JSON number, the other form in which a body may arrive.
  for (auto b : bmp) array.emplace_back(static_cast<std::uint64_t>(b));
  const SavedOcrImage stored = saved(call("save_imported_ocr_image_binary", json::Value(std::move(array)), name));
  EXPECT_EQ(fs::path(stored.path).filename(), "import.png");
  // Decoding explicitly as PNG also checks that the BMP was converted and not just stored under a
  // .png name.
  auto pixels = image::decode(read_file_bytes(stored.path), image::Format::Png);
  ASSERT_TRUE(pixels.ok());
  EXPECT_EQ(pixels->color, image::ColorType::Rgb8);
  EXPECT_EQ(pixels->data, rgb.data);
  EXPECT_EQ(file_write_events(), events);
}

TEST_F(OcrSaveCommandsTest, Base64Save) {
  const Bytes png = png_of(rgb_image(5, 5));
  const std::string text = base64::encode(png);
  // The file name is passed as a JSON value rather than a string, so that a test can send one of
  // the wrong type.
  auto args = [](const std::string& b64, json::Value filename) {
    json::Object o;
    o.set("imageBase64", json::Value(b64));
    o.set("filename", std::move(filename));
    return json::Value(std::move(o));
  };
  std::string unpadded = text;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  ASSERT_NE(unpadded, text) << "the fixture needs padding";
  // Three texts that a lenient decoder might accept: padding removed, a line break after eight
  // characters, and a data URL prefix. All must be refused, which fixes the decoder as strict.
  for (const std::string& bad : {unpadded, text.substr(0, 8) + "\n" + text.substr(8), "data:image/png;base64," + text}) {
    const std::string e = error_of(call("save_ocr_image", args(bad, json::Value("b.png"))));
    // Only the start of the message is compared; the decoder's own detail after it is left open.
    EXPECT_EQ(e.rfind("Failed to decode base64: ", 0), 0u) << e;
  }
  EXPECT_EQ(file_write_events(), 3u);

  // Argument errors are the shell's and record nothing.
  json::Object missing;
  missing.set("filename", json::Value("b.png"));
  EXPECT_EQ(error_of(call("save_ocr_image", json::Value(std::move(missing)))).rfind("invalid args `imageBase64`", 0), 0u);
  // The number 7 as a file name fails while the arguments are read, so the valid image text beside
  // it is never saved.
  EXPECT_EQ(error_of(call("save_ocr_image", args(text, json::Value(7)))).rfind("invalid args `filename`", 0), 0u);
  EXPECT_EQ(file_write_events(), 3u);

  const SavedOcrImage stored = saved(call("save_ocr_image", args(text, json::Value("b.png"))));
  // The stored file is byte for byte the PNG that was sent, not a new encoding of it.
  EXPECT_EQ(read_file_bytes(stored.path), png);
  EXPECT_EQ(fs::path(stored.path).filename(), "b.png");
}

// An exception thrown inside the blocking task must come back as an ordinary command error. The
// screenshot and base64 commands share one message prefix, while the import has its own.
TEST_F(OcrSaveCommandsTest, TaskFailures) {
  const std::string id = known_session();
  set_ocr_store_after_write_hook([](const fs::path&) { throw std::runtime_error("boom"); });
  const Bytes png = png_of(rgb_image(6, 6));
  EXPECT_EQ(error_of(save_binary(png, {{"x-capture-id", id}, {"x-ocr-filename", "a.png"}})),
            "save OCR image task failed: boom");
  EXPECT_EQ(file_write_events(), 1u);
  EXPECT_EQ(error_of(call("save_imported_ocr_image_binary", png, {{"x-ocr-filename", "a.png"}})),
            "save imported image task failed: boom");
  json::Object o;
  o.set("imageBase64", json::Value(base64::encode(png)));
  o.set("filename", json::Value("a.png"));
  EXPECT_EQ(error_of(call("save_ocr_image", json::Value(std::move(o)))), "save OCR image task failed: boom");
  EXPECT_EQ(file_write_events(), 3u);
  // Only the first of the three calls carried a capture id, so the log holds just its start and
  // its failure.
  const auto lines = asset_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].stage, "asset_save_failed");
  // A task that threw has its own error kind. Elapsed time is present here, unlike for a missing
  // file name, because the save had already started.
  EXPECT_EQ(lines[1].error_kind, "task_join_failed");
  EXPECT_TRUE(lines[1].elapsed_ms.has_value());
}

// ---------------------------------------------------------------------------------------------
// End to end through the executable

class OcrSaveExecutableTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir.path() / "home").string()},
            {"XDG_STATE_HOME", (dir.path() / "state").string()},
            {"XDG_DATA_HOME", (dir.path() / "data").string()},
            {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
            {"LANG", "en_US.UTF-8"}};
  }
  // The program keeps its data under HOME, not in the XDG_DATA_HOME folder set above; the path
  // checks below rely on this.
  fs::path data_dir() const { return dir.path() / "home" / ".pelkaro"; }
  // Each call is a new process, so one call can affect the next only through what it left on disk.
  testing::ProcessResult invoke(const std::string& command, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"invoke", command};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_process(TOVALINE_EXE, args, env());
  }
  // Bodies are handed over by path with --body. They are written beside the home folder, so they
  // never mix with the program's own data.
  std::string body_file(const std::string& name, const Bytes& bytes) {
    const fs::path p = dir.path() / "bodies" / name;
    write_file_bytes(p, bytes);
    return p.string();
  }
  SavedOcrImage ok(const testing::ProcessResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto decoded = json::decode_text<SavedOcrImage>(r.out);
    EXPECT_TRUE(decoded.ok()) << r.out;
    return decoded.ok() ? std::move(decoded).value() : SavedOcrImage{};
  }
  // The command's error: the last line. Start-up may report before it the saved images it took
  // for interrupted saves and recorded.
  std::string fails(const testing::ProcessResult& r) {
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // Trailing newlines go first, otherwise rfind would find the last one and leave nothing. For
    // example "note\nerror\n" becomes "note\nerror" and then "error".
    std::string e = r.err;
    while (!e.empty() && e.back() == '\n') e.pop_back();
    if (const auto nl = e.rfind('\n'); nl != std::string::npos) e.erase(0, nl + 1);
    return e;
  }
  testing::ScratchDir dir;
};

TEST_F(OcrSaveExecutableTest, SavesThroughInvoke) {
  // Only the home folder is made here; the data folder below it is left for the program to create
  // on its first start.
  fs::create_directories(dir.path() / "home");
  const Bytes png = png_of(rgb_image(12, 8));
  // One row more than the first image is enough to make the content different.
  const Bytes other_png = png_of(rgb_image(12, 9));
  const std::string body = body_file("shot.png", png);
  const SavedOcrImage a = ok(invoke("save_ocr_image_binary", {"--body", body, "--header", "x-ocr-filename=shot.png"}));
  // Each start records the images earlier saves left without a record, so the second save is of
  // other content: the same content would resolve to the first file.
  const SavedOcrImage b = ok(invoke("save_ocr_image_binary", {"--body", body_file("other.png", other_png), "--header",
                                                              "x-ocr-filename=shot.png"}));
  EXPECT_EQ(fs::path(a.path).filename(), "shot.png");
  EXPECT_EQ(fs::path(b.path).filename(), "shot_1.png");
  // Three steps up from the file, so images lie two folder levels below assets/ocr.
  EXPECT_EQ(fs::path(a.path).parent_path().parent_path().parent_path(), data_dir() / "assets" / "ocr");
  EXPECT_EQ(read_file_bytes(b.path), other_png);
  // Asked to save as x.png, but the content is already stored, so the first path comes back and
  // the new name is not used.
  const SavedOcrImage again = ok(invoke("save_ocr_image_binary", {"--body", body, "--header", "x-ocr-filename=x.png"}));
  EXPECT_EQ(again.path, a.path);

  EXPECT_EQ(fails(invoke("save_ocr_image_binary", {"--body", body})), "missing x-ocr-filename header");
  EXPECT_EQ(fails(invoke("save_ocr_image_binary",
                         {"--body", body_file("q.qoi", qoi_bytes()), "--header", "x-ocr-filename=q.png"})),
            "Failed to decode OCR image: The image format Qoi is not supported");
  // Exactly 96 MiB passes the size check and fails on its (missing) signature.
  EXPECT_EQ(fails(invoke("save_ocr_image_binary", {"--body", body_file("zeros", Bytes(kMaxOcrImageBytes, 0)),
                                                   "--header", "x-ocr-filename=z.png"})),
            "Unsupported OCR image format: The image format could not be determined");
  EXPECT_EQ(fails(invoke("save_imported_ocr_image_binary",
                         {"--body", body_file("g.gif", tiny_gif()), "--header", "x-ocr-filename=g.png"})),
            "IMAGE_IMPORT_UNSUPPORTED");
  // Doubled braces are fmt's way to print a single one. The name asks for .jpg while the body is a
  // PNG, and the stored file ends in .png.
  const SavedOcrImage c = ok(invoke("save_ocr_image", {fmt::format(R"({{"imageBase64":"{}","filename":"c.jpg"}})",
                                                                    base64::encode(png_of(rgb_image(7, 7))))}));
  EXPECT_EQ(fs::path(c.path).filename(), "c.png");

  // One file_write event per failure above (header, QOI, size, import).
  auto events = invoke("get_app_diagnostics_events", {"{}"});
  // The failures were recorded by earlier processes, so finding them here shows that events
  // survive on disk.
  ASSERT_EQ(events.exit_code, 0) << events.err;
  auto parsed = json::parse(events.out);
  ASSERT_TRUE(parsed.ok());
  std::size_t file_write = 0;
  // An event without an operation is skipped by the first test, before as_string is reached.
  for (const auto& e : parsed->get("events")->as_array())
    file_write += e.get("operation") && e.get("operation")->as_string() == "file_write";
  EXPECT_EQ(file_write, 4u);
}

TEST_F(OcrSaveExecutableTest, ScreenshotDedupSettingFromTheConfigFolder) {
  // Created ahead of the first start, so that the preference file is already in place when the
  // program reads it.
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "image-dedup.json")
      << "{\n  \"screenshot_dedup_enabled\": false,\n  \"image_dedup_mode\": \"sha256\"\n}";
  const Bytes png = png_of(rgb_image(10, 10));
  const std::string body = body_file("s.png", png);
  const SavedOcrImage first = ok(invoke("save_ocr_image_binary", {"--body", body, "--header", "x-ocr-filename=s.png"}));
  {
    // Writes to the database directly while no program process is running. The enclosing block
    // closes the connection before the next start opens the same file.
    auto conn = db::Connection::open((data_dir() / "pelkaro.sqlite3").string(), db::Connection::OpenMode::ReadWrite);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->execute("INSERT INTO ocr_records(id, timestamp_ms, sort_key, image_asset_file_pk, "
                              "created_at_ms, updated_at_ms) VALUES ('r1', 1, 1, ?1, 1, 1)",
                              {db::SqlValue(first.asset_file_pk)})
                    .ok());
  }
  const std::vector<std::string> with_id = {"--body", body, "--header", "x-ocr-filename=s.png", "--header",
                                            "x-capture-id=cap-1"};
  // The preference read from the file has the effect that pinning has in the in-process test: with
  // a capture id the same bytes are stored a second time.
  const SavedOcrImage switched_off = ok(invoke("save_ocr_image_binary", with_id));
  EXPECT_EQ(fs::path(switched_off.path).filename(), "s_1.png");
  // Gone before the next start, which would otherwise record it as an interrupted save.
  fs::remove(switched_off.path);
  // Without the id the preference is not applied, although it still says false, and the first file
  // is found again.
  const SavedOcrImage no_id = ok(invoke("save_ocr_image_binary", {"--body", body, "--header", "x-ocr-filename=s.png"}));
  EXPECT_EQ(no_id.path, first.path);
  EXPECT_EQ(no_id.asset_file_pk, first.asset_file_pk);
}

}  // namespace
}  // namespace tova
