// The saved image path for AI clients: the checks before the lookup, the image states (annotated,
// missing rendering, changed or missing file), the media type read from the content, the file
// policy's refusal and a change between the two looks.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "automation/config/model.h"
#include "automation/library/record_image.h"
#include "automation/tools/call_depth.h"
#include "core/crypto.h"
#include "core/json.h"
#include "records/record_pages/seed.h"
#include "support/scratch.h"

namespace tova::automation {
namespace {

namespace fs = std::filesystem;
using db::SqlValue;
using tova::testing::AssetFileSeed;
using tova::testing::ImageSeed;
using tova::testing::PasteSeed;
using tova::testing::ScratchDir;
using tova::testing::SeedStore;

// Expected messages are compared whole, so a changed word in the tool's text fails these tests.
// This one answers two situations: AI access switched off, and no image path grant for either
// kind.
constexpr const char* kImageGateDenied =
    "AI permission denied. Enable the corresponding checkbox in Tovaline > AI access; AI cannot change permissions.";
// Expected when an image path grant exists, but not for the requested kind. With
// image_paths.images off and image_paths.paste on, an ocr request gets this text while a paste
// request is served.
constexpr const char* kImageWorkspaceDenied = "AI permission denied for this record's workspace";
// The same text covers an id that matches nothing, an id that exists only under the other kind,
// and hidden, private or deleted records, so the answer does not tell a caller which of these
// applied.
constexpr const char* kImageOutOfScope =
    "AI_RECORD_UNAVAILABLE: The record or group is unavailable in the user's AI access scope";
constexpr const char* kImageFileUnavailable =
    "AI_IMAGE_UNAVAILABLE: The saved image is unavailable; no original-image fallback is allowed";
constexpr const char* kImageUnrecognised = "AI_IMAGE_UNSUPPORTED_FORMAT: The saved file is not a recognized image";

// The 8 signature bytes are what the type detection needs; the rest is filler and no decodable
// picture. Tests append a letter where several files are needed, which changes size and digest but
// leaves the signature intact.
const std::string kImagePathPngBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";
const std::string kImagePathGifBytes = "GIF89a and more";

// Baseline with access on and image paths granted for both kinds. Tests close one thing at a time
// from here, so a refusal can be traced to the setting they changed.
Config image_path_settings() {
  Config c;
  c.ai_enabled = true;
  c.permissions = Permissions{};
  c.permissions.images = true;
  c.permissions.paste = true;
  c.permissions.image_paths = {.images = true, .paste = true};
  return c;
}

// Database rows and files on disk are seeded to agree with each other, and a test then breaks one
// side on purpose. Records are requested by their string id, while tags, annotations and file
// links use the integer keys the helpers return.
class RecordImagePathTest : public ::testing::Test {
 protected:
  // A file at `path` registered with its size and digest. Its row carries no usable time, so
  // every check hashes the file.
  std::int64_t add_file(const fs::path& path, const std::string& content, bool managed) {
    // Does nothing when the folder already exists, so several files can be added to the same one.
    fs::create_directories(path.parent_path());
    tova::testing::write_file(path, content);
    AssetFileSeed seed;
    // Exactly one of the two paths is set. A managed path is stored relative to the data folder
    // with forward slashes; an external one is stored as given, in the platform's own form.
    if (managed)
      seed.managed_path = fs::relative(path, store_.data_dir()).generic_string();
    else
      seed.external_path = path.string();
    // Digest and size come from the content passed in, not from a later look at the disk.
    // Rewriting the file afterwards therefore leaves the row describing the old bytes, which the
    // "swapped" case relies on.
    seed.sha256 = sha256_hex_of(content);
    seed.byte_size = static_cast<std::int64_t>(content.size());
    const std::int64_t pk = store_.add_asset_file(seed);
    store_.exec("UPDATE asset_files SET modified_at_ms = 1 WHERE asset_file_pk = ?1", {SqlValue(pk)});
    return pk;
  }
  std::int64_t add_managed(const std::string& name, const std::string& content) {
    return add_file(store_.data_dir() / "assets" / "images" / name, content, true);
  }
  // The returned key belongs to the record, not to the file, and is what store_.tag expects.
  std::int64_t add_image_record(const std::string& id, std::int64_t file_pk) {
    return store_.add_image({.id = id, .result = "text", .image_asset_file_pk = file_pk});
  }
  // The paste row is created without a file and linked by a separate update that finds it by its
  // string id. Several records may point to the same file key, which the file policy test uses.
  std::int64_t add_paste_image(const std::string& id, std::int64_t file_pk) {
    const std::int64_t pk = store_.add_paste({.id = id, .kind = "image"});
    store_.exec("UPDATE paste_items SET asset_file_pk = ?1 WHERE id = ?2", {SqlValue(file_pk), SqlValue(id)});
    return pk;
  }
  // Links an original to its rendered version through their file keys. The 4 by 3 sizes are
  // placeholders unrelated to the seeded bytes, so nothing here may depend on real picture
  // dimensions.
  void annotate(std::int64_t source, std::int64_t rendered) {
    store_.exec(
        "INSERT INTO annotation_documents(source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
        "source_height, output_width, output_height, updated_at_ms) VALUES (?1, ?2, '{}', 4, 3, 4, 3, 1)",
        {SqlValue(source), SqlValue(rendered)});
  }
  // fs::canonical throws when the file does not exist, so call this only while the file is on
  // disk. It also resolves symbolic links, which matters where the temporary folder is itself
  // reached through one.
  std::string path_of(const std::string& name) {
    return fs::canonical(store_.data_dir() / "assets" / "images" / name).string();
  }

