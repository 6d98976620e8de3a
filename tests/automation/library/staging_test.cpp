// Staging of the images AI clients hand in: the size bound, the kinds of files refused, format
// recognition (PCX included), the full decode, the private staging folder and the staged copy's
// life.
#include "support/ended_process.h"
#include "automation/library/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/image_fixtures.h"
#include "support/scratch.h"

namespace tova::automation {
namespace {

namespace fs = std::filesystem;
namespace fx = tova::image::fixtures;
using fx::Bytes;

// Points XDG_CACHE_HOME at a scratch folder for the test and puts the old value back.
class StagingFixture : public ::testing::Test {
 protected:
  // The cache folder itself is not made here, only the sources folder, so each test starts with no
  // staging folder and stage_ai_image has to make the levels it needs.
  void SetUp() override {
    // Copied into a string before setenv runs, because the pointer getenv returns may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv("XDG_CACHE_HOME")) saved_cache_ = old;
    ::setenv("XDG_CACHE_HOME", cache().c_str(), 1);
    fs::create_directories(sources());
  }
  void TearDown() override {
    // An unset variable and an empty one are different states: no saved value means unset again,
    // while a saved empty string is put back as empty.
    if (saved_cache_) {
      ::setenv("XDG_CACHE_HOME", saved_cache_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
  }

  fs::path cache() const { return scratch_.path() / "cache"; }
  // Where the tests expect stage_ai_image to put its copies, given XDG_CACHE_HOME. The sources
  // folder lies beside the cache, so a source file never shows up among the staged ones.
  fs::path staging() const { return cache() / "com.pelkaro.desktop" / "ai-tmp"; }
  fs::path sources() const { return scratch_.path() / "src"; }
  fs::path write_source(const std::string& name, const Bytes& bytes) const {
    const fs::path path = sources() / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes are on disk before the path is handed out.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // A folder that does not exist counts as empty, since directory_iterator would throw on it.
  // "Nothing staged" therefore holds whether a refusal came before or after the folder was made.
  std::vector<fs::path> staged_files() const {
    std::vector<fs::path> out;
    if (!fs::exists(staging())) return out;
    for (const auto& entry : fs::directory_iterator(staging())) out.push_back(entry.path());
    return out;
  }

  tova::testing::ScratchDir scratch_;
  std::optional<std::string> saved_cache_;
};

Bytes staging_small_png() {
  fx::PngSpec spec;
  spec.width = 2;
  spec.height = 2;
  // One byte a pixel: 2 x 2 = 4.
  spec.rows = Bytes(4, 0x80);
  return fx::make_png(spec);
}

Bytes staging_read(const fs::path& path) {
  // Stream buffer iterators take the raw bytes, whitespace included. A file that cannot be opened
  // reads as empty, so a comparison with real image bytes fails rather than throws.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST_F(StagingFixture, AcceptedFormatsAreCopiedPrivatelyAndRemovedWithTheHandle) {
  const Bytes rgb(4 * 4 * 3, 0x40);
  const Bytes rgba(4 * 4 * 4, 0x40);
  fx::TiffSpec tiff;
  tiff.width = 2;
  tiff.height = 2;
  tiff.samples_data = Bytes(4, 7);
  // The source names differ from the staged extensions on purpose: "b.jpeg" becomes jpg, "d.tif"
  // becomes tiff and "e" has no extension at all, so the staged extension must come from the
  // recognised format.
  const struct {
    std::string name;
    Bytes bytes;
    image::Format format;
    std::string extension;
  } cases[] = {
      {"a.png", staging_small_png(), image::Format::Png, "png"},
      {"b.jpeg", fx::make_jpeg(4, 4, 3, rgb), image::Format::Jpeg, "jpg"},
      {"c.bmp", fx::make_bmp(4, 4, 24, rgb), image::Format::Bmp, "bmp"},
      {"d.tif", fx::make_tiff(tiff, scratch_.path()), image::Format::Tiff, "tiff"},
      {"e", fx::make_webp_lossless(4, 4, rgba), image::Format::WebP, "webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = write_source(c.name, c.bytes);
    fs::path kept;
    {
      auto staged = stage_ai_image(source);
      ASSERT_TRUE(staged.ok()) << staged.error();
      // A copy of the path that outlives the handle, for the check after the block that the file
      // is gone.
      kept = staged->path();
      EXPECT_EQ(staged->format(), c.format);
      // canonical() resolves links in the scratch path and needs an existing folder, so it can
      // only be asked after staging.
      EXPECT_EQ(kept.parent_path(), fs::canonical(staging()));
      // "tovaline-ai-", the writer's process id, "-", six letters or digits, the extension.
      const std::string name = kept.filename().string();
      const std::string writer = "tovaline-ai-" + std::to_string(::getpid()) + "-";
      // With process id 4242 and "png" the writer part is 12 + 4 + 1 = 17 characters, and the
      // whole name 17 + 6 + 1 + 3 = 27. This is an ASSERT because the substr below throws when the
      // name is shorter than the writer part.
      ASSERT_EQ(name.size(), writer.size() + 6 + 1 + c.extension.size()) << name;
      EXPECT_TRUE(name.starts_with(writer)) << name;
      EXPECT_TRUE(name.ends_with("." + c.extension)) << name;
      for (char ch : name.substr(writer.size(), 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << name;
      EXPECT_EQ(staged_image_writer(name), ::getpid());
      // The copy is byte for byte the source; the decode only checks it and nothing is encoded
      // again.
      EXPECT_EQ(staging_read(kept), c.bytes);
      struct stat st {};
      ASSERT_EQ(::stat(kept.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);

      // Moving the handle keeps one owner of the file.
      StagedImage moved = std::move(*staged);
      EXPECT_EQ(moved.path(), kept);
      EXPECT_TRUE(fs::exists(kept));
    }
    // Both handles, the moved-from one included, have been destroyed by now.
    EXPECT_FALSE(fs::exists(kept));
  }
  struct stat folder {};
  ASSERT_EQ(::stat(staging().c_str(), &folder), 0);
  // The folder outlives its files: handles remove only their own copy, and the folder keeps
  // owner-only access.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_TRUE(staged_files().empty());
}

TEST_F(StagingFixture, RefusalsInTheirOrderLeaveNothingStaged) {
  const Bytes png = staging_small_png();
  // A PNG signature and its IHDR chunk take 8 + 25 = 33 bytes, so 40 bytes keep a readable header
  // and break off in the next chunk. The format is recognised and only the full decode can refuse
  // it.
  Bytes truncated(png.begin(), png.begin() + 40);
  fx::PngSpec wide;
  wide.width = 40000;
  wide.height = 10;
  // 40000 x 10 is just 400000 bytes of pixels, far below the file size bound, so the refusal is
  // due to the dimensions and not to the size.
  wide.rows = Bytes(40000 * 10, 0);
  fx::GifSpec gif;
  gif.palette = {0, 0, 0, 255, 255, 255};
  gif.indices = {1};
  Bytes pcx = fx::bytes_of(std::string("\x0a\x05\x01\x08", 4));
  pcx.resize(128, 0);
  Bytes text_as_png = fx::bytes_of("just some words, not an image at all\n");

  fs::create_directories(sources() / "folder");
  const fs::path fifo = sources() / "fifo.png";
  // A blocking open of a FIFO with no writer waits forever, so this case would hang, not fail, if
  // the file were opened that way before its kind was known.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link's target is a valid PNG, which leaves the link itself as the only ground for refusal.
  const fs::path real = write_source("real.png", png);
  const fs::path link = sources() / "link.png";
  fs::create_symlink(real, link);

  // The texts tell the stages apart. The 15-byte file still has its whole PNG signature but counts
  // as invalid, being too short to examine. Plain text is an unknown format, whereas GIF, ICO and
  // PCX are recognised and answered with the list of accepted formats.
  const struct {
    std::string label;
    fs::path path;
    std::string text;
  } cases[] = {
      {"missing", sources() / "missing.png", "Cannot read image"},
      // A link put where the accepted file was is not followed.
      {"link", link, "Cannot read image"},
      {"folder", sources() / "folder", "Choose an image file up to 64 MiB"},
      {"fifo", fifo, "Choose an image file up to 64 MiB"},
      {"short", write_source("short.png", Bytes(png.begin(), png.begin() + 15)), "Invalid image"},
      {"text", write_source("text.png", text_as_png), "Unsupported image format"},
      {"gif", write_source("a.gif", fx::make_gif(gif)), "Supported image formats: PNG, JPEG, BMP, TIFF, WebP"},
      {"ico", write_source("a.ico", fx::make_ico(png, 2, 2, 32)), "Supported image formats: PNG, JPEG, BMP, TIFF, WebP"},
      {"pcx", write_source("a.pcx", pcx), "Supported image formats: PNG, JPEG, BMP, TIFF, WebP"},
      {"truncated", write_source("cut.png", truncated), "Image is invalid or too large to decode"},
      {"too wide", write_source("wide.png", fx::make_png(wide)), "Image is invalid or too large to decode"},
  };
  for (const auto& c : cases) {
    auto staged = stage_ai_image(c.path);
    ASSERT_FALSE(staged.ok()) << c.label;
    EXPECT_EQ(staged.error(), c.text) << c.label;
    EXPECT_TRUE(staged_files().empty()) << c.label;
  }
}

TEST_F(StagingFixture, SizeBoundIsExactlySixtyFourMebibytes) {
  // A PNG signature padded with zeros: exactly at the bound the size checks pass and the decode
  // refuses it; one byte more is refused before anything is read.
  const Bytes signature = fx::bytes_of("\x89PNG\r\n\x1a\n");
  const fs::path at_bound = write_source("bound.png", signature);
  // resize_file fills the added length with zeros, so a file of the full size needs no buffer of
  // that size in the test.
  fs::resize_file(at_bound, kMaxAiImageBytes);
  const fs::path above = write_source("above.png", signature);
  fs::resize_file(above, kMaxAiImageBytes + 1);

  auto bound = stage_ai_image(at_bound);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), "Image is invalid or too large to decode");
  auto big = stage_ai_image(above);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "Choose an image file up to 64 MiB");
}

TEST_F(StagingFixture, StagingFolderMustBePrivateAndNoLink) {
  const fs::path source = write_source("a.png", staging_small_png());
  const fs::path app = cache() / "com.pelkaro.desktop";

  // A staging level that others may enter is refused, and so is a link in its place.
  fs::create_directories(staging());
  // create_directories leaves modes to the umask, so the upper level is made private explicitly;
  // the 0755 below it is then the only thing wrong.
  fs::permissions(app, fs::perms(0700));
  fs::permissions(staging(), fs::perms(0755));
  auto open_folder = stage_ai_image(source);
  ASSERT_FALSE(open_folder.ok());
  EXPECT_EQ(open_folder.error(), "Cannot stage image");
  // The reverse case: the staging level is private again and its parent is open to the group, so
  // both levels have to be checked.
  fs::permissions(app, fs::perms(0750));
  fs::permissions(staging(), fs::perms(0700));
  EXPECT_EQ(stage_ai_image(source).error(), "Cannot stage image");
  fs::permissions(app, fs::perms(0700));

  // remove() takes a directory only when it is empty, so this also relies on the refusals above
  // having left no file. The link's target gets mode 0700 so that being a link is all that can be
  // held against it.
  fs::remove(staging());
  fs::create_directories(scratch_.path() / "elsewhere");
  fs::permissions(scratch_.path() / "elsewhere", fs::perms(0700));
  fs::create_directory_symlink(scratch_.path() / "elsewhere", staging());
  auto linked = stage_ai_image(source);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "Cannot stage image");
  EXPECT_TRUE(fs::is_empty(scratch_.path() / "elsewhere"));

  // Put right, the same file stages.
  fs::remove(staging());
  // remove() took away the link and not its target, so staging makes a new folder here. The handle
  // is a temporary and its copy goes at the end of the statement.
  EXPECT_TRUE(stage_ai_image(source).ok());
}

using ::tova::testing::ended_process_id;

// A copy staged by a process killed during its tool call stays behind; the next start removes the
// copies of processes that have ended and nothing else: a running process's copies (this one's,
// and another's), other names, folders and links stay.
TEST_F(StagingFixture, StartUpSweepRemovesTheCopiesOfEndedProcessesOnly) {
  // No staging folder yet: the sweep makes none.
  EXPECT_TRUE(remove_staged_images_of_ended_processes().empty());
  EXPECT_FALSE(fs::exists(cache() / "com.pelkaro.desktop"));

  const fs::path source = write_source("a.png", staging_small_png());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t killed = ::fork();
  // The child's copy carries the child's process id. Leaving through _exit runs no destructors, so
  // the handle never removes the file, and the path reaches the parent through the pipe.
  if (killed == 0) {
    // Staged, then gone without a chance to clean up, as under kill -9.
    auto staged = stage_ai_image(source);
    const std::string path = staged ? staged->path().string() : std::string();
    (void)::write(pipe_fds[1], path.data(), path.size());
    ::_exit(staged ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string left_path(4096, '\0');
  // The parent has closed its own write end first; otherwise this read would block for good if the
  // child wrote nothing.
  const ssize_t got = ::read(pipe_fds[0], left_path.data(), left_path.size());
  ::close(pipe_fds[0]);
  int status = 0;
  // Reaping matters for the sweep: until it is waited for, an ended child remains a zombie whose
  // id still exists and can be signalled.
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(got, 0);
  left_path.resize(static_cast<std::size_t>(got));
  const fs::path left(left_path);
  ASSERT_TRUE(fs::exists(left));
  EXPECT_EQ(staged_image_writer(left.filename().string()), killed);

  // A running process of another id: a child waiting for its pipe to close.
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t running = ::fork();
  // The child closes its inherited write end, or its read would never see end of file when the
  // parent closes the other one.
  if (running == 0) {
    ::close(hold[1]);
    char byte;
    (void)::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(hold[0]);

  auto own = stage_ai_image(source);  // this process's copy, held through the sweep
  ASSERT_TRUE(own.ok()) << own.error();

  const std::string dead = std::to_string(ended_process_id());
  const std::string alive = std::to_string(running);
  enum Kind { File, Dir, Link };
  struct Case {
    std::string name;
    Kind kind;
    bool remains;
  };
  // The first five differ only in extension, one for each accepted format, and are the ones to go.
  // The later file names each break one part of the pattern, such as five or seven characters,
  // capitals, a foreign extension or a leading zero in the id. The last two have a matching name
  // but are not regular files.
  const Case cases[] = {
      {"tovaline-ai-" + dead + "-abc123.png", File, false},
      {"tovaline-ai-" + dead + "-zz9zz9.jpg", File, false},
      {"tovaline-ai-" + dead + "-000000.webp", File, false},
      {"tovaline-ai-" + dead + "-q1w2e3.tiff", File, false},
      {"tovaline-ai-" + dead + "-q1w2e3.bmp", File, false},
      {"tovaline-ai-" + alive + "-abc123.png", File, true},
      {"tovaline-ai-1-abc123.png", File, true},                  // a process we may not signal
      {"tovaline-ai-abc123.png", File, true},                    // no writer to ask about
      {"tovaline-ai-" + dead + "-abc12.png", File, true},
      {"tovaline-ai-" + dead + "-abc1234.png", File, true},
      {"tovaline-ai-" + dead + "-ABC123.png", File, true},
      {"tovaline-ai-" + dead + "-abc123.gif", File, true},
      {"tovaline-ai-" + dead + "-abc123.png.bak", File, true},
      {"tovaline-ai-0" + dead + "-abc123.png", File, true},
      {"other-" + dead + "-abc123.png", File, true},
      {"tovaline-ai-" + dead + "-dir000.png", Dir, true},
      {"tovaline-ai-" + dead + "-lnk000.png", Link, true},
  };
  for (const auto& c : cases) {
    const fs::path path = staging() / c.name;
    if (c.kind == File) std::ofstream(path) << "partial";
    if (c.kind == Dir) fs::create_directories(path);
    if (c.kind == Link) fs::create_symlink(source, path);
  }

  const std::vector<fs::path> removed = remove_staged_images_of_ended_processes();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(own->path()));
  // symlink_status looks at the entry itself, so the link case asks whether the link remains and
  // not whether its target does.
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(staging() / c.name)), c.remains) << c.name;
  // Five files from the table and the copy the first child left: 5 + 1 = 6.
  EXPECT_EQ(removed.size(), 6u);
  // The link in the staging folder points at this file, so it would be lost if the sweep removed
  // what a link leads to.
  EXPECT_TRUE(fs::exists(source));

  ::close(hold[1]);
  // Closing the write end just before gives the child end of file and lets it exit; waiting first
  // would block forever.
  ASSERT_EQ(::waitpid(running, &status, 0), running);
}

TEST(StagingNames, WriterOfAStagedCopy) {
  EXPECT_EQ(staged_image_writer("tovaline-ai-4242-a1b2c3.png"), 4242);
  EXPECT_EQ(staged_image_writer("tovaline-ai-4242-a1b2c3.jpg"), 4242);
  // The largest 32-bit signed process id; one more, 2147483648, is among the refused names below
  // and must not wrap round.
  EXPECT_EQ(staged_image_writer("tovaline-ai-2147483647-a1b2c3.bmp"), 2147483647);
  // Only the plain decimal id of a possible writer is accepted: a missing id, 0 and a sign give no
  // answer, nor does any fault in the six characters, the extension or the prefix.
  for (const char* name : {"tovaline-ai-a1b2c3.png", "tovaline-ai-0-a1b2c3.png", "tovaline-ai-2147483648-a1b2c3.png",
                           "tovaline-ai--a1b2c3.png", "tovaline-ai-42-a1b2c.png", "tovaline-ai-42-a1b2c3",
                           "tovaline-ai-42-a1b2c3.", "tovaline-ai-42-a1b2c3.PNG", "tovaline-ai-+42-a1b2c3.png",
                           "tovaline-ai-42-a1_2c3.png", "xtovaline-ai-42-a1b2c3.png"})
    EXPECT_EQ(staged_image_writer(name), std::nullopt) << name;
}

TEST(StagingFormats, PcxIsRecognisedButNotDecoded) {
  const struct {
    // Built with an explicit length because some headers hold a zero byte, at which a string made
    // from a bare literal would end: "\x0a\x00\x01\x08" would shrink to one byte.
    std::string header;
    std::optional<image::Format> format;
  } cases[] = {
      {std::string("\x0a\x00\x01\x08", 4), image::Format::Pcx},
      {std::string("\x0a\x05\x01\x01", 4), image::Format::Pcx},
      {std::string("\x0a\x01\x01\x08", 4), std::nullopt},  // no such version
      {std::string("\x0a\x05\x00\x08", 4), std::nullopt},  // not run-length encoded
      {std::string("\x0a", 1), std::nullopt},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the unprintable header bytes so that a failure names its case legibly.
    EXPECT_EQ(image::guess_format(fx::bytes_of(c.header)), c.format) << ::testing::PrintToString(c.header);
  }
  EXPECT_EQ(image::format_name(image::Format::Pcx), "Pcx");
  Bytes pcx = fx::bytes_of(std::string("\x0a\x05\x01\x08", 4));
  pcx.resize(128, 0);
  const auto decoded = image::decode_any(pcx);
  ASSERT_FALSE(decoded.ok());
  // The message carries the format's name, which shows that decode_any recognised the header
  // before refusing it. stage_ai_image answers the same bytes with its own list of accepted
  // formats instead.
  EXPECT_EQ(decoded.error().text, "The image format Pcx is not supported");
}

}  // namespace
}  // namespace tova::automation
