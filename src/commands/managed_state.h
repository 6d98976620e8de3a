// The registry of long-lived state objects: each is registered once under its type during start-up
// and looked up by type from any thread afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace tova {

std::string demangled_type_name(const std::type_info& type);

class StateRegistry {
 public:
  // Registering a type twice is a programming error and stops the process.
  template <typename T>
  void manage(std::shared_ptr<T> object) {
    manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(object)));
  }
  // Null when the type was never registered.
  template <typename T>
  std::shared_ptr<T> try_get() const {
    return std::static_pointer_cast<T>(get_erased(typeid(T)));
  }
  template <typename T>
  bool has() const {
    return get_erased(typeid(T)) != nullptr;
  }

 private:
  void manage_erased(const std::type_info& type, std::shared_ptr<void> object);
  std::shared_ptr<void> get_erased(const std::type_info& type) const;
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace tova
