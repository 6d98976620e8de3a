// The endpoint's bearer token: 64 lower-case hexadecimal digits from 32 bytes of the operating
// system's entropy source. A secret: it goes to the settings files and the MCP client
// configuration only, never to a log, an error, an event or the snapshot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "automation/config/model.h"
#include "core/result.h"

namespace tova::automation {

// 32 random bytes as 64 lower-case hexadecimal digits, high nibble first; "TRANSFER_RANDOM_FAILED"
// when the entropy source fails. Also the automation tools' source of new identifiers.
Result<std::string> random_hex_token();

// A copy of `config` with a new token, saved to `dir` through save_automation_settings (its error
// returned; nothing changed then). The caller holds settings_write_lock() and the automation lock.
Result<Config> regenerate_ai_token(const Config& config, const std::filesystem::path& dir);

// Test seam: the entropy source random_hex_token reads (fill_os_random when empty).
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
void set_token_random_source(RandomSource source);

}  // namespace tova::automation
