// The text-paste shortcut on the test display: the desktop's clipboard and selection copy, and a
// window of this process in front that answers Control+C with a text, an image, one image file,
// or an image together with its text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "clipboard_collection/saving/duplicate_keys.h"
#include "clipboard_collection/snapshot.h"
#include "commands/local_change.h"
#include "platform/selection_copy.h"
#include "shortcut_actions/action_fixture.h"
#include "shortcut_actions/text_paste_action.h"
#include "support/image_fixtures.h"
#include "support/x_copy_target.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
namespace fx = image::fixtures;
using testing::XCopyTarget;

// Clipboard targets and user files are given as strings; the iterator pair carries the zero bytes
// of an encoded image over intact.
std::string bytes_text(const fx::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Gives RGB noise-free pictures that differ by seed alone: seeds 1 and 2 shift each byte by one,
// which is enough to count as another image.
std::string png_picture(std::uint32_t side, std::uint8_t seed) {
  fx::PngSpec spec;
  spec.width = spec.height = side;
  spec.color_type = 2;
  for (std::uint32_t i = 0; i < side * side * 3; ++i) spec.rows.push_back(static_cast<std::uint8_t>(i * 5 + seed));
  return bytes_text(fx::make_png(spec));
}

class X11TextPasteTest : public testing::ShortcutActionTest {
 protected:
  // The base set-up runs first, then the desktop's clipboard and copier are installed in place of
  // the ones used in process. A failed ASSERT here keeps the test body from running, so without a
  // display no test goes on to open a window.
  void SetUp() override {
    ShortcutActionTest::SetUp();
    const auto& display = testing::shared_x_display();
    ASSERT_TRUE(display.error.empty()) << display.error;
    install_clipboard_host(make_system_clipboard_host());
    install_selection_copier(make_system_selection_copier());
  }
  // The target is this process's own id, because the window in front belongs to the test. The
  // capture time equals the fixture's clock, so the press is never too old.
  ShortcutContext press() const { return ShortcutContext{static_cast<std::uint64_t>(::getpid()), kNow}; }
  // The context is passed on each run, so each ok() makes the window copy again and brings a new
  // clipboard change. Reuse in these tests therefore rests on comparing content, not on an
  // unchanged clipboard.
  Result<TextPasteShortcutResult, std::string> run() { return run_text_paste_shortcut(*state_, press(), lan_); }
  TextPasteShortcutResult ok() {
    auto r = run();
    EXPECT_TRUE(r) << r.error();
    return r ? *r : TextPasteShortcutResult{};
  }
  // To be called after a press: it looks under the change number the desktop's clipboard has at
  // that moment, which is the copy that press caused.
  std::string pending_hash() {
    std::lock_guard lock(content_save_lock());
    auto found =
        find_pending_recording_input(pending_input_key(*storage_), static_cast<std::uint64_t>(sequence()));
    return found ? found->text : std::string();
  }
  static std::string json_of(const TextPasteShortcutResult& r) { return json::to_compact(json::encode(r)); }

  std::shared_ptr<LocalChangeFlag> lan_ = std::make_shared<LocalChangeFlag>();
};

TEST_F(X11TextPasteTest, TextAndImagesCopiedFromTheWindowInFront) {
  XCopyTarget window({.on_copy = {{"UTF8_STRING", "a selected sentence"}}});
  ASSERT_EQ(window.error(), "");

  const auto text = ok();
  EXPECT_EQ(text.kind, "text");
  EXPECT_FALSE(text.reused);
  EXPECT_EQ(testing::read_file(text.primary_path), "a selected sentence");
  EXPECT_EQ(window.copy_presses(), 1);
  // Pressed again: the copy takes the same text onto the clipboard anew, which was recorded.
  const auto again = ok();
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.primary_path, text.primary_path);
  EXPECT_EQ(window.copy_presses(), 2);
  // The registration belongs to the second copy, so the reused item was tied to the new change as
  // well.
  EXPECT_EQ(pending_hash(), content_dedup_key("text", "a selected sentence"));

  // An image: a paste item first, an image record with the setting.
  window.set_on_copy({{"image/png", png_picture(12, 1)}});
  const auto image = ok();
  // Compared as full text to pin the reply for an image kept as a paste item: "paste" as
  // history_kind and null for ocr_record_id, against "ocr" and an id for the record further down.
  EXPECT_EQ(json_of(image), R"({"kind":"image","primary_path":")" + image.primary_path + R"(","all_paths":[")" +
                                image.primary_path +
                                R"("],"count":1,"reused":false,"history_kind":"paste","ocr_record_id":null,)" +
                                R"("record_ids":[")" + column_texts("SELECT id FROM paste_items WHERE kind = 'image'").at(0) + R"("]})");
  EXPECT_TRUE(ok().reused);

  AppSettings to_ocr;
  to_ocr.text_paste_images_to_ocr = true;
  pin(to_ocr);
  // Another picture than the one already kept as a paste item, so that a new image record has to
  // be made.
  window.set_on_copy({{"image/png", png_picture(12, 2)}});
  const auto record = ok();
  EXPECT_EQ(record.history_kind, "ocr");
  ASSERT_TRUE(record.ocr_record_id);
  EXPECT_EQ(json_of(record), R"({"kind":"image","primary_path":")" + record.primary_path + R"(","all_paths":[")" +
                                 record.primary_path + R"("],"count":1,"reused":false,"history_kind":"ocr",)" +
                                 R"("ocr_record_id":")" + *record.ocr_record_id + R"(","record_ids":[")" +
                                 *record.ocr_record_id + R"("]})");
  const auto same = ok();
  EXPECT_TRUE(same.reused);
  EXPECT_EQ(same.ocr_record_id, record.ocr_record_id);
  // The flag is not lowered between the two presses, so this says that the record raised it, not
  // that the reuse did.
  EXPECT_TRUE(lan_->raised.load());

  // The sentence and the first picture. The second picture went to the image records and is
  // counted there.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM paste_items"), 2);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM ocr_records"), 1);
  std::vector<std::string> workspaces;
  for (const auto& e : events_named("workspace-content-added"))
    workspaces.push_back(json::parse(e.second).value().get("workspace")->as_string());
  // Six presses, six events, in order: the text twice and the first picture twice under "paste",
  // then the image record twice under "image". Reuse is announced too.
  EXPECT_EQ(workspaces, (std::vector<std::string>{"paste", "paste", "paste", "paste", "image", "image"}));
}

