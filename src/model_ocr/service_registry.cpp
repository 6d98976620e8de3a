#include "model_ocr/service_registry.h"

namespace tova::model_ocr {

ServiceProcessRegistry& service_process_registry() {
  // Never destroyed: a server may be registered while the program ends.
  static auto* registry = new ServiceProcessRegistry();
  return *registry;
}

std::uint32_t register_service_process(ServiceProcessRegistry& registry, const std::string& key, ChildProcess child) {
  const auto pid = static_cast<std::uint32_t>(child.pid());
  PoisonLock lock(registry.mutex);
  if (registry.mutex.poisoned()) return pid;  // `child` goes out of scope released, unsignalled
  for (auto it = registry.entries.begin(); it != registry.entries.end();) {
    auto polled = it->second.poll();
    it = !polled || polled->has_value() ? registry.entries.erase(it) : std::next(it);
  }
  reap_released_children();
  registry.entries.erase(key);  // the earlier process keeps running, released
  registry.entries.emplace(key, std::move(child));
  return pid;
}

}  // namespace tova::model_ocr
