// The text-paste shortcut in process: texts and images on the clipboard twin become paste items
// (or image records) in a scratch store, found again rather than stored twice, in the detection
// order the settings give; and the command as the front end calls it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <regex>

#include "clipboard_collection/saving/duplicate_keys.h"
#include "clipboard_collection/saving/save_content.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/local_change.h"
#include "commands/managed_state.h"
#include "core/runtime.h"
#include "shortcut_actions/action_fixture.h"
#include "shortcut_actions/commands.h"
#include "shortcut_actions/path_reference_action.h"
#include "shortcut_actions/text_paste_action.h"
#include "storage/assets_fs.h"
#include "support/dispatch.h"
#include "support/image_fixtures.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
namespace fx = image::fixtures;
using testing::ShortcutActionTest;
using Events = std::vector<std::pair<std::string, std::string>>;

// A small RGB picture; `seed` makes different ones.
fx::Bytes picture(std::uint32_t side, std::uint8_t seed) {
  // Colour type 2 is RGB, so the loop writes three bytes a pixel: a side of 8 gives 192. The cast
  // wraps at 256, which keeps two seeds apart in each byte, so pictures of one size with different
  // seeds never have the same pixels.
  fx::PngSpec spec;
  spec.width = spec.height = side;
  spec.color_type = 2;
  for (std::uint32_t i = 0; i < side * side * 3; ++i) spec.rows.push_back(static_cast<std::uint8_t>(i * 7 + seed));
  return fx::make_png(spec);
}

// Noise that no encoder squeezes: its PNG is at least side² × 4 bytes.
fx::Bytes noise(std::uint32_t side) {
  // Colour type 6 is RGBA, four bytes a pixel: a side of 600 gives 1,440,000 bytes, well over the
  // 1,048,576 of one MiB. The generator has a fixed seed, so each run works on the same picture
  // and the size checks can't flicker.
  fx::PngSpec spec;
  spec.width = spec.height = side;
  spec.color_type = 6;
  std::mt19937 rng(7);
  for (std::uint32_t i = 0; i < side * side * 4; ++i) spec.rows.push_back(static_cast<std::uint8_t>(rng()));
  return fx::make_png(spec);
}