  // Arguments that do not parse are recorded as a failure, and the call goes on with a JSON null
  // instead of dereferencing a failed result.
  Result<json::Value> call(const std::string& args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.ok()) << args;
    return get_record_image_path(store_.storage(), settings_, parsed ? *parsed : json::Value(nullptr));
  }
  // A success becomes a text that equals no expected error, so the comparison in the test fails
  // and prints what was served.
  std::string call_error(const std::string& args) {
    auto r = call(args);
    if (r) return "unexpected success: " + json::to_compact(*r);
    return r.error();
  }
  // The path and media type the call hands out.
  std::pair<std::string, std::string> call_ok(const std::string& args) {
    // ASSERT macros need a function returning void, so this uses EXPECT and returns an empty pair
    // by hand. That pair then fails the caller's comparison too, without touching a missing
    // result.
    auto r = call(args);
    EXPECT_TRUE(r.ok()) << args << ": " << (r ? "" : r.error());
    if (!r) return {};
    return {r->as_object().find("path")->as_string(), r->as_object().find("mimeType")->as_string()};
  }

  SeedStore store_;
  Config settings_ = image_path_settings();
};

// Comparing the compact JSON fixes the order of the fields and shows that no others are handed
// out.
TEST_F(RecordImagePathTest, ServesTheVerifiedFileWithTheTypeOfItsContent) {
  add_image_record("img", add_managed("a.png", kImagePathPngBytes));
  auto r = call(R"({"kind":"ocr","recordId":"img"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::to_compact(*r), R"({"kind":"ocr","recordId":"img","path":")" + path_of("a.png") +
                                      R"(","mimeType":"image/png","localClientOnly":true})");

  // A paste image whose name says PNG but whose bytes are a GIF is reported as a GIF.
  add_paste_image("pasted", add_managed("b.png", kImagePathGifBytes));
  EXPECT_EQ(call_ok(R"({"kind":"paste","recordId":"pasted"})"),
            std::make_pair(path_of("b.png"), std::string("image/gif")));
}

TEST_F(RecordImagePathTest, MediaTypeFollowsTheLeadingBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* mime;  // nullptr: not recognised
  };
  // Lengths are given explicitly where the bytes contain NUL, since building from a plain literal
  // would stop at the first one: the webp entry is 4 + 4 + 4 + 4 = 16 bytes. The avif literal is
  // split because the f of "ftyp" is a hex digit and would be read as part of \x1c. Farbfeld
  // counts as recognized although its type is the generic application/octet-stream.
  const Case cases[] = {
      {"jpeg", std::string("\xff\xd8\xff\xe0", 4), "image/jpeg"},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"tiff", std::string("II*\0", 4) + "tail", "image/tiff"},
      {"bmp", "BM0000", "image/bmp"},
      {"ico", std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
      {"pnm", "P6\n1 1\n255\n", "image/x-portable-anymap"},
      {"hdr", "#?RADIANCE\n", "image/vnd.radiance"},
      {"exr", std::string("\x76\x2f\x31\x01\x02", 5), "image/x-exr"},
      {"dds", "DDS |", "image/vnd-ms.dds"},
      {"avif", std::string("\0\0\0\x1c" "ftypavif", 12), "image/avif"},
      {"qoi", "qoif0000", "image/x-qoi"},
      {"farbfeld", "farbfeld0000", "application/octet-stream"},
      {"pcx", std::string("\x0a\x05\x01\x08", 4), "image/vnd.zbrush.pcx"},
      {"text", "just some text", nullptr},
      {"empty", "", nullptr},
      // TGA has no signature: never recognised from content.
      {"tga", std::string("\0\0\2\0\0\0\0\0", 8), nullptr},
  };
  for (const Case& c : cases) {
    // The .bin extension gives no hint of a picture type, so the reported type has to come from
    // the bytes. The case name is both record id and file name and must stay unique in the table.
    add_image_record(c.name, add_managed(std::string(c.name) + ".bin", c.bytes));
    const std::string args = std::string(R"({"kind":"ocr","recordId":")") + c.name + R"("})";
    if (c.mime)
      EXPECT_EQ(call_ok(args).second, c.mime) << c.name;
    else
      EXPECT_EQ(call_error(args), kImageUnrecognised) << c.name;
  }
}

TEST_F(RecordImagePathTest, AnnotatedImagesNeverFallBackToTheOriginal) {
  // Original and rendering use different formats, so the media type alone already shows which file
  // was served.
  const std::int64_t original = add_managed("orig.png", kImagePathPngBytes);
  const std::int64_t rendered = add_managed("rendered.gif", kImagePathGifBytes);
  add_image_record("drawn", original);
  annotate(original, rendered);
  EXPECT_EQ(call_ok(R"({"kind":"ocr","recordId":"drawn"})"),
            std::make_pair(path_of("rendered.gif"), std::string("image/gif")));

  auto state = lookup_record_image(store_.storage(), settings_, "drawn", RecordKind::Ocr);
  ASSERT_TRUE(state.ok()) << state.error();
  // With an annotation the third and fifth values hold the rendered file's key and the fourth is
  // true. For a plain image, as in the last test, they are nullopt, the original's key and false.
  EXPECT_EQ(*state, (RecordImage{true, original, rendered, true, rendered}));

  // Without its rendered file the record has no image to offer, although the original is fine.
  fs::remove(store_.data_dir() / "assets" / "images" / "rendered.gif");
  // Only the file was deleted; its row still says it is present, so the loss has to be noticed on
  // disk.
  EXPECT_EQ(call_error(R"({"kind":"ocr","recordId":"drawn"})"), kImageFileUnavailable);
}

TEST_F(RecordImagePathTest, FilesThatAreGoneOrNoLongerTheRecordedOne) {
  add_image_record("swapped", add_managed("swapped.png", kImagePathPngBytes));
  add_image_record("removed", add_managed("removed.png", kImagePathPngBytes + "x"));
  const std::int64_t absent = add_managed("absent.png", kImagePathPngBytes + "y");
  add_image_record("absent", absent);
  // Here the file stays on disk and only the row says it is gone; that alone must be enough to
  // refuse it.
  store_.exec("UPDATE asset_files SET is_present = 0 WHERE asset_file_pk = ?1", {SqlValue(absent)});
  store_.add_image({.id = "no-file", .result = "text"});
  add_image_record("folder", add_managed("folder.png", kImagePathPngBytes + "z"));

  // Same size, other content.
  std::string other = kImagePathPngBytes;
  // Replacing the last character keeps the length at 8 + 13 = 21 bytes, so a size comparison
  // passes and only the digest reveals the change.
  other.back() = '!';
  tova::testing::write_file(store_.data_dir() / "assets" / "images" / "swapped.png", other);
  fs::remove(store_.data_dir() / "assets" / "images" / "removed.png");
  fs::remove(store_.data_dir() / "assets" / "images" / "folder.png");
  // A folder now has the recorded name, so the path exists but is not a regular file.
  fs::create_directories(store_.data_dir() / "assets" / "images" / "folder.png");

  for (const char* id : {"swapped", "removed", "absent", "no-file", "folder"})
    EXPECT_EQ(call_error(std::string(R"({"kind":"ocr","recordId":")") + id + R"("})"), kImageFileUnavailable) << id;
}

TEST_F(RecordImagePathTest, ChecksBeforeAndAroundTheLookup) {
  const std::int64_t file = add_managed("a.png", kImagePathPngBytes);
  add_image_record("img", file);
  add_paste_image("pasted", add_managed("p.png", kImagePathPngBytes + "p"));
  store_.add_paste({.id = "words", .text = "plain text"});

  const Permissions full = image_path_settings().permissions;
  // Keeps the paste grant, so the general gate still opens and the refusal comes from the check
  // for the kind. Clearing both grants, as in no_paths, is refused at the gate with the other
  // message.
  Permissions images_without_paths = full;
  images_without_paths.image_paths.images = false;
  Permissions no_paths = full;
  no_paths.image_paths = {};
  struct Case {
    const char* name;
    bool ai_enabled;
    Permissions grants;
    std::string args;
    std::string error;  // empty: served
  };
  // One over the limit: 1025 characters are refused as an invalid id, while 1024 pass that check,
  // reach the lookup and are reported as out of scope because no such record exists.
  const std::string long_id(1025, 'i');
  const Case cases[] = {
      {"access off", false, full, R"({"kind":"ocr","recordId":"img"})", kImageGateDenied},
      {"no image path grant", true, no_paths, R"({"kind":"ocr","recordId":"img"})", kImageGateDenied},
      {"missing kind", true, full, R"({"recordId":"img"})", "AI_IMAGE_INVALID_ARGUMENTS: missing field `kind`"},
      {"path_ref", true, full, R"({"kind":"path_ref","recordId":"img"})",
       "AI_IMAGE_UNSUPPORTED_KIND: Only saved OCR and pasted images are supported"},
      {"image paths off for images", true, images_without_paths, R"({"kind":"ocr","recordId":"img"})",
       kImageWorkspaceDenied},
      {"paste still open", true, images_without_paths, R"({"kind":"paste","recordId":"pasted"})", ""},
      {"empty id", true, full, R"({"kind":"ocr","recordId":""})",
       "AI_IMAGE_INVALID_RECORD_ID: Provide a record ID returned by list_records"},
      {"long id", true, full, R"({"kind":"ocr","recordId":")" + long_id + R"("})",
       "AI_IMAGE_INVALID_RECORD_ID: Provide a record ID returned by list_records"},
      {"longest id is looked up", true, full, R"({"kind":"ocr","recordId":")" + std::string(1024, 'i') + R"("})",
       kImageOutOfScope},
      {"text paste", true, full, R"({"kind":"paste","recordId":"words"})",
       "AI_IMAGE_NOT_IMAGE: This pasted record contains text, not a saved image"},
      {"same id, other kind", true, full, R"({"kind":"paste","recordId":"img"})", kImageOutOfScope},
  };
  for (const Case& c : cases) {
    // Start from the baseline in each round so that nothing carries over from the previous case.
    settings_ = image_path_settings();
    settings_.ai_enabled = c.ai_enabled;
    settings_.permissions = c.grants;
    auto r = call(c.args);
    if (c.error.empty())
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r ? "" : r.error());
    else
      EXPECT_EQ(r ? std::string("served") : r.error(), c.error) << c.name;
  }

  settings_ = image_path_settings();
  settings_.ai_enabled = false;
  // While this guard lives, the call is served although AI access is off; the "access off" case
  // has the same settings without it and is refused. It lasts to the end of the test, so refusals
  // that depend on the switch belong above it.
  AssistantCallGuard assistant;
  EXPECT_TRUE(call(R"({"kind":"ocr","recordId":"img"})").ok());
}

TEST_F(RecordImagePathTest, HiddenAndPrivateRecordsAreOutOfScope) {
  const std::int64_t private_tag = store_.add_tag("system:private", "private");
  const std::int64_t hidden_tag = store_.add_tag("tag-hidden", "hidden");
  store_.tag("ocr", add_image_record("secret", add_managed("s.png", kImagePathPngBytes + "s")), private_tag);
  store_.tag("ocr", add_image_record("tagged", add_managed("t.png", kImagePathPngBytes + "t")), hidden_tag);
  // The deleted record still has a good file and carries no tag, so its deletion time is the only
  // thing that takes it out of scope.
  store_.add_image({.id = "deleted", .image_asset_file_pk = add_managed("d.png", kImagePathPngBytes + "d"), .deleted_at_ms = 4});
  // Only the hidden tag is listed. The private record is kept out by its system:private tag and
  // not by this filter.
  settings_.record_filter.excluded_tag_ids = {"tag-hidden"};
  // Redaction serves text; files of private records stay unavailable.
  settings_.record_filter.private_records = PrivateRecordsMode::Redact;
  // Text reading is granted as well, so the refusals below cannot be explained by a missing text
  // permission.
  settings_.permissions.read_text = {.images = true, .paste = true};
  for (const char* id : {"secret", "tagged", "deleted"})
    EXPECT_EQ(call_error(std::string(R"({"kind":"ocr","recordId":")") + id + R"("})"), kImageOutOfScope) << id;
}

TEST_F(RecordImagePathTest, FilePolicyRefusalIsAccessDenied) {
  // A scratch folder of its own keeps the picture out of the store's data folder, where the
  // managed files live.
  ScratchDir outside;
  const fs::path picture = outside.path() / "pictures" / "outside.png";
  add_image_record("external", add_file(picture, kImagePathPngBytes, false));
  const std::string args = R"({"kind":"ocr","recordId":"external"})";

  // Outside the data folder, only the allowed folders are open while access is restricted.
  EXPECT_EQ(call_error(args), "AI_IMAGE_ACCESS_DENIED: The image is outside the authorized folders or record scope");
  // Opening the parent folder is the only change between the refusal and the success.
  settings_.allowed_folders = {(outside.path() / "pictures").string()};
  EXPECT_EQ(call_ok(args), std::make_pair(fs::canonical(picture).string(), std::string("image/png")));

  // The same file also used by a hidden paste item: the policy refuses it.
  const std::int64_t hidden_tag = store_.add_tag("tag-hidden", "hidden");
  // Reads the file key back from the record so that the paste item below shares the same asset row
  // instead of getting a copy.
  const std::int64_t shared = store_.query_i64("SELECT image_asset_file_pk FROM ocr_records WHERE id = 'external'");
  store_.tag("paste", add_paste_image("hidden-paste", shared), hidden_tag);
  settings_.record_filter.excluded_tag_ids = {"tag-hidden"};
  // The requested record is still visible and its folder still allowed; the refusal comes from the
  // other record that uses the file.
  EXPECT_EQ(call_error(args), "AI_IMAGE_ACCESS_DENIED: The image is outside the authorized folders or record scope");
}

TEST_F(RecordImagePathTest, ChangeBetweenTheTwoLooksIsReported) {
  const std::int64_t original = add_managed("orig.png", kImagePathPngBytes);
  add_image_record("img", original);
  auto first = lookup_record_image(store_.storage(), settings_, "img", RecordKind::Ocr);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, (RecordImage{true, original, std::nullopt, false, original}));
  // Passing the unchanged state must succeed first. Otherwise the later refusal could have a cause
  // other than the annotation.
  ASSERT_TRUE(record_image_path_from(store_.storage(), settings_, RecordKind::Ocr, "img", *first).ok());

  // Annotated after the first look: the file checked was the original, so nothing is handed out.
  annotate(original, add_managed("rendered.png", kImagePathPngBytes + "r"));
  // The state passed in still names the original, while a new lookup would now find the rendered
  // file. The mismatch is reported as a change, and the caller has to ask again.
  auto changed = record_image_path_from(store_.storage(), settings_, RecordKind::Ocr, "img", *first);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), "AI_IMAGE_CHANGED: The saved image changed; request its path again");
}

}  // namespace
}  // namespace tova::automation
