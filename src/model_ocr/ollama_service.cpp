#include "model_ocr/ollama_service.h"

#include <sys/stat.h>

#include "core/user_folders.h"
#include "model_ocr/service_registry.h"
#include "model_ocr/service_target.h"
#include "model_ocr/texts.h"
#include "storage/config_dir_pointer.h"

namespace tova::model_ocr {

std::vector<std::string> default_ollama_candidates() {
  std::vector<std::string> out{std::string(kOllamaLocalProgram), std::string(kOllamaSystemProgram)};
  if (auto home = user_home_folder()) out.push_back((*home / kOllamaHomeProgram).string());
  out.emplace_back(kOllamaProgramName);
  return out;
}

Result<std::uint32_t> start_ollama_service(std::string_view host, const std::vector<std::string>& candidates,
                                           ServiceProcessRegistry& registry) {
  auto target = resolve_service_target(kEngineOllama, host);
  if (!target) return err(std::move(target).error());
  const std::string bind = service_bind_address(*target);
  TOVA_CHECK(probe_loopback_service(target->host, target->port));

  std::vector<std::string> failures;
  for (const auto& candidate : candidates) {
    struct stat st {};
    if (candidate.find('/') != std::string::npos && ::stat(candidate.c_str(), &st) != 0) continue;
    auto dir = ensure_config_dir();
    if (!dir) return err(std::move(dir).error());
    auto log = open_service_log(*dir / kOllamaLogName);
    if (!log) return err(std::move(log).error());
    ServerLaunch launch;
    launch.program = candidate;
    launch.args = {std::string(kServeArgument)};
    launch.environment = {{std::string(kOllamaHostVariable), bind}};
    launch.output_fd = log->get();
    auto pid = launch_server(launch);
    if (!pid) {
      if (pid.error() == ENOENT) continue;
      failures.push_back(std::string(kOllamaLaunchFailedStart) + candidate + std::string(kOllamaLaunchFailedEnd) +
                         os_error_text(pid.error()));
      continue;
    }
    return register_service_process(registry, service_key(kEngineOllama, *target), ChildProcess(*pid));
  }
  if (failures.empty()) return err(std::string(kOllamaNotInstalled));
  std::string joined;
  for (const auto& failure : failures) {
    if (!joined.empty()) joined += kLaunchFailureSeparator;
    joined += failure;
  }
  return err(std::string(kUnableToStartOllamaPrefix) + joined);
}

}  // namespace tova::model_ocr