// The iterator pair keeps zero bytes, which a PNG is full of; building the string from a plain
// char pointer would stop at the first one.
std::string text_of(const fx::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class TextPasteActionTest : public ShortcutActionTest {
 protected:
  // Without a context the shortcut takes the clipboard as it stands and sends no copy keystroke.
  // With one it first has the selection copied, so a test that passes press() sets the copier's
  // on_keystroke beforehand.
  Result<TextPasteShortcutResult, std::string> run(const std::optional<ShortcutContext>& context = std::nullopt) {
    return run_text_paste_shortcut(*state_, context, lan_);
  }
  // For presses that must succeed. EXPECT is used because ASSERT can't return from a function with
  // a result, so after a failure the test goes on with an empty result. Tests that index into the
  // result's lists or paste_ids() therefore assert the size first or use at().
  TextPasteShortcutResult ok(const std::optional<ShortcutContext>& context = std::nullopt) {
    auto r = run(context);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : TextPasteShortcutResult{};
  }
  // A press 100 before the fixture's clock, well inside the age of 2000 that the command test
  // below still finds accepted.
  ShortcutContext press() const { return ShortcutContext{kTarget, kNow - 100}; }
  static std::string json_of(const TextPasteShortcutResult& r) { return json::to_compact(json::encode(r)); }

  // Puts the image and the optional text on the clipboard as one change, image entry first, as an
  // application does that offers a picture with its caption.
  void copy_image(const fx::Bytes& png, std::optional<std::string> text = std::nullopt) {
    MemoryClipContent content;
    content.entries.emplace_back("public.png", text_of(png));
    if (text) content.entries.emplace_back("public.utf8-plain-text", *text);
    clipboard_->set_content(std::move(content));
  }
  // Starts from default settings on each call, so nothing carries over from an earlier one. A test
  // that wants the size limit in two steps has to set it twice, and a detection order set before
  // is back to the default.
  void settings(const std::function<void(AppSettings&)>& change) {
    AppSettings s;
    change(s);
    pin(std::move(s));
  }
  // The content hash registered for the clipboard as it stands; empty when none is.
  std::string pending_hash() {
    // The lookup goes by the store and the clipboard's present change number. After a new copy it
    // finds nothing until a press has registered that change, even when the content is the same as
    // before. The lock covers the lookup and the copy of the text out of the entry.
    std::lock_guard lock(content_save_lock());
    auto found =
        find_pending_recording_input(pending_input_key(*storage_), static_cast<std::uint64_t>(sequence()));
    return found ? found->text : std::string();
  }
  // Built from the fixture's kNow in local time, year then month, so the expected path doesn't
  // depend on the day the test runs.
  fs::path month_folder(const std::string& area) const {
    return data_dir() / "assets" / area / assets_fs::format_local_time(kNow, "%Y") /
           assets_fs::format_local_time(kNow, "%m");
  }
  // The name goes down to the second and no further. Two images staged under the same clock
  // reading want the same name, which is what brings the numbered suffixes into play.
  std::string staged_stem() const { return assets_fs::format_local_time(kNow, "paste_%Y%m%d_%H%M%S"); }
  // Ordered by the row key, so the tests can take the first entry as the oldest item and back() as
  // the newest.
  std::vector<std::string> paste_ids() { return column_texts("SELECT id FROM paste_items ORDER BY item_pk"); }
  Events workspace_events() { return events_named("workspace-content-added"); }
  // Events are compared as JSON text, so the order of the keys counts as well as their values.
  static std::pair<std::string, std::string> added(const std::string& workspace) {
    return {"workspace-content-added", R"({"workspace":")" + workspace + R"(","source":"manual"})"};
  }

  // Shared with the shortcut and, in the command test, with the state registry, so a test sees the
  // very flag the code under test raises.
  std::shared_ptr<LocalChangeFlag> lan_ = std::make_shared<LocalChangeFlag>();
};

TEST_F(TextPasteActionTest, ATextIsStoredOnceAndFoundAgain) {
  copy_text("  meeting notes\n");
  const auto first = ok();
  ASSERT_EQ(first.all_paths.size(), 1u);
  ASSERT_EQ(paste_ids().size(), 1u);
  // The whole reply is compared as text: key order, the explicit null for ocr_record_id and the id
  // of the stored row are all part of what the front end receives.
  EXPECT_EQ(json_of(first), R"({"kind":"text","primary_path":")" + first.primary_path +
                                R"(","all_paths":[")" + first.primary_path +
                                R"("],"count":1,"reused":false,"history_kind":"paste","ocr_record_id":null,)" +
                                R"("record_ids":[")" + paste_ids()[0] + R"("]})");
  EXPECT_EQ(testing::read_file(first.primary_path), "  meeting notes\n");  // untrimmed
  // The key is made from the untrimmed text too. Trimming on one side alone would make the later
  // lookup miss.
  EXPECT_EQ(pending_hash(), content_dedup_key("text", "  meeting notes\n"));
  EXPECT_EQ(workspace_events(), (Events{added("paste")}));

  // Pressed again on the same change: the same item.
  const auto again = ok();
  // The clipboard's change number hasn't moved since the first press, so the input registered for
  // that change already names the item.
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.primary_path, first.primary_path);
  EXPECT_EQ(again.record_ids, first.record_ids);

  // The same text copied again later (a new change): found by its content, registered anew.
  copy_text("  meeting notes\n");
  const auto later = ok();
  EXPECT_TRUE(later.reused);
  EXPECT_EQ(later.all_paths, first.all_paths);
  EXPECT_EQ(later.record_ids, first.record_ids);
  EXPECT_EQ(pending_hash(), content_dedup_key("text", "  meeting notes\n"));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM paste_items"), 1);
  // One event for each of the three presses, though a single row was stored: a reused item is
  // announced just like a new one.
  EXPECT_EQ(workspace_events().size(), 3u);
  EXPECT_TRUE(events_named("clipboard-collection-promoted").empty());  // kept by hand already
}

