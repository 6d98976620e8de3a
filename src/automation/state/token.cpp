#include "automation/state/token.h"

#include <array>

#include "automation/codes.h"
#include "automation/state/save.h"
#include "core/crypto.h"
#include "core/hook_slot.h"
#include "core/os_random.h"

namespace tova::automation {

namespace {

HookSlot<RandomSource>& random_source_slot() {
  static HookSlot<RandomSource> slot;
  return slot;
}

}  // namespace

void set_token_random_source(RandomSource source) { random_source_slot().set(std::move(source)); }

Result<std::string> random_hex_token() {
  std::array<std::uint8_t, 32> bytes{};
  const RandomSource source = random_source_slot().get();
  const bool filled = source ? source(bytes) : fill_os_random(bytes);
  if (!filled) return err(std::string(kTransferRandomFailed));
  return hex_lower(bytes);
}

Result<Config> regenerate_ai_token(const Config& config, const std::filesystem::path& dir) {
  Config renewed = config;
  TOVA_TRY(renewed.token, random_hex_token());
  TOVA_CHECK(save_automation_settings(renewed, dir));
  return renewed;
}

}  // namespace tova::automation
