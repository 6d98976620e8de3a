#include "model_ocr/service_failure.h"

#include "core/text_util.h"
#include "model_ocr/service_registry.h"
#include "model_ocr/service_target.h"
#include "model_ocr/texts.h"
#include "storage/config_dir_pointer.h"

namespace tova::model_ocr {

const json::Record<ServiceStartFailure>& describe(json::Tag<ServiceStartFailure>) {
  static const auto& r = json::describe_record<ServiceStartFailure>("ServiceStartFailure", [](auto& r) {
    r.field("detail", &ServiceStartFailure::detail).required();
    r.field("log_path", &ServiceStartFailure::log_path).required();
  });
  return r;
}

Result<std::optional<ServiceStartFailure>> get_model_service_start_failure(std::string_view engine, std::string_view host,
                                                                           ServiceProcessRegistry& registry) {
  auto target = resolve_service_target(engine, host);
  if (!target) return err(std::move(target).error());
  // Held until the answer is built, so a start finishing meanwhile waits.
  PoisonLock lock(registry.mutex);
  if (registry.mutex.poisoned()) return err(std::string(kPoisonedLock));
  const auto entry = registry.entries.find(service_key(engine, *target));
  if (entry == registry.entries.end()) return std::optional<ServiceStartFailure>{};
  auto status = entry->second.poll();
  if (!status) return err(os_error_text(status.error()));
  if (!status->has_value()) return std::optional<ServiceStartFailure>{};
  auto dir = ensure_config_dir();
  if (!dir) return err(std::move(dir).error());
  const std::string_view log_name = engine == kEngineOllama ? kOllamaLogName : kLlamaLogName;
  return std::optional<ServiceStartFailure>{
      ServiceStartFailure{describe_child_exit(**status), lossy_utf8((*dir / log_name).string())}};
}

}  // namespace tova::model_ocr