TEST_F(TextPasteActionTest, NothingToKeepGivesTheEmptyResult) {
  // An empty result still says history_kind "paste" and sends empty lists rather than nulls, so a
  // reader of the reply finds the same fields as for a hit.
  const std::string empty =
      R"({"kind":"empty","primary_path":"","all_paths":[],"count":0,"reused":false,"history_kind":"paste","ocr_record_id":null,"record_ids":[]})";
  struct Case {
    const char* name;
    std::string clip;
    std::function<void(AppSettings&)> change;
  };
  // White space is judged by Unicode: U+3000 is the ideographic space and U+2029 the paragraph
  // separator. Entries of the order match by exact case, so "Text" is not "text", and an empty
  // order tries nothing instead of going back to the default.
  const std::vector<Case> cases = {
      {"white space only", " \n\t\u3000\u2029 ", [](AppSettings&) {}},
      {"entry in another case", "words", [](AppSettings& s) { s.text_paste_detection_order = {"Text", "IMAGE"}; }},
      {"empty order", "words", [](AppSettings& s) { s.text_paste_detection_order = {}; }},
      {"text switched off", "words", [](AppSettings& s) { s.text_paste_enable_text = false; }},
  };
  // The cases share one store, so the row count and the event check after the loop speak for all
  // of them. An empty outcome must not register the change either, or a later press with other
  // settings would be answered from it.
  for (const auto& c : cases) {
    settings(c.change);
    copy_text(c.clip);
    EXPECT_EQ(json_of(ok()), empty) << c.name;
    EXPECT_EQ(pending_hash(), "") << c.name;
  }
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM paste_items"), 0);
  EXPECT_TRUE(workspace_events().empty());
}

TEST_F(TextPasteActionTest, AnImageBecomesAnImageItemOnce) {
  // With both an image and a caption on the clipboard, the default order settles on the image, and
  // the caption is not stored beside it.
  const auto png = picture(8, 1);
  copy_image(png, "the image's caption");
  const auto first = ok();
  EXPECT_EQ(first.kind, "image");
  EXPECT_EQ(first.history_kind, "paste");
  EXPECT_FALSE(first.reused);
  EXPECT_EQ(first.ocr_record_id, std::nullopt);
  EXPECT_EQ(first.record_ids, paste_ids());
  ASSERT_EQ(first.record_ids.size(), 1u);
  // Staged in the paste month folder, where the item keeps it.
  EXPECT_EQ(fs::path(first.primary_path), month_folder("paste") / (staged_stem() + ".png"));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM paste_items WHERE kind = 'image'"), 1);
  // The key is taken from the image as the clipboard reader hands it over, not from the PNG bytes
  // put in, because that is the form the shortcut sees. The result holds an optional: the read may
  // succeed and still find no image, hence the two checks.
  auto read = read_clipboard_image_for_paste();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(pending_hash(), image_dedup_key(**read));
  EXPECT_EQ(workspace_events(), (Events{added("paste")}));

  EXPECT_EQ(ok().all_paths, first.all_paths);
  // Copied again: the stored image is found by its content; no second file.
  copy_image(png);
  // The caption is missing this time, yet the image is found: its key comes from the picture
  // alone.
  const auto later = ok();
  EXPECT_TRUE(later.reused);
  EXPECT_EQ(later.primary_path, first.primary_path);
  EXPECT_EQ(later.record_ids, first.record_ids);
  EXPECT_EQ(files_under("paste").size(), 1u);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM paste_items"), 1);

  // Another picture, on a name already taken in that second: the next number.
  copy_image(picture(8, 2));
  const auto second = ok();
  EXPECT_FALSE(second.reused);
  EXPECT_EQ(fs::path(second.primary_path), month_folder("paste") / (staged_stem() + "_1.png"));
  // Two items exist by now, and the result must name the newer one.
  EXPECT_EQ(second.record_ids, std::vector<std::string>{paste_ids().back()});
  EXPECT_NE(second.record_ids, first.record_ids);
}

