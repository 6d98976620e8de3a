// The shipped ONNX Runtime, loaded, with an environment for the sessions of one test: the base of
// the engine's tests that run the real models.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ocr_engine/pipeline/onnx_runtime.h"

namespace tova::ocr::testing {

class ShippedRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = ensure_onnx_runtime(TOVALINE_ONNX_RUNTIME);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    env_ = current_onnx_environment();
    if (!env_) {
      auto created = create_onnx_environment();
      ASSERT_TRUE(created.ok()) << created.error();
      env_ = created.value();
    }
  }

  std::shared_ptr<OnnxEnvironment> env_;
};

}  // namespace tova::ocr::testing
