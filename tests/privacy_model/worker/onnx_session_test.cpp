// The worker's session over ONNX Runtime, in process, on the generated model.
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "privacy_model/worker/onnx_session.h"
#include "support/privacy_test_model.h"
#include "support/scratch.h"

namespace tova::privacy_model {
namespace {

namespace fs = std::filesystem;

// A model whose rows have 20 labels; its one word still begins an email.
const testing::PrivacyTestModelOptions kTwentyLabels{.tokens = {{"alice@example.com", 1, 100}}, .labels = 20};

TEST(PrivacyIntraOpThreadsTest, HalfTheProcessorsBetweenOneAndFour) {
  const std::vector<std::pair<unsigned, unsigned>> cases = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2},
                                                            {5, 2}, {7, 3}, {8, 4}, {9, 4}, {64, 4}};
  for (const auto& [processors, threads] : cases)
    EXPECT_EQ(privacy_intra_op_threads(processors), threads) << processors << " processors";
}

class OnnxPrivacySessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new testing::ScratchDir();
    model_ = new testing::PrivacyTestModel(testing::write_privacy_test_model(scratch_->path() / "model"));
    twenty_ = new testing::PrivacyTestModel(testing::write_privacy_test_model(scratch_->path() / "twenty", kTwentyLabels));
  }
  static void TearDownTestSuite() {
    delete twenty_;
    delete model_;
    delete scratch_;
  }
  static std::unique_ptr<OnnxPrivacySession> open(const fs::path& model_file) {
    auto environment = load_privacy_runtime(TOVALINE_ONNX_RUNTIME);
    EXPECT_TRUE(environment.ok()) << (environment.ok() ? "" : environment.error());
    if (!environment) return nullptr;
    auto session = OnnxPrivacySession::open(std::move(environment).value(), model_file, 1);
    EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error());
    return session ? std::move(session).value() : nullptr;
  }

  static testing::ScratchDir* scratch_;
  static testing::PrivacyTestModel* model_;
  static testing::PrivacyTestModel* twenty_;
};

testing::ScratchDir* OnnxPrivacySessionTest::scratch_ = nullptr;
testing::PrivacyTestModel* OnnxPrivacySessionTest::model_ = nullptr;
testing::PrivacyTestModel* OnnxPrivacySessionTest::twenty_ = nullptr;

TEST_F(OnnxPrivacySessionTest, GivesTheLogitsOfEachIdWithTheirShape) {
  auto session = open(model_->model_file());
  ASSERT_TRUE(session);
  // <s>, "alice@example.com" (id 4, label 1 at level 100), "Smith" (id 7, label 20), </s>.
  auto logits = session->run({0, 4, 7, 2});
  ASSERT_TRUE(logits.ok()) << logits.error();
  EXPECT_EQ(logits->shape, (std::vector<std::int64_t>{1, 4, 21}));
  ASSERT_EQ(logits->values.size(), 4u * 21u);
  std::vector<float> expected(4 * 21, 0.0f);
  expected[0 * 21 + 0] = 6.25f;
  expected[1 * 21 + 1] = 6.25f;
  expected[2 * 21 + 20] = 6.25f;
  expected[3 * 21 + 0] = 6.25f;
  EXPECT_EQ(logits->values, expected);
  // The session is reused: another length runs as well.
  auto one = session->run({0, 2});
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->shape, (std::vector<std::int64_t>{1, 2, 21}));
}

TEST_F(OnnxPrivacySessionTest, PassesAnotherLabelCountThroughForTheCallerToRefuse) {
  auto session = open(twenty_->model_file());
  ASSERT_TRUE(session);
  auto logits = session->run({0, 4, 2});
  ASSERT_TRUE(logits.ok()) << logits.error();
  EXPECT_EQ(logits->shape, (std::vector<std::int64_t>{1, 3, 20}));
  EXPECT_EQ(logits->values.size(), 3u * 20u);
  // And the examination refuses it.
  const TextEncoder encode = [](std::string_view) -> Result<std::vector<TextToken>> {
    return std::vector<TextToken>{{4, 0, 5}};
  };
  auto found = run_privacy_inference("alice", encode, *session);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), kInferenceFailed);
}

TEST_F(OnnxPrivacySessionTest, AnIdPastTheTableFailsTheRunAndNotTheSession) {
  auto session = open(model_->model_file());
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->run({0, 40'003, 2}).ok());
  EXPECT_TRUE(session->run({0, 4, 2}).ok());
}

TEST_F(OnnxPrivacySessionTest, AMissingModelFileFailsOpening) {
  auto environment = load_privacy_runtime(TOVALINE_ONNX_RUNTIME);
  ASSERT_TRUE(environment.ok()) << environment.error();
  const fs::path missing = scratch_->path() / "nowhere" / "model_int8.onnx";
  EXPECT_FALSE(OnnxPrivacySession::open(std::move(environment).value(), missing, 1).ok());
  // The weights are found beside the graph only: a graph moved away from them does not open.
  auto again = load_privacy_runtime(TOVALINE_ONNX_RUNTIME);
  ASSERT_TRUE(again.ok());
  const fs::path lonely = scratch_->path() / "lonely";
  fs::create_directories(lonely);
  fs::copy_file(model_->model_file(), lonely / "model_int8.onnx", fs::copy_options::overwrite_existing);
  EXPECT_FALSE(OnnxPrivacySession::open(std::move(again).value(), lonely / "model_int8.onnx", 1).ok());
}

}  // namespace
}  // namespace tova::privacy_model