TEST_F(TextPasteActionTest, ImagesAsImageRecords) {
  settings([](AppSettings& s) { s.text_paste_images_to_ocr = true; });
  copy_image(picture(6, 3));
  const auto made = ok();
  EXPECT_EQ(made.kind, "image");
  EXPECT_EQ(made.history_kind, "ocr");
  ASSERT_TRUE(made.ocr_record_id);
  // The id carries this process's number and ends in a counter that is never 0 and has no leading
  // zeros. The pattern leaves the number between them open.
  EXPECT_TRUE(std::regex_match(*made.ocr_record_id,
                               std::regex("paste-clipboard-image-" + std::to_string(::getpid()) + "-[0-9]+-[1-9][0-9]*")))
      << *made.ocr_record_id;
  EXPECT_EQ(fs::path(made.primary_path), month_folder("ocr") / (staged_stem() + ".png"));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM ocr_records WHERE id = '" + *made.ocr_record_id + "'"), 1);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM paste_items"), 0);
  // For an image record the record_ids list repeats the ocr_record_id, so a caller can go by
  // either field.
  EXPECT_EQ(made.record_ids, std::vector<std::string>{*made.ocr_record_id});
  EXPECT_TRUE(lan_->raised.load());
  EXPECT_EQ(workspace_events(), (Events{added("image")}));

  // Lowered by hand so that the check below sees just the second press. The first one raised the
  // flag, and it would otherwise still be up.
  lan_->raised = false;
  const auto again = ok();
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.ocr_record_id, made.ocr_record_id);
  EXPECT_EQ(again.record_ids, made.record_ids);
  EXPECT_EQ(again.history_kind, "ocr");
  EXPECT_FALSE(lan_->raised.load());  // nothing changed
  // The reused record is announced again although the local-change flag stays down: the event
  // follows the press, the flag follows a change in the store.
  EXPECT_EQ(workspace_events(), (Events{added("image"), added("image")}));
}

TEST_F(TextPasteActionTest, FilesOnTheClipboard) {
  // A 4 by 4 picture with three bytes a pixel needs the 48 bytes given. The upper-case extension
  // shows that the file is recognised whatever the case of its name.
  const auto jpeg = user_file("photo.JPG", text_of(fx::make_jpeg(4, 4, 3, fx::Bytes(48, 0x80))));
  copy_files({jpeg});
  const auto stored = ok();
  EXPECT_EQ(stored.kind, "image");
  EXPECT_EQ(stored.history_kind, "paste");
  // IHDR is the first chunk of a PNG, so the stored copy was converted and is not the JPEG under
  // another name.
  EXPECT_EQ(fx::png_chunk_types(fx::bytes_of(testing::read_file(stored.primary_path))).front(), "IHDR");
  EXPECT_EQ(stored.record_ids, paste_ids());
  // The change is registered under the file list's key, not the picture's, because the list is
  // what the clipboard holds.
  EXPECT_EQ(pending_hash(), files_dedup_key({jpeg.string()}));
  EXPECT_TRUE(fs::exists(jpeg));  // the user's file stays

  // A GIF is no pasted image, and listed files are no text.
  fx::GifSpec gif;
  gif.palette = {0, 0, 0, 255, 255, 255};
  gif.indices = {1};
  copy_files({user_file("anim.gif", text_of(fx::make_gif(gif)))});
  EXPECT_EQ(ok().kind, "empty");

  // Two files: nothing, until the change is recorded as path references.
  const auto a = user_file("a.txt", "alpha");
  const auto b = user_file("b.txt", "beta");
  copy_files({a, b});
  EXPECT_EQ(ok().kind, "empty");
  // The other shortcut records the same clipboard change, and both look in the same register of
  // pending inputs. That is how the next text-paste press can answer with files it would not store
  // itself.
  auto refs = run_path_reference_shortcut(*state_, std::nullopt, nullptr);
  ASSERT_TRUE(refs) << refs.error();
  ASSERT_EQ(refs->record_ids.size(), 2u);
  const auto files = ok();
  // The references' ids, in the order of their paths.
  EXPECT_EQ(json_of(files), R"({"kind":"file","primary_path":")" + a.string() + R"(","all_paths":[")" + a.string() +
                                R"(",")" + b.string() +
                                R"("],"count":2,"reused":true,"history_kind":"path_ref","ocr_record_id":null,)" +
                                R"("record_ids":[")" + refs->record_ids[0] + R"(",")" + refs->record_ids[1] + R"("]})");
  EXPECT_EQ(workspace_events().back(), added("path"));
  // The one item is the JPEG from the start of the test. Neither the GIF nor the two files added
  // any.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM paste_items"), 1);
}

