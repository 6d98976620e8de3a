/*
 * Checks how the mirror claims an output folder and recognises it later. The first tests cover the
 * path building and the marker JSON without touching the disk; the fixture tests then run
 * open_mirror_output on scratch folders. The marker file decides ownership: an empty folder is
 * claimed by writing one, a folder with a matching marker is accepted again, and anything else is
 * refused with its content left alone.
 */
#include "markdown_mirror/output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "markdown_mirror/files.h"
#include "support/scratch.h"
#include "../files/mirror_scratch.h"

namespace tova::markdown_mirror {
namespace {

namespace fs = std::filesystem;
using mirror_testing::MirrorScratch;
using mirror_testing::mode_of;
using mirror_testing::read_test_file;
using mirror_testing::write_test_file;

// The identity has 32 characters and the source 64. Tests that need a stranger change one of the
// two and keep the other.
const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kSource(64, 'c');

TEST(MirrorOutputPaths, PlainJoins) {
  MirrorConfig config;
  // The output folder needs both a directory and an identity; with either one missing there is no
  // value.
  EXPECT_FALSE(mirror_output_folder(config).has_value());
  config.directory = "/home/ana/Notes";
  EXPECT_FALSE(mirror_output_folder(config).has_value());
  config.mirror_id = kId;
  EXPECT_EQ(mirror_output_folder(config), fs::path("/home/ana/Notes/Tovaline-" + kId));
  config.directory.clear();
  EXPECT_FALSE(mirror_output_folder(config).has_value());
  config.mirror_id = kId;
  // The state folder depends on the data folder and the identity alone: the directory is empty at
  // this point and the path is still built.
  EXPECT_EQ(mirror_state_folder("/data", config), fs::path("/data/markdown-mirror-state/" + kId));
}

TEST(MirrorMarkerJson, CompactTextAndMatching) {
  MirrorMarker marker{1, kId, kSource};
  const std::string text = mirror_marker_text(marker);
  // The written text is pinned byte for byte, including key order and the absence of spaces.
  // Matching, tested below, is looser about order.
  EXPECT_EQ(text, "{\"schemaVersion\":1,\"mirrorId\":\"" + kId + "\",\"source\":\"" + kSource + "\"}");
  struct Case {
    std::string on_disk;
    bool matches;
  };
  // Matching works on the parsed value. Key order is free, but the set of keys must be exact and
  // types are strict: 1.0 and "1" are not the version 1. A repeated key is refused even when both
  // values agree, so the parsed form has to keep the duplicate visible.
  const std::vector<Case> cases = {
      {text, true},
      {"{\"source\":\"" + kSource + "\",\"mirrorId\":\"" + kId + "\",\"schemaVersion\":1}", true},
      {"{\"schemaVersion\":1,\"mirrorId\":\"" + kId + "\",\"source\":\"" + kSource + "\",\"extra\":0}", false},
      {"{\"schemaVersion\":1,\"mirrorId\":\"" + kId + "\"}", false},
      {"{\"schemaVersion\":1.0,\"mirrorId\":\"" + kId + "\",\"source\":\"" + kSource + "\"}", false},
      {"{\"schemaVersion\":\"1\",\"mirrorId\":\"" + kId + "\",\"source\":\"" + kSource + "\"}", false},
      {"{\"schemaVersion\":2,\"mirrorId\":\"" + kId + "\",\"source\":\"" + kSource + "\"}", false},
      {"{\"schemaVersion\":1,\"mirrorId\":\"" + std::string(32, 'e') + "\",\"source\":\"" + kSource + "\"}", false},
      {"{\"schemaVersion\":1,\"mirrorId\":\"" + kId + "\",\"source\":\"other\"}", false},
      {"{\"schemaVersion\":1,\"schemaVersion\":1,\"mirrorId\":\"" + kId + "\",\"source\":\"" + kSource + "\"}",
       false},
      {"[1,\"" + kId + "\",\"" + kSource + "\"]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on_disk);
    auto parsed = json::parse(c.on_disk);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(mirror_marker_matches(*parsed, marker), c.matches);
  }
}

class OpenMirrorOutputTest : public ::testing::Test {
 protected:
  // Creates the data folder and the chosen folder but not output_, so the first open has to make
  // that one itself.
  void SetUp() override {
    data_ = scratch_.path() / "data";
    chosen_ = scratch_.path() / "chosen";
    fs::create_directory(data_);
    fs::create_directory(chosen_);
    config_.enabled = true;
    config_.directory = chosen_.string();
    config_.mirror_id = kId;
    config_.source = kSource;
    output_ = chosen_ / ("Tovaline-" + kId);
    marker_ = output_ / ".tovaline-mirror.json";
  }
  // Opens with the current config_, so a test changes a field and calls this again.
  Result<MirrorFolders> open() const { return open_mirror_output(data_, config_); }

  MirrorScratch scratch_;
  fs::path data_;
  fs::path chosen_;
  fs::path output_;
  fs::path marker_;
  MirrorConfig config_;
};

TEST_F(OpenMirrorOutputTest, ClaimsAnEmptyFolderOnceAndAcceptsItAfter) {
  auto opened = open();
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened.value().output, output_);
  EXPECT_EQ(opened.value().state, data_ / "markdown-mirror-state" / kId);
  EXPECT_TRUE(fs::is_directory(opened.value().state));
  EXPECT_EQ(mode_of(output_), 0700u);
  EXPECT_EQ(mode_of(data_ / "markdown-mirror-state"), 0700u);
  EXPECT_EQ(mode_of(marker_), 0600u);
  const std::string marker_text = read_test_file(marker_);
  EXPECT_EQ(marker_text, mirror_marker_text(MirrorMarker{1, kId, kSource}));

  // With this file the folder is no longer empty. It is the marker that gets it accepted now, and
  // the marker must not be rewritten.
  write_test_file(output_ / "note.md", "the mirror's own file");
  auto again = open();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(read_test_file(marker_), marker_text);

  // Another identity of the same data folder, or a copy of the database, is a stranger here.
  config_.source = std::string(64, 'd');
  EXPECT_EQ(open().error(), kMirrorForeignDirectory);
}

TEST_F(OpenMirrorOutputTest, MarkerOnDiskTable) {
  const std::string good = mirror_marker_text(MirrorMarker{1, kId, kSource});
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // The size limit is inclusive: 4 MiB is 4,194,304 bytes. The padding is trailing spaces, which
  // JSON allows, so the longer text fails on its size alone and not on its content.
  const std::vector<Case> cases = {
      {"reordered", "{\"source\":\"" + kSource + "\",\"mirrorId\":\"" + kId + "\",\"schemaVersion\":1}", ""},
      {"exactly 4 MiB", good + std::string(4'194'304 - good.size(), ' '), ""},
      {"one byte more", good + std::string(4'194'305 - good.size(), ' '), std::string(kMirrorInvalidState)},
      {"extra key", "{\"schemaVersion\":1,\"mirrorId\":\"" + kId + "\",\"source\":\"" + kSource + "\",\"x\":1}",
       std::string(kMirrorForeignDirectory)},
      {"not JSON", "{\"schemaVersion\":", std::string(kMirrorInvalidState)},
      {"empty", "", std::string(kMirrorInvalidState)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Later rows find the folder already there, which create_directories accepts; just the marker
    // is replaced for each row.
    fs::create_directories(output_);
    write_test_file(marker_, c.text);
    auto opened = open();
    if (c.error.empty()) {
      EXPECT_TRUE(opened.ok()) << opened.error();
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error(), c.error);
    }
    EXPECT_EQ(read_test_file(marker_).size(), c.text.size()) << "the marker was rewritten";
  }
}

TEST_F(OpenMirrorOutputTest, RefusesWithoutTouching) {
  // Only a hidden file: the folder is somebody's, no marker is written.
  fs::create_directory(output_);
  write_test_file(output_ / ".DS_Store", "x");
  EXPECT_EQ(open().error(), kMirrorForeignDirectory);
  EXPECT_FALSE(fs::exists(marker_));
  // The refusal comes before any state folder is made, so a rejected folder leaves no trace in the
  // data folder either.
  EXPECT_FALSE(fs::exists(data_ / "markdown-mirror-state"));
  // Empties the folder again, so the failures that follow can only come from the marker itself.
  fs::remove(output_ / ".DS_Store");

  write_test_file(chosen_ / "elsewhere.json", mirror_marker_text(MirrorMarker{1, kId, kSource}));
  fs::create_symlink(chosen_ / "elsewhere.json", marker_);
  // The link leads to a marker with exactly the right content and is still refused, as is a folder
  // in the marker's place.
  EXPECT_EQ(open().error(), kMirrorInvalidState);
  fs::remove(marker_);
  fs::create_directory(marker_);
  EXPECT_EQ(open().error(), kMirrorInvalidState);
  fs::remove(marker_);
  // fs::remove throws on a folder that is not empty, so this line also shows that the refused
  // opens left nothing behind.
  fs::remove(output_);

  // The output folder itself a file or a link to a folder.
  write_test_file(output_, "x");
  EXPECT_EQ(open().error(), kMirrorUnsafePath);
  fs::remove(output_);
  fs::create_directory(scratch_.path() / "real");
  fs::create_directory_symlink(scratch_.path() / "real", output_);
  EXPECT_EQ(open().error(), kMirrorUnsafePath);
  // Nothing was written through the link into the folder behind it.
  EXPECT_TRUE(fs::is_empty(scratch_.path() / "real"));
  fs::remove(output_);

  // A state folder level that is a file.
  write_test_file(data_ / "markdown-mirror-state", "x");
  EXPECT_EQ(open().error(), kMirrorUnsafePath);
}

TEST_F(OpenMirrorOutputTest, ChosenFolderMustBeCanonical) {
  fs::create_directory_symlink(chosen_, scratch_.path() / "linked");
  struct Case {
    std::string directory;
    std::string error;  // empty: accepted
  };
  // A trailing slash is the one deviation accepted. A linked, dotted or relative directory is
  // unsafe, while a missing one gives the system's error.
  const std::vector<Case> cases = {
      {chosen_.string() + "/", ""},
      {(scratch_.path() / "linked").string(), std::string(kMirrorUnsafePath)},
      {chosen_.string() + "/../chosen", std::string(kMirrorUnsafePath)},
      {"chosen", std::string(kMirrorUnsafePath)},
      {(scratch_.path() / "gone").string(), os_error_text(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    config_.directory = c.directory;
    // A relative text names a real folder from here, and is still refused.
    ::tova::testing::WorkingFolder here(scratch_.path());
    auto opened = open();
    if (c.error.empty()) {
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_EQ(opened.value().output, output_);
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error(), c.error);
    }
  }
  // The marker was written by the first row, and the refused rows after it did not remove it.
  EXPECT_TRUE(fs::exists(marker_));
  config_.directory = chosen_.string();
  // With a good directory but no identity there is no output folder to name, which is reported as
  // an invalid state and not as an unsafe path.
  config_.mirror_id = "";
  EXPECT_EQ(open().error(), kMirrorInvalidState);
}

}  // namespace
}  // namespace tova::markdown_mirror
