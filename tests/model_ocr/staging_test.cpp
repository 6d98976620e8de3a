// Staging one image: its id, the size and registry limits (small limits stand in for the large
// defaults), and a cancel that meets a staging never leaving an image of the request behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "local_ocr/cancellation.h"
#include "local_ocr/image_registry.h"
#include "model_ocr/staging.h"

namespace tova::model_ocr {
namespace {

std::vector<std::uint8_t> staging_test_image(std::size_t size) { return std::vector<std::uint8_t>(size, 0x5a); }

// "id=request:size" for every entry, sorted.
std::vector<std::string> staging_test_entries(OcrImageRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  std::vector<std::string> out;
  for (const auto& [id, image] : registry.images) {
    out.push_back(id + "=" + image.request_id + ":" + std::to_string(image.bytes.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StagedImageLimitsTest, DefaultsAreTheRegistryLimits) {
  const StagedImageLimits limits;
  EXPECT_EQ(limits.max_image_bytes, 96u * 1024 * 1024);
  EXPECT_EQ(limits.max_entries, 64u);
  EXPECT_EQ(limits.max_total_bytes, 256u * 1024 * 1024);
}

TEST(InsertStagedImageTest, IdsAreTheRequestIdAndOneNumberForTheWholeRegistry) {
  OcrImageRegistry registry;
  EXPECT_EQ(insert_staged_image(registry, "r1", staging_test_image(3)).value(), "r1:1");
  EXPECT_EQ(insert_staged_image(registry, "r2", staging_test_image(1)).value(), "r2:2");
  EXPECT_EQ(insert_staged_image(registry, "r1", staging_test_image(2)).value(), "r1:3");
  // An empty request id is a request id: the image id begins with the colon.
  EXPECT_EQ(insert_staged_image(registry, "", staging_test_image(1)).value(), ":4");
  EXPECT_EQ(staging_test_entries(registry),
            (std::vector<std::string>{":4=:1", "r1:1=r1:3", "r1:3=r1:2", "r2:2=r2:1"}));
}

TEST(InsertStagedImageTest, TheSizeOfOneImage) {
  OcrImageRegistry registry;
  const StagedImageLimits limits{.max_image_bytes = 10, .max_entries = 64, .max_total_bytes = 1000};
  auto empty = insert_staged_image(registry, "r", {}, limits);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "OCR image is empty");
  auto large = insert_staged_image(registry, "r", staging_test_image(11), limits);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error(), "OCR image is too large");
  EXPECT_TRUE(staging_test_entries(registry).empty());
  // Neither refusal took a number.
  EXPECT_EQ(insert_staged_image(registry, "r", staging_test_image(10), limits).value(), "r:1");
  EXPECT_EQ(insert_staged_image(registry, "r", staging_test_image(1), limits).value(), "r:2");
}

TEST(InsertStagedImageTest, TheDefaultSizeLimitIsInclusive) {
  OcrImageRegistry registry;
  auto over = insert_staged_image(registry, "r", staging_test_image(100'663'297));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "OCR image is too large");
  EXPECT_EQ(insert_staged_image(registry, "r", staging_test_image(100'663'296)).value(), "r:1");
}

TEST(InsertStagedImageTest, RegistryLimitsRefuseWithoutChangeButUseUpANumber) {
  struct Case {
    const char* name;
    StagedImageLimits limits;
    std::vector<std::size_t> accepted;  // staged in this order, all accepted
    std::size_t refused;                // the next one, refused
  };
  const std::vector<Case> cases = {
      {"entries", {.max_image_bytes = 100, .max_entries = 3, .max_total_bytes = 1000}, {1, 1, 1}, 1},
      {"total exactly reached", {.max_image_bytes = 100, .max_entries = 64, .max_total_bytes = 10}, {4, 6}, 1},
      {"total one byte over", {.max_image_bytes = 100, .max_entries = 64, .max_total_bytes = 10}, {4, 5}, 2},
      {"total over in one image", {.max_image_bytes = 100, .max_entries = 64, .max_total_bytes = 10}, {}, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OcrImageRegistry registry;
    std::uint64_t number = 0;
    for (std::size_t size : c.accepted) {
      auto id = insert_staged_image(registry, "r", staging_test_image(size), c.limits);
      ASSERT_TRUE(id.ok()) << id.error();
      EXPECT_EQ(*id, "r:" + std::to_string(++number));
    }
    const auto before = staging_test_entries(registry);
    auto refused = insert_staged_image(registry, "r", staging_test_image(c.refused), c.limits);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "too many staged OCR images");
    EXPECT_EQ(staging_test_entries(registry), before);
    // The refused image used up its number: the next accepted id shows the gap.
    unregister_ocr_request(registry, "r");
    EXPECT_EQ(insert_staged_image(registry, "r", staging_test_image(1), c.limits).value(),
              "r:" + std::to_string(number + 2));
  }
}

TEST(InsertStagedImageTest, ConcurrentStagingKeepsTheLimitsAndUniqueIds) {
  OcrImageRegistry registry;
  const StagedImageLimits limits{.max_image_bytes = 100, .max_entries = 64, .max_total_bytes = 100'000};
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto id = insert_staged_image(registry, "r" + std::to_string(t), staging_test_image(1), limits);
        if (id) ids[t].push_back(*id);
        else if (id.error() == "too many staged OCR images") ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  EXPECT_EQ(unique.size(), 64u);
  EXPECT_EQ(refused.load(), kThreads * kEach - 64);
  EXPECT_EQ(registry.images.size(), 64u);
  EXPECT_EQ(registry.next_number.load(), static_cast<std::uint64_t>(kThreads * kEach + 1));
}

class StageForRequestTest : public ::testing::Test {
 protected:
  OcrImageRegistry registry;
  OcrCancellationRegistry cancellations;
};

TEST_F(StageForRequestTest, AnUncancelledRequestKeepsItsImage) {
  auto handle = register_ocr_request(cancellations, "r1");
  auto id = stage_image_for_request(registry, *handle, "r1", staging_test_image(2));
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, "r1:1");
  EXPECT_EQ(staging_test_entries(registry), (std::vector<std::string>{"r1:1=r1:2"}));
}

// The cancel came after the command checked the flag and its discard ran before the insert: the
// flag read after the insert finds it, and the request keeps no image, the new one included.
TEST_F(StageForRequestTest, ACancelBeforeTheInsertIsSeenAfterIt) {
  auto handle = register_ocr_request(cancellations, "r1");
  ASSERT_TRUE(stage_image_for_request(registry, *handle, "r1", staging_test_image(1)).ok());
  auto other = register_ocr_request(cancellations, "r2");
  ASSERT_TRUE(stage_image_for_request(registry, *other, "r2", staging_test_image(2)).ok());

  cancel_local_ocr_run(*handle);
  unregister_ocr_request(registry, "r1");
  auto late = stage_image_for_request(registry, *handle, "r1", staging_test_image(3));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "cancelled");
  EXPECT_EQ(staging_test_entries(registry), (std::vector<std::string>{"r2:2=r2:2"}));
}

// The flag is set while an earlier image of the request is still staged (the cancel's discard has
// not run yet): the late staging discards both.
TEST_F(StageForRequestTest, ACancelBeforeItsDiscardTakesEveryImageOfTheRequest) {
  auto handle = register_ocr_request(cancellations, "r1");
  ASSERT_TRUE(stage_image_for_request(registry, *handle, "r1", staging_test_image(1)).ok());
  cancel_local_ocr_run(*handle);
  auto late = stage_image_for_request(registry, *handle, "r1", staging_test_image(3));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "cancelled");
  EXPECT_TRUE(staging_test_entries(registry).empty());
}

TEST_F(StageForRequestTest, ARefusedImageIsRefusedForItsSizeAlsoWhenCancelled) {
  auto handle = register_ocr_request(cancellations, "r1");
  cancel_local_ocr_run(*handle);
  auto empty = stage_image_for_request(registry, *handle, "r1", {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "OCR image is empty");
}

// A cancel racing a staging of the same request, as cancel_ocr runs it (flag, then discard):
// whichever way they meet, no image of the request is left.
TEST_F(StageForRequestTest, ARacingCancelNeverLeavesAnImage) {
  for (int round = 0; round < 200; ++round) {
    const std::string request = "race" + std::to_string(round);
    auto handle = register_ocr_request(cancellations, request);
    std::thread stager([&] { (void)stage_image_for_request(registry, *handle, request, staging_test_image(1)); });
    std::thread canceller([&] {
      cancel_local_ocr_run(*register_ocr_request(cancellations, request));
      unregister_ocr_request(registry, request);
    });
    stager.join();
    canceller.join();
    ASSERT_TRUE(staging_test_entries(registry).empty()) << "round " << round;
  }
}

}  // namespace
}  // namespace tova::model_ocr