TEST_F(TextPasteActionTest, ImageLimitsAndTheDetectionOrder) {
  // Checked before use: if the encoder ever brought the picture under the limit, the refusals
  // below would prove nothing.
  const auto big = noise(600);  // more than 1 MiB as PNG
  ASSERT_GT(big.size(), 1'048'576u);
  settings([](AppSettings& s) {
    s.text_paste_image_size_limit_enabled = true;
    s.text_paste_max_image_mb = 0;  // 1 MiB
  });
  copy_image(big, "alt text");
  // An image over the user's limit doesn't end the press while another entry of the order can
  // still give something. The text is tried next and stored.
  const auto text = ok();
  EXPECT_EQ(text.kind, "text");
  EXPECT_EQ(testing::read_file(text.primary_path), "alt text");

  settings([](AppSettings& s) {
    s.text_paste_image_size_limit_enabled = true;
    s.text_paste_max_image_mb = 0;
    s.text_paste_detection_order = {"image"};
  });
  copy_image(big, "alt text");
  // With "image" alone in the order there is nothing to fall back on, so the limit comes out as
  // the error instead of an empty result.
  EXPECT_EQ(run().error(), "__PASTE_IMAGE_CUSTOM_LIMIT__");
  // An image entry before a text of white space: the limit is still the answer.
  settings([](AppSettings& s) {
    // The detection order is not set here and is back to the default, so the text is tried after
    // the image. Being blank it yields nothing, and the limit error held back until then is
    // returned.
    s.text_paste_image_size_limit_enabled = true;
    s.text_paste_max_image_mb = 0;
  });
  copy_image(big, "   ");
  EXPECT_EQ(run().error(), "__PASTE_IMAGE_CUSTOM_LIMIT__");

  // A limit of 2 MiB lets it through; without the switch there is no user limit at all.
  settings([](AppSettings& s) {
    s.text_paste_image_size_limit_enabled = true;
    s.text_paste_max_image_mb = 2;
    s.text_paste_detection_order = {"image"};
  });
  // The clipboard still holds the copy that was just refused. A refusal registers nothing, so the
  // same change is examined afresh under the new limit of 2,097,152 bytes.
  EXPECT_EQ(ok().kind, "image");
  EXPECT_TRUE(files_under("ocr").empty());
  // The "alt text" item and this image; the two refused presses stored nothing.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM paste_items"), 2);
}

