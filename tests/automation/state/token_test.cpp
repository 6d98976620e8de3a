/*
 * Checks how access tokens are drawn as random hex and how a renewed one is saved with the rest of
 * the configuration. A replaceable random source makes the digits predictable or makes the draw
 * fail, and the fixture resets it after each test. A renewal needs its token before it can save,
 * so a failure at either step must leave the disk as it was.
 */
#include "automation/state/token.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "automation/config/files.h"
#include "core/crypto.h"
#include "state_fixture.h"

namespace tova::automation {
namespace {

using testing::AutomationStateTest;

class AiTokenTest : public AutomationStateTest {};

TEST_F(AiTokenTest, IsSixtyFourLowerCaseDigitsHighNibbleFirst) {
  // Byte i is i * 8 + 10, cut to eight bits: byte 0 gives 0a, byte 1 gives 12 (21 if the nibbles
  // were swapped), and byte 31 is 258, which wraps to 02.
  set_token_random_source([](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 8 + 0x0a);
    return true;
  });
  auto known = random_hex_token();
  ASSERT_TRUE(known) << known.error();
  EXPECT_EQ(*known, "0a121a222a323a424a525a626a727a828a929aa2aab2bac2cad2dae2eaf2fa02");

  set_token_random_source(nullptr);  // the system's source
  auto first = random_hex_token();
  auto second = random_hex_token();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(is_lower_hex(*first, 64)) << *first;
  EXPECT_TRUE(is_lower_hex(*second, 64)) << *second;
  EXPECT_NE(*first, *second);
}

TEST_F(AiTokenTest, EntropyFailureIsRandomFailedAndSavesNothing) {
  set_token_random_source([](std::span<std::uint8_t>) { return false; });
  auto token = random_hex_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "TRANSFER_RANDOM_FAILED");

  auto renewed = regenerate_ai_token(Config{}, dir());
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error(), "TRANSFER_RANDOM_FAILED");
  // The fixture only names this folder and does not create it, so its absence shows that nothing
  // was written.
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(AiTokenTest, RegenerationSavesTheCopyWithTheNewToken) {
  Config config;
  config.port = 20002;
  // Upper-case digits cannot pass the lower-case check below, so the old token cannot be mistaken
  // for a new one.
  config.token = std::string(64, 'A');
  auto renewed = regenerate_ai_token(config, dir());
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_TRUE(is_lower_hex(renewed->token, 64));
  EXPECT_NE(renewed->token, config.token);
  Config expected = config;
  expected.token = renewed->token;
  EXPECT_EQ(*renewed, expected);  // nothing else changes
  auto stored = read_automation_config(dir());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, expected);
}

TEST_F(AiTokenTest, ASaveRefusalKeepsTheOldFiles) {
  Config config;
  config.token = std::string(64, 'b');
  ASSERT_TRUE(regenerate_ai_token(config, dir()));
  const std::string before = ::tova::testing::read_file(file("device-transfer-settings.json"));
  config.record_query_limits.paste = 0;
  auto renewed = regenerate_ai_token(config, dir());
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error(), "TRANSFER_AI_QUERY_LIMIT_INVALID");
  EXPECT_EQ(::tova::testing::read_file(file("device-transfer-settings.json")), before);
}

}  // namespace
}  // namespace tova::automation
