// The worker mode is taken only for the exact flag in first position; anything else is left to the
// application (no output taken, nothing loaded).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "privacy_model/worker/main.h"

namespace tova::privacy_model {
namespace {

TEST(PrivacyWorkerMainTest, AnyOtherFirstArgumentIsNoWorker) {
  const std::vector<std::vector<std::string>> cases = {
      {"tovaline"},
      {"tovaline", "--tovaline-morwenda-worke"},
      {"tovaline", "--tovaline-morwenda-workerx", "/m/model_int8.onnx", "/r/libonnxruntime.so.1"},
      {"tovaline", "--TOVALINE-MORWENDA-WORKER", "/m/model_int8.onnx", "/r/libonnxruntime.so.1"},
      {"tovaline", "", "--tovaline-morwenda-worker"},
      {"tovaline", "bridge", "--tovaline-morwenda-worker"},
  };
  for (auto args : cases) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_FALSE(privacy_model_worker_main(static_cast<int>(args.size()), argv.data())) << args.size() << " arguments";
  }
}

}  // namespace
}  // namespace tova::privacy_model