TEST_F(TextPasteActionTest, TheCopyReCopiedWhatWasRecorded) {
  // The text was kept before; the press copies the same selection again (a new change).
  copy_text("selected words");
  const auto kept = ok();
  // The callback plays the application in front: the keystroke puts the same words on the
  // clipboard as a new change, so the match has to come from the content and not from the change
  // number.
  copier_->on_keystroke([this] { copy_text("selected words"); });
  const auto reused = ok(press());
  // Exactly one keystroke over two presses, since the first had no context and copied nothing.
  EXPECT_EQ(copier_->keystrokes(), 1);
  EXPECT_TRUE(reused.reused);
  EXPECT_EQ(reused.primary_path, kept.primary_path);
  // The fresh change is registered as well, so another press without a copy would find it
  // directly.
  EXPECT_EQ(pending_hash(), content_dedup_key("text", "selected words"));

  // Another selection: the text read for the comparison is the one stored, read once.
  settings([](AppSettings& s) { s.text_paste_detection_order = {"text"}; });
  // The order is cut down to "text" so that no look for an image adds to the count of reads taken
  // next.
  copier_->on_keystroke([this] { copy_text("other words"); });
  const auto reads = clipboard_->content_reads();
  const auto other = ok(press());
  EXPECT_FALSE(other.reused);
  EXPECT_EQ(testing::read_file(other.primary_path), "other words");
  // A third read would mean the text was fetched again between comparing and storing, when the
  // clipboard might already hold something else.
  EXPECT_EQ(clipboard_->content_reads() - reads, 2u);  // the file list, the text

  // Files recorded as references, copied again from the application in front.
  const auto a = user_file("a.txt", "alpha");
  copy_files({a});
  auto refs = run_path_reference_shortcut(*state_, std::nullopt, nullptr);
  ASSERT_TRUE(refs) << refs.error();
  copier_->on_keystroke([this, a] { copy_files({a}); });
  // On its own, a listed text file gives an empty result here. The answer is "file" because the
  // path references recorded for the earlier change are matched by their file list.
  const auto files = ok(press());
  EXPECT_EQ(files.kind, "file");
  EXPECT_EQ(files.all_paths, (std::vector<std::string>{a.string()}));
  EXPECT_EQ(files.record_ids, refs->record_ids);
  EXPECT_EQ(pending_hash(), files_dedup_key({a.string()}));
}

TEST_F(TextPasteActionTest, RecordsWhoseFileWentAreReplaced) {
  copy_text("fragile");
  const auto first = ok();
  fs::remove(first.primary_path);
  // Moves the clock on so that the second item is made at another time than the first, as the
  // check for a different path expects.
  clock_->advance(std::chrono::milliseconds(1));
  const auto second = ok();  // same change: the pending input no longer holds
  EXPECT_FALSE(second.reused);
  EXPECT_NE(second.primary_path, first.primary_path);
  EXPECT_EQ(testing::read_file(second.primary_path), "fragile");
  // The old row stays although its file is gone; a new item is added beside it rather than the old
  // one being repaired.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM paste_items"), 2);
}

TEST_F(TextPasteActionTest, CollectedRecordsAreKeptByHand) {
  auto collected = save_collected_content(*storage_, CollectedText{"from the collector"}, std::nullopt);
  ASSERT_TRUE(collected) << collected.error().display();
  // A reference into `collected`, which has to live as long as `saved` is used. std::get throws if
  // the collector's save ended in anything but a saved record.
  const auto& saved = std::get<CollectionSaved>(*collected).records;
  copy_text("from the collector");
  const auto result = ok();
  EXPECT_TRUE(result.reused);
  // The collector's file and id are handed back, so the press takes over the existing item and
  // writes no second one.
  EXPECT_EQ(result.primary_path, saved.paths.front());
  EXPECT_EQ(result.record_ids, saved.ids);
  EXPECT_EQ(events_named("clipboard-collection-promoted"),
            (Events{{"clipboard-collection-promoted", R"({"kind":"paste","ids":[")" + saved.ids.front() + R"("]})"}}));
  // Keeping by hand sets the manual mark and takes the collector's mark away; both are checked in
  // one row. json_extract gives NULL for a key that isn't there.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM paste_items WHERE json_extract(unknown_json, "
                       "'$.clipboard_collection_manual') = 1 AND json_extract(unknown_json, "
                       "'$.clipboard_collection') IS NULL"),
            1);
}

