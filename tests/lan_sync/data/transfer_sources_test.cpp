/*
 * Checks one file of plain words twice through the application's image check: as fake.png it is
 * refused because it does not decode, as fake.txt it passes, so the name given decides whether the
 * content is examined.
 */
#include "lan_sync/data/transfer_sources.h"

#include <gtest/gtest.h>

#include <fstream>

#include "lan_sync/hub/member_transfers.h"
#include "support/scratch.h"

namespace tova::lan_sync {
namespace {

TEST(ApplicationTransferSources, TheTransferImageCheckRefusesAnImageThatDoesNotDecode) {
  const TransferChangeSources sources = application_transfer_change_sources();
  ASSERT_TRUE(sources.check_transfer_image);

  testing::ScratchDir scratch;
  const auto path = scratch.path() / "fake.png";
  std::ofstream(path) << "words";
  EXPECT_EQ(sources.check_transfer_image(path, "fake.png").error(), "SYNC_TRANSFER_IMAGE_INVALID");
  EXPECT_TRUE(sources.check_transfer_image(path, "fake.txt").ok());
}

}  // namespace
}  // namespace tova::lan_sync