TEST_F(X11TextPasteTest, OneJpegFileFromTheFileManager) {
  // 16 by 8 pixels at three bytes each, 384 bytes of one grey, are encoded as a JPEG file.
  const auto jpeg = user_file("holiday.jpeg", bytes_text(fx::make_jpeg(16, 8, 3, fx::Bytes(16 * 8 * 3, 0x40))));
  XCopyTarget window({.on_copy = {{"text/uri-list", "file://" + jpeg.string() + "\r\n"}}});
  ASSERT_EQ(window.error(), "");
  const auto stored = ok();
  EXPECT_EQ(stored.kind, "image");
  EXPECT_EQ(stored.history_kind, "paste");
  EXPECT_EQ(fs::path(stored.primary_path).extension(), ".png");
  // Registered under the file's path, not the picture's content, since the clipboard carried a
  // file list.
  EXPECT_EQ(pending_hash(), files_dedup_key({jpeg.string()}));
  // The second press copies the same file anew; the match on its path leads back to the stored
  // PNG, and the row count stays at one.
  EXPECT_TRUE(ok().reused);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM paste_items WHERE kind = 'image'"), 1);
}

TEST_F(X11TextPasteTest, AnImageOverTheUsersLimitGivesWayToItsText) {
  // Noise: its PNG stays above 1 MiB however it is encoded.
  fx::PngSpec spec;
  // 600 × 600 × 4 is 1,440,000 bytes of noise, against a limit of 1,048,576. The fixed seed gives
  // the same picture on each run.
  spec.width = spec.height = 600;
  spec.color_type = 6;
  std::mt19937 rng(11);
  for (std::uint32_t i = 0; i < 600u * 600u * 4u; ++i) spec.rows.push_back(static_cast<std::uint8_t>(rng()));
  const std::string big = bytes_text(fx::make_png(spec));
  XCopyTarget window({.on_copy = {{"image/png", big}, {"UTF8_STRING", "the caption"}}});
  ASSERT_EQ(window.error(), "");

  AppSettings limited;
  limited.text_paste_image_size_limit_enabled = true;
  limited.text_paste_max_image_mb = 0;
  pin(limited);
  // The window offers the picture and its caption in one copy. The picture is over the limit, so
  // detection moves on and keeps the caption.
  const auto text = ok();
  EXPECT_EQ(text.kind, "text");
  EXPECT_EQ(testing::read_file(text.primary_path), "the caption");

  // Images only: the same copy again still finds the text it recorded; new content is refused.
  limited.text_paste_detection_order = {"image"};
  pin(limited);
  // What was recorded is compared before the detection order is applied. The copy still carries
  // "the caption", so its item is returned though the order no longer names text.
  EXPECT_EQ(ok().primary_path, text.primary_path);
  // The picture is the same but the caption is new, so no recorded item matches. Detection then
  // runs with images alone and ends at the limit.
  window.set_on_copy({{"image/png", big}, {"UTF8_STRING", "another caption"}});
  auto refused = run();
  // The streamed part is evaluated when the check fails, that is when `refused` holds a result, so
  // reading the value there is valid.
  ASSERT_FALSE(refused) << json_of(*refused);
  EXPECT_EQ(refused.error(), "__PASTE_IMAGE_CUSTOM_LIMIT__");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM paste_items"), 1);
  EXPECT_EQ(files_under("paste").size(), 1u);  // the text's file, no staged image
}

}  // namespace
}  // namespace tova