TEST_F(TextPasteActionTest, AFailedRegistrationLeavesNoFile) {
  for (const bool to_ocr : {false, true}) {
    SCOPED_TRACE(to_ocr ? "image record" : "image item");
    settings([to_ocr](AppSettings& s) { s.text_paste_images_to_ocr = to_ocr; });
    const std::string table = to_ocr ? "ocr_records" : "paste_items";
    {
      // A TEMP trigger exists for the connection that made it, so it has to be created on the
      // writer connection, which the inserts go through. The block hands the connection back
      // before the press needs it.
      auto conn = lock_writer_connection(*storage_);
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->execute("CREATE TEMP TRIGGER refuse BEFORE INSERT ON " + table +
                                       " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
                                   {}));
    }
    copy_image(picture(5, to_ocr ? 9 : 8));
    const auto failed = run();
    ASSERT_FALSE(failed);
    // The database's own message must reach the caller, which also shows that the press failed at
    // the insert and not somewhere earlier.
    EXPECT_NE(failed.error().find("refused by the test"), std::string::npos) << failed.error();
    // The image is staged on disk before its row is written, so a refused insert has to take the
    // file away again. Otherwise no record would ever lead to it.
    EXPECT_TRUE(files_under(to_ocr ? "ocr" : "paste").empty());
    EXPECT_EQ(pending_hash(), "");
    {
      // Dropped in each round, because the next one creates a trigger of the same name on the
      // other table.
      auto conn = lock_writer_connection(*storage_);
      ASSERT_TRUE((*conn)->execute("DROP TRIGGER refuse", {}));
    }
  }
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM asset_files"), 0);
  EXPECT_TRUE(workspace_events().empty());
}

TEST_F(TextPasteActionTest, StagingNeverReplacesAFile) {
  const auto folder = month_folder("paste");
  fs::create_directories(folder);
  testing::write_file(folder / (staged_stem() + ".png"), "someone else's");
  // A link to nowhere: no file answers to the name, yet it is not free to take.
  fs::create_symlink(dir_.path() / "nowhere", folder / (staged_stem() + "_1.png"));
  const fx::Bytes png = picture(3, 4);
  // The last argument picks the area: false stages under "paste", true under "ocr", as the blocked
  // call further down uses it.
  auto staged = stage_pasted_image(data_dir(), png, false);
  ASSERT_TRUE(staged) << staged.error();
  // The plain name is taken by a file and _1 by the dangling link, so the first free number is 2.
  // A test for existence that follows links would report _1 as free.
  EXPECT_EQ(*staged, folder / (staged_stem() + "_2.png"));
  EXPECT_EQ(testing::read_file(*staged), text_of(png));
  EXPECT_EQ(testing::read_file(folder / (staged_stem() + ".png")), "someone else's");
  // Still a link, so nothing was written through it or put in its place.
  EXPECT_TRUE(fs::is_symlink(folder / (staged_stem() + "_1.png")));
  EXPECT_EQ(files_under("paste").size(), 2u);  // no temporary file left

  // A month folder that cannot be made.
  testing::write_file(data_dir() / "assets" / "ocr", "a file, not a folder");
  auto blocked = stage_pasted_image(data_dir(), png, true);
  ASSERT_FALSE(blocked);
  // rfind from position 0 compared with 0 is a "starts with" test; whatever detail follows the
  // fixed words is left open.
  EXPECT_EQ(blocked.error().rfind("无法创建资源分片目录", 0), 0u) << blocked.error();
}

