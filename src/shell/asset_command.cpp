#include "shell/asset_command.h"

#include <string>

#include "app_config/security.h"
#include "app_config/web_assets.h"

namespace tova {

int run_asset(std::string_view path, std::FILE* out) {
  const AssetResponse response = serve_asset(embedded_web_assets(), main_security_policy(), path);
  std::string head = std::to_string(response.status) + "\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\n";
  head += "\n";
  if (std::fwrite(head.data(), 1, head.size(), out) != head.size()) return 1;
  if (!response.body.empty() &&
      std::fwrite(response.body.data(), 1, response.body.size(), out) != response.body.size())
    return 1;
  return std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace tova
