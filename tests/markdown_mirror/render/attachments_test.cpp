/*
 * Checks the path from a record's picture to a file in the attachments folder: the format is read
 * from the leading bytes, the source path is chosen from the record, and the bytes are hashed and
 * staged in a temporary file. A plan ends as StagedContent, as KeepContent when the existing
 * attachment can stay, or as an error. The MirrorAttachment tests share scratch folders, a config,
 * a cache and an entry; a test changes one of these and plans again through scope(). The last test
 * renders picture and Markdown together.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <memory>

#include "../files/mirror_scratch.h"
#include "core/crypto.h"
#include "markdown_mirror/render.h"
#include "records/content_browser/labels.h"
#include "support/scoped_env.h"

namespace tova::markdown_mirror {
namespace {

namespace fs = std::filesystem;

const std::string kPngHead("\x89PNG\r\n\x1a\n", 8);
const std::string kGifHead = "GIF89a";

TEST(MirrorImageSniff, SignaturesDecideTheFormat) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<ImageFormat> format;
  };
  // Samples with a NUL byte get an explicit length, because a plain literal would end at the first
  // NUL: the WebP sample would shrink from 16 bytes to 5. WebP and WAVE both start with RIFF and a
  // size, so bytes 8 to 11 have to tell them apart.
  const Case cases[] = {
      {"png", kPngHead + "IHDR", ImageFormat::Png},
      {"png cut short", kPngHead.substr(0, 7), std::nullopt},
      {"jpeg", "\xFF\xD8\xFF\xE0JFIF", ImageFormat::Jpeg},
      {"gif87a", "GIF87a..", ImageFormat::Gif},
      {"gif89a", "GIF89a..", ImageFormat::Gif},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), ImageFormat::Webp},
      {"riff wave", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
      {"bmp", "BM\x36\x10", ImageFormat::Bmp},
      {"tiff little", std::string("II*\0", 4), std::nullopt},
      {"tiff big", std::string("MM\0*", 4), std::nullopt},
      {"svg", "<svg xmlns=", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image_format(c.bytes), c.format) << c.name;
  EXPECT_EQ(image_extension(ImageFormat::Jpeg), "jpg");
  EXPECT_EQ(image_extension(ImageFormat::Webp), "webp");
}

// An OCR record takes the edited image before the plain one and does not fall back to its file
// path. Paste and PathRef records use the file path, and only when the paste kind is exactly
// `image`, in lower case. A redacted record yields no picture even with an image path set.
TEST(MirrorImageSource, ChosenByKindAndPasteKind) {
  struct Case {
    const char* name;
    RecordKind kind;
    std::optional<std::string> paste_kind, file, image, edited;
    bool redacted;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"ocr edited first", RecordKind::Ocr, std::nullopt, "/f", "/i", "/e", false, fs::path("/e")},
      {"ocr image", RecordKind::Ocr, std::nullopt, "/f", "/i", std::nullopt, false, fs::path("/i")},
      {"ocr none", RecordKind::Ocr, std::nullopt, "/f", std::nullopt, std::nullopt, false, std::nullopt},
      {"paste image", RecordKind::Paste, "image", "/f", "/i", std::nullopt, false, fs::path("/f")},
      {"paste text", RecordKind::Paste, "text", "/f", "/i", std::nullopt, false, std::nullopt},
      {"paste Image case", RecordKind::Paste, "Image", "/f", std::nullopt, std::nullopt, false, std::nullopt},
      {"path image", RecordKind::PathRef, "image", "/f", std::nullopt, std::nullopt, false, fs::path("/f")},
      {"path file", RecordKind::PathRef, "file", "/f", std::nullopt, std::nullopt, false, std::nullopt},
      {"redacted", RecordKind::Ocr, std::nullopt, std::nullopt, "/i", std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    MirrorRecord record;
    record.record.kind = c.kind;
    record.record.paste_kind = c.paste_kind;
    record.record.file_path = c.file;
    record.record.image_path = c.image;
    record.record.edited_image_path = c.edited;
    record.redacted = c.redacted;
    EXPECT_EQ(record_image_source(record), c.expected) << c.name;
  }
}

// `scratch` comes first because `data` and `output` are built from its path, and members are
// initialised in declaration order and destroyed in reverse.
struct MirrorAttachment : ::testing::Test {
  mirror_testing::MirrorScratch scratch;
  fs::path data = scratch.path() / "data";
  fs::path output = scratch.path() / "out";
  MirrorConfig config;
  Cache cache;
  std::atomic<bool> cancel{false};
  bool verify = false;
  Entry entry;

  MirrorAttachment() {
    fs::create_directories(data / "images");
    fs::create_directories(output);
    entry.kind = RecordKind::Ocr;
    entry.id = "img-1";
  }
  // Tests call this afresh for each plan, so that a changed `config` or `verify` takes effect. As
  // the method is const, the cache and the cancel flag go out as pointers to const: planning can
  // read them but not update them.
  RenderScope scope() const { return RenderScope{output, data, config, "en", &cache, &cancel, verify}; }
  std::string key() const { return hashed_record_key(entry.kind, entry.id); }
  fs::path image(const std::string& name, const std::string& bytes) const {
    const fs::path path = data / "images" / name;
    mirror_testing::write_test_file(path, bytes);
    return path;
  }
  // A refused source can leave the attachments folder uncreated, so a missing folder counts as
  // zero temporary files.
  int temp_files() const {
    return fs::exists(output / "attachments") ? mirror_testing::temp_files_in(output / "attachments") : 0;
  }
};

TEST_F(MirrorAttachment, GifNamedPngIsStagedAsGifWithItsDigest) {
  const std::string bytes = kGifHead + std::string(70'000, 'g');
  auto planned = plan_record_attachment_in(scope(), entry, image("shot.png", bytes));
  ASSERT_TRUE(planned) << planned.error();
  EXPECT_EQ(planned->path, "attachments/" + key() + ".gif");
  // This pointer looks into `planned`, so it must not be used once `planned` is overwritten at the
  // end of the test.
  auto* staged = std::get_if<StagedContent>(&planned->content);
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(staged->digest, sha256_hex_of(bytes));
  EXPECT_EQ(staged->size, bytes.size());
  // Fully written, in the destination's folder, and not the attachment's own name.
  EXPECT_EQ(staged->file.path().parent_path(), output / "attachments");
  EXPECT_EQ(mirror_testing::read_test_file(staged->file.path()), bytes);
  EXPECT_FALSE(fs::exists(output / planned->path));
  // Dropping the plan removes the staged file.
  planned = err(std::string("dropped"));
  EXPECT_EQ(temp_files(), 0);
}

TEST_F(MirrorAttachment, RefusedSources) {
  // This file holds a full PNG signature, so its refusal below, directly and through the link, can
  // only come from where it lies.
  const fs::path outside = scratch.path() / "outside.png";
  mirror_testing::write_test_file(outside, kPngHead);
  fs::create_directories(data / "images" / "folder.png");
  fs::create_symlink(outside, data / "images" / "link.png");
  struct Case {
    const char* name;
    fs::path source;
    std::string_view error;
  };
  const Case cases[] = {
      {"missing", data / "images" / "gone.png", kMirrorImageUnavailable},
      {"outside the data folder", outside, kMirrorUnsafeImage},
      {"link leading outside", data / "images" / "link.png", kMirrorUnsafeImage},
      {"a folder", data / "images" / "folder.png", kMirrorUnsafeImage},
      {"tiff", image("scan.png", std::string("II*\0", 4) + "rest"), kMirrorUnsafeImage},
      {"text", image("note.jpg", "hello"), kMirrorUnsafeImage},
  };
  for (const auto& c : cases) {
    const auto planned = plan_record_attachment_in(scope(), entry, c.source);
    ASSERT_FALSE(planned) << c.name;
    EXPECT_EQ(planned.error(), c.error) << c.name;
  }
  // A refusal has to come before the output side is touched: after six refused sources, not even
  // the folder exists.
  EXPECT_FALSE(fs::exists(output / "attachments"));

  // External images are copied only when allowed; a link is followed to its target.
  config.allow_external_images = true;
  for (const auto& source : {outside, data / "images" / "link.png"}) {
    const auto planned = plan_record_attachment_in(scope(), entry, source);
    ASSERT_TRUE(planned) << planned.error();
    EXPECT_EQ(planned->path, "attachments/" + key() + ".png");
  }
}

// The picture itself is acceptable, so the error can only concern the output folder. `elsewhere`
// must stay empty, which also rules out a temporary file left behind through the link.
TEST_F(MirrorAttachment, LinkedAttachmentsFolderIsRefusedAndNothingWrittenThrough) {
  const fs::path elsewhere = scratch.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, output / "attachments");
  const auto planned = plan_record_attachment_in(scope(), entry, image("a.png", kPngHead));
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error(), kMirrorUnsafePath);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(MirrorAttachment, SizeLimitIsInclusive) {
  // With this limit, 8 signature bytes plus `kMib` - 8 filler bytes land exactly on the maximum
  // and pass; one more byte fails.
  config.max_image_mib = 1;
  const std::string exact = kPngHead + std::string(kMib - kPngHead.size(), 'p');
  auto planned = plan_record_attachment_in(scope(), entry, image("exact.png", exact));
  ASSERT_TRUE(planned) << planned.error();
  EXPECT_EQ(std::get<StagedContent>(planned->content).size, kMib);

  const auto over = plan_record_attachment_in(scope(), entry, image("over.png", exact + "x"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kMirrorImageTooLarge);
}

// The attachment on disk equals the source in all three cases; what varies is the digest in
// `entry.files`. Equal bytes alone do not keep the file: the entry must also have recorded that
// digest, otherwise the picture is staged again.
TEST_F(MirrorAttachment, ExistingAttachmentWithTheRecordedDigestIsKept) {
  const std::string bytes = kPngHead + "body";
  const fs::path source = image("a.png", bytes);
  const std::string path = "attachments/" + key() + ".png";
  fs::create_directories(output / "attachments");
  mirror_testing::write_test_file(output / path, bytes);

  struct Case {
    const char* name;
    std::optional<std::string> recorded;
    bool kept;
  };
  const Case cases[] = {
      {"recorded digest equal", sha256_hex_of(bytes), true},
      {"recorded digest differs", sha256_hex_of("other"), false},
      {"not recorded", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Drops the digest of the previous case; otherwise the last case would still find one
    // recorded.
    entry.files.clear();
    if (c.recorded) entry.files[path] = *c.recorded;
    auto planned = plan_record_attachment_in(scope(), entry, source);
    ASSERT_TRUE(planned) << c.name << ": " << planned.error();
    EXPECT_EQ(planned->path, path) << c.name;
    EXPECT_EQ(std::holds_alternative<KeepContent>(planned->content), c.kept) << c.name;
    if (!c.kept) EXPECT_EQ(std::get<StagedContent>(planned->content).digest, sha256_hex_of(bytes)) << c.name;
  }
}

TEST_F(MirrorAttachment, SeenStampsReuseWithoutReadingUnlessVerifying) {
  const std::string bytes = kPngHead + "body";
  const fs::path source = image("a.png", bytes);
  const std::string path = "attachments/" + key() + ".png";
  fs::create_directories(output / "attachments");
  // Different bytes than the source: only a reuse that reads nothing can keep it.
  mirror_testing::write_test_file(output / path, "not the image");
  // This digest agrees with the bytes on disk but not with the source, so a comparison with the
  // source's digest would lead to staging.
  entry.files[path] = sha256_hex_of("not the image");
  Seen seen;
  seen.source = SeenSource{fs::canonical(source).string(), *file_stamp(source)};
  seen.files[path] = *file_stamp(output / path);
  cache.records[key()] = seen;

  auto planned = plan_record_attachment_in(scope(), entry, source);
  ASSERT_TRUE(planned) << planned.error();
  EXPECT_TRUE(std::holds_alternative<KeepContent>(planned->content));

  // Each call below runs with one condition for reuse broken and expects a new staged copy. The
  // ASSERT returns from the lambda only, so one failing check does not stop those after it.
  const auto staged_again = [&](const char* name) {
    auto again = plan_record_attachment_in(scope(), entry, source);
    ASSERT_TRUE(again) << name << ": " << again.error();
    EXPECT_TRUE(std::holds_alternative<StagedContent>(again->content)) << name;
  };
  verify = true;
  staged_again("full verification");
  verify = false;

  // The stamp stays right and only the path differs: equal size and time do not make another file
  // count as the same source.
  cache.records[key()].source->path = (data / "images" / "b.png").string();
  staged_again("another source");
  cache.records[key()] = seen;

  cache.records[key()].source->stamp.size += 1;
  staged_again("source stamp moved");
  cache.records[key()] = seen;

  cache.records[key()].files[path].mtime_ns += 1;
  staged_again("attachment stamp moved");
  cache.records[key()] = seen;

  // The cache still holds matching stamps, but they cannot keep a file that the entry does not
  // list.
  entry.files.clear();
  staged_again("entry no longer lists it");
}

TEST_F(MirrorAttachment, SourceChangedWhileCopiedLeavesNoTemporaryFile) {
  const fs::path source = image("a.png", kPngHead + std::string(200'000, 'c'));
  bool grown = false;
  // Appends four bytes to the source at the first temporary write and still returns success, so
  // the failure must come from the check of the source, not from the hook. `grown` limits this to
  // one time and later proves that the hook ran.
  ScopedFaultHook hook([&](FileStep step, const fs::path&) -> Status<> {
    if (step == FileStep::WriteTemp && !grown) {
      grown = true;
      std::ofstream(source, std::ios::binary | std::ios::app) << "more";
    }
    return ok_status();
  });
  const auto planned = plan_record_attachment_in(scope(), entry, source);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error(), kMirrorRecordChanged);
  EXPECT_TRUE(grown);
  EXPECT_EQ(temp_files(), 0);
}

TEST_F(MirrorAttachment, FailuresWhileStagingRemoveTheTemporaryFile) {
  const fs::path source = image("a.png", kPngHead + std::string(100'000, 'c'));
  {
    // The inner scope ends the hook, so the injected failure cannot affect the cancelled plan that
    // follows.
    ScopedFaultHook hook([](FileStep step, const fs::path&) -> Status<> {
      if (step == FileStep::SyncFile) return err(std::string("injected sync failure"));
      return ok_status();
    });
    const auto planned = plan_record_attachment_in(scope(), entry, source);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error(), "injected sync failure");
    EXPECT_EQ(temp_files(), 0);
  }
  // The flag is set before planning starts, so this covers a cancel that is already pending, not
  // one arriving in mid-copy.
  cancel = true;
  const auto cancelled = plan_record_attachment_in(scope(), entry, source);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), kMirrorCancelled);
  EXPECT_EQ(temp_files(), 0);
}

TEST_F(MirrorAttachment, CopyHashesStreamsAndChecksTheLimit) {
  const std::string bytes(150'000, 'z');
  const fs::path source = image("raw.bin", bytes);
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat info{};
  ASSERT_EQ(::fstat(fd, &info), 0);

  auto copied = copy_and_hash_image_in(nullptr, fd, bytes.size(), nullptr);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->bytes, bytes.size());
  EXPECT_EQ(copied->digest, sha256_hex_of(bytes));
  EXPECT_TRUE(check_source_unchanged(fd, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec, copied->bytes));
  // A short read, a size or a time that moved: changed.
  struct Changed {
    std::uint64_t size;
    std::int64_t s, ns;
    std::uint64_t read;
  };
  // Each row breaks one thing. In the second, the size and the count of bytes read agree with each
  // other at 150,001 but not with the file, so the file itself has to be looked at again. In the
  // last, the modulo keeps the nanoseconds below one billion.
  const Changed changed[] = {
      {static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec, bytes.size() - 1},
      {bytes.size() + 1, info.st_mtim.tv_sec, info.st_mtim.tv_nsec, bytes.size() + 1},
      {bytes.size(), info.st_mtim.tv_sec - 1, info.st_mtim.tv_nsec, bytes.size()},
      {bytes.size(), info.st_mtim.tv_sec, (info.st_mtim.tv_nsec + 1) % 1'000'000'000, bytes.size()},
  };
  for (const auto& c : changed) {
    const auto status = check_source_unchanged(fd, c.size, c.s, c.ns, c.read);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), kMirrorRecordChanged);
  }

  // Both copies share one descriptor, so the offset goes back to 0; starting at the end would
  // leave nothing to measure against the limit.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  const auto too_large = copy_and_hash_image_in(nullptr, fd, bytes.size() - 1, nullptr);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), kMirrorImageTooLarge);
  ::close(fd);
}

struct MirrorRenderWithImage : MirrorAttachment {
  ::tova::testing::ScopedEnvVar tz{"TZ", std::string("UTC")};
  // Member initialisers run before this body, so `tzset` already reads the new TZ value.
  MirrorRenderWithImage() { ::tzset(); }
  ~MirrorRenderWithImage() override { ::tzset(); }
};

TEST_F(MirrorRenderWithImage, AttachmentComesFirstAndIsEmbeddedInTheBody) {
  MirrorRecord record;
  record.record.kind = RecordKind::Ocr;
  record.record.id = entry.id;
  record.record.timestamp = 1741943107000;
  record.record.content = "text";
  record.record.image_path = image("a.bmp", "BM" + std::string(40, 'b')).string();
  record.title = "T";
  const std::string attachment = "attachments/" + key() + ".bmp";

  // Both link styles name the same attachment. The standard link climbs three folders, because the
  // Markdown file lies in a year and month folder under notes; the wiki link starts from the
  // output folder.
  for (const bool obsidian : {false, true}) {
    config.obsidian_links = obsidian;
    auto outputs = render_record_files_in(scope(), entry, record, {});
    ASSERT_TRUE(outputs) << outputs.error();
    ASSERT_EQ(outputs->size(), 2u);
    EXPECT_EQ((*outputs)[0].path, attachment);
    EXPECT_TRUE(std::holds_alternative<StagedContent>((*outputs)[0].content));
    const std::string& text = std::get<std::string>((*outputs)[1].content);
    const std::string embed = obsidian ? "![[" + attachment + "]]" : "![](../../../" + attachment + ")";
    // Starting the search at the closing line of the front matter pins the embed as the first part
    // of the body.
    EXPECT_NE(text.find("\n---\n\n" + embed + "\n\ntext\n"), std::string::npos) << text;
  }

  // An image that cannot be copied fails the whole render.
  record.record.image_path = (data / "images" / "missing.png").string();
  const auto failed = render_record_files_in(scope(), entry, record, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kMirrorImageUnavailable);
}

}  // namespace
}  // namespace tova::markdown_mirror
