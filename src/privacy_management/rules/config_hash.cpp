// The configuration stamp: the settings' written form hashed, with the retry generation after it.
#include "privacy_management/rules/config_hash.h"

#include <atomic>

#include "core/crypto.h"
#include "core/json_record.h"

namespace tova::privacy {

namespace {
// In memory only: a restart makes every stamp from a raised generation stale again.
std::atomic<std::uint64_t> g_model_check_generation{1};
}  // namespace

std::uint64_t model_check_generation() { return g_model_check_generation.load(std::memory_order_acquire); }

std::uint64_t raise_model_check_generation() {
  return g_model_check_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
}

std::string privacy_config_hash(const PrivacyManagementSettings& settings, std::uint64_t generation) {
  std::string written;
  serialize_privacy_management_settings(settings, written);
  std::string out = sha256_hex_of(written);
  out.push_back(':');
  out += std::to_string(generation);
  return out;
}

std::string privacy_config_hash(const PrivacyManagementSettings& settings) {
  return privacy_config_hash(settings, model_check_generation());
}

void serialize_privacy_regex_rules(const std::vector<PrivacyRegexRule>& rules, std::string& out) {
  json::encode_into(out, rules);
}

}  // namespace tova::privacy
