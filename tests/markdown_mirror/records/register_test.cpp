// What a record's step leaves in the pass for the daily notes and for other records' links.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "markdown_mirror/stop_flags.h"
#include "markdown_mirror/config.h"
#include "markdown_mirror/pass.h"
#include "markdown_mirror/records.h"
#include "markdown_mirror/runtime.h"
#include "markdown_mirror/state.h"
#include "privacy_management/state/privacy_store.h"
#include "../files/mirror_scratch.h"

namespace tova::markdown_mirror::gap_tests {
namespace {

TEST(MirrorRegisterRecord, FirstMarkdownPathLinkedAndTheLatestCallKept) {
  ::tova::testing::PrivacyStore store;
  mirror_testing::MirrorScratch scratch;
  MirrorConfig config;
  Runtime runtime(std::make_shared<MarkdownMirrorRuntime>());
  Cache cache;
  PassContext pass{scratch.path() / "out", scratch.path() / "state", mirror_config_fingerprint(config), std::nullopt,
                   store.storage(), *store.storage().data_directory(), config, runtime, "en", "", cache};

  Entry entry = new_record_entry(RecordKind::Ocr, "r1");
  // Byte order decides: "notes/B.md" < "notes/a.md"; the image and a name merely holding ".md" do not count.
  entry.files = {{"attachments/k.png", "d1"}, {"notes/a.md", "d2"}, {"notes/B.md", "d3"}, {"notes/x.md.png", "d4"}};
  const std::string key = mirror_item_key(entry);
  register_mirrored_record(pass, key, entry, 1000, "");
  EXPECT_EQ(pass.link_map.at(key), "notes/B.md");
  ASSERT_EQ(pass.entry_map.count(key), 1u);
  EXPECT_EQ(pass.entry_map.at(key).entry, entry);
  EXPECT_EQ(pass.entry_map.at(key).record_ms, 1000);
  EXPECT_EQ(pass.entry_map.at(key).fingerprint, "");

  // The step registers again once its fingerprint is known: the later call replaces the earlier.
  Entry written = entry;
  written.files.erase("notes/B.md");
  register_mirrored_record(pass, key, written, 2000, "fp");
  EXPECT_EQ(pass.link_map.at(key), "notes/a.md");
  EXPECT_EQ(pass.entry_map.at(key).entry, written);
  EXPECT_EQ(pass.entry_map.at(key).record_ms, 2000);
  EXPECT_EQ(pass.entry_map.at(key).fingerprint, "fp");
  // A copy: the caller's entry changing afterwards does not reach the pass.
  written.files.clear();
  EXPECT_EQ(pass.entry_map.at(key).entry.files.size(), 3u);

  // An entry without a Markdown file gets no link, and takes none from another key.
  Entry image_only = new_record_entry(RecordKind::Paste, "p1");
  image_only.files = {{"attachments/p.png", "d"}};
  const std::string other = mirror_item_key(image_only);
  register_mirrored_record(pass, other, image_only, 3000, "fp2");
  EXPECT_EQ(pass.link_map.count(other), 0u);
  EXPECT_EQ(pass.link_map.at(key), "notes/a.md");
  EXPECT_EQ(pass.entry_map.at(other).record_ms, 3000);
  EXPECT_EQ(pass.entry_map.size(), 2u);
}

}  // namespace
}  // namespace tova::markdown_mirror::gap_tests
