/*
 * Keeps secrets in a map and passes each read, store and remove through enter, which logs the call
 * and decides whether a scripted failure applies before the map is touched. Test accessors such as
 * put and item bypass enter, so they neither show up in the log nor fail. One mutex covers the
 * items, the failures and the log.
 */
#include "platform/memory_credential_store.h"

namespace tova {

// Does not lock: the caller must already hold mutex_, so that the log entry, the decision and the
// map access form one step.
std::optional<std::string> MemoryCredentialStore::enter(Operation operation, std::string_view provider) {
  calls_.push_back(Call{operation, std::string(provider)});
  auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  // A failure set for one provider lets others through: with "a" scripted to fail, a call for "b"
  // is logged and goes ahead.
  if (it->second.provider && *it->second.provider != provider) return std::nullopt;
  return it->second.error;
}

Result<std::optional<std::string>> MemoryCredentialStore::read(std::string_view provider) {
  std::lock_guard lock(mutex_);
  if (auto failure = enter(Operation::read, provider)) return err(std::move(*failure));
  auto it = items_.find(provider);
  // A missing item is a successful read with an empty optional, distinct from an error.
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status<> MemoryCredentialStore::store(std::string_view provider, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto failure = enter(Operation::store, provider)) return err(std::move(*failure));
  items_.insert_or_assign(std::string(provider), std::string(secret));
  return ok_status();
}

Status<> MemoryCredentialStore::remove(std::string_view provider) {
  std::lock_guard lock(mutex_);
  if (auto failure = enter(Operation::remove, provider)) return err(std::move(*failure));
  // Removing an absent item succeeds too. Erasing goes through the iterator because find accepts a
  // string_view directly here.
  if (auto it = items_.find(provider); it != items_.end()) items_.erase(it);
  return ok_status();
}

void MemoryCredentialStore::set_failure(Operation operation, std::optional<std::string> error,
                                        std::optional<std::string> provider) {
  std::lock_guard lock(mutex_);
  if (!error) {
    failures_.erase(operation);
    return;
  }
  // There is one entry per operation, so a new failure replaces the last: scripting read to fail
  // for "a" and then for "b" leaves "a" readable.
  failures_.insert_or_assign(operation, Failure{std::move(*error), std::move(provider)});
}

std::map<std::string, std::string> MemoryCredentialStore::items() const {
  std::lock_guard lock(mutex_);
  // Built from iterators because items_ has a different comparator, and so a different map type,
  // from the one returned.
  return {items_.begin(), items_.end()};
}

std::optional<std::string> MemoryCredentialStore::item(std::string_view provider) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(provider);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::put(std::string_view provider, std::string_view secret) {
  std::lock_guard lock(mutex_);
  items_.insert_or_assign(std::string(provider), std::string(secret));
}

std::vector<MemoryCredentialStore::Call> MemoryCredentialStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void MemoryCredentialStore::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace tova