TEST_F(TextPasteActionTest, ABusySelectionOrAnUnreadableClipboardStoresNothing) {
  copy_text("words");
  {
    // Holds the selection lock until the end of the block. The press doesn't wait for it but gives
    // up at once; waiting would hang this single-threaded test.
    auto running = try_lock_selection();
    ASSERT_TRUE(running);
    EXPECT_EQ(run().error(), "__SELECTION_BUSY__");
  }
  clipboard_->fail_reads(ClipboardError{ClipboardFailure::HeldByOther, ""});
  EXPECT_FALSE(run());  // the file list cannot be read
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM paste_items"), 0);
  clipboard_->fail_reads(std::nullopt);
  // The clipboard hasn't changed since the two failed presses, and the text is stored now: neither
  // failure left anything behind that would block or answer a retry.
  EXPECT_EQ(ok().kind, "text");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM paste_items"), 1);
}

class TextPasteCommandTest : public TextPasteActionTest {
 protected:
  // The base set-up comes first because it provides state_. The registry then gets the fixture's
  // own store and flag, so what a command writes can be checked with the fixture's queries.
  void SetUp() override {
    TextPasteActionTest::SetUp();
    states_.manage<StorageState>(state_);
    states_.manage<LocalChangeFlag>(lan_);
    register_shortcut_action_commands(commands_);
    runtime_ = std::make_unique<Runtime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
  }
  void TearDown() override {
    // The runtime is stopped before the dispatcher goes, so no command still running on it can
    // reach a destroyed dispatcher. The base tears down the store after both.
    runtime_->shutdown();
    dispatcher_.reset();
    runtime_.reset();
    TextPasteActionTest::TearDown();
  }
  // Goes the way of a front-end call: the arguments are parsed from JSON, the command is found by
  // name and the reply comes back as JSON. Malformed JSON in `args` would be an error of the test
  // itself.
  CommandResult call(const std::string& args) {
    return testing::call_and_wait(*dispatcher_, "handle_text_paste_shortcut", json::parse(args).value());
  }

  StateRegistry states_;
  CommandRegistry commands_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(TextPasteCommandTest, ThePressCopiesTheSelectionFirst) {
  copy_text("before the press");
  copier_->on_keystroke([this] { copy_text("the selection"); });
  auto r = call(R"({"shortcutContext":{"target":)" + std::to_string(kTarget) + R"(,"capturedAt":)" +
                std::to_string(kNow - 2000) + "}}");
  ASSERT_TRUE(r) << r.error().text();
  const json::Value& reply = *r;
  EXPECT_EQ(json::to_compact(*reply.get("kind")), R"("text")");
  // The words copied by the keystroke, not those on the clipboard before it. The press was 2000
  // old, which is the greatest age still accepted.
  EXPECT_EQ(testing::read_file(reply.get("primary_path")->as_string()), "the selection");
  EXPECT_TRUE(reply.get("ocr_record_id")->is_null());
  EXPECT_EQ(json::to_compact(*reply.get("record_ids")), R"([")" + paste_ids().at(0) + R"("])");
  EXPECT_EQ(copier_->keystrokes(), 1);

  // A press too old to copy from.
  auto old = call(R"({"shortcutContext":[)" + std::to_string(kTarget) + "," + std::to_string(kNow - 2001) + "]}");
  // One unit older than the first press and therefore refused. The context is given as an array
  // this time, target first, and is read just like the object form.
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(), "__SELECTION_FOCUS_CHANGED__");
  auto bad = call(R"({"shortcutContext":{"target":1,"capturedAt":-5}})");
  ASSERT_FALSE(bad);
  // A negative time fails while the arguments are decoded, and the message names the argument at
  // fault.
  EXPECT_NE(bad.error().text().find("shortcutContext"), std::string::npos) << bad.error().text();
  // Still the one keystroke of the first call: both refusals come before anything is copied.
  EXPECT_EQ(copier_->keystrokes(), 1);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM paste_items"), 1);
}

}  // namespace
}  // namespace tova
