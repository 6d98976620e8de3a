// The remembered group of recovery_test_support.h, saved and loaded in a scratch folder, with a
// test clock and a watch on the file's replacements: what absorbing and rejoining are tried on.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/recovery/recovery_test_support.h"
#include "lan_sync/recovery/recovery_write_watch.h"
#include "lan_sync/recovery/view_test_support.h"
#include "support/scratch.h"

namespace tova::lan_sync::recovery_testing {

class RecoveryAnswerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(clock_);
    ASSERT_TRUE(write_group_recovery_file(scratch_.path() / kRecoveryFileName, recovery_test_document()));
    ASSERT_TRUE(load_group_recovery_state(*state_, scratch_.path(), kLocalDevice));
    writes_ = std::make_unique<testing::FileReplacementWatch>(scratch_.path(), std::string(kRecoveryFileName));
  }
  void TearDown() override { set_clock(nullptr); }

  // The file as it stands, read back by the loader's reader.
  recovery::Document on_disk() const {
    auto read = read_group_recovery_document(::tova::testing::read_file(scratch_.path() / kRecoveryFileName),
                                             kLocalDevice);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : recovery::Document{};
  }
  const recovery::Room& room() const { return *state_->document.room; }
  // A refusal with `code` that left the document and the generation as they were.
  void expect_refused(const Status<>& result, const std::string& code, const recovery::Document& before,
                      std::uint64_t generation_before) const {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), code);
    EXPECT_EQ(state_->document, before);
    EXPECT_EQ(state_->generation, generation_before);
  }
  // Replacements of the file since the last look.
  int saves() { return writes_->take(); }

  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  ::tova::testing::ScratchDir scratch_;
  std::shared_ptr<RecoveryState> state_ = new_discovery_runtime();
  std::unique_ptr<testing::FileReplacementWatch> writes_;
};

}  // namespace tova::lan_sync::recovery_testing
