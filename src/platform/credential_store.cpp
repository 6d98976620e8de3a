#include "platform/credential_store.h"

#include <mutex>
#include <vector>

namespace tova {

namespace {

struct CredentialStoreSlot {
  std::mutex mutex;
  std::shared_ptr<CredentialStore> installed;  // guarded by mutex
  std::shared_ptr<CredentialStore> system;     // guarded by mutex; created on first use
  // credential_store() hands out references: a replaced store stays alive until exit, so a caller
  // still working with it never touches a destroyed object.
  std::vector<std::shared_ptr<CredentialStore>> retired;  // guarded by mutex
};

// Leaked: a reader on another thread may still use the store while the process exits.
CredentialStoreSlot& credential_store_slot() {
  static CredentialStoreSlot& slot = *new CredentialStoreSlot();
  return slot;
}

}  // namespace

CredentialStore& credential_store() {
  CredentialStoreSlot& slot = credential_store_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.installed) return *slot.installed;
  if (!slot.system) slot.system = make_secret_service_credential_store();
  return *slot.system;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  CredentialStoreSlot& slot = credential_store_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.installed) slot.retired.push_back(std::move(slot.installed));
  slot.installed = std::move(store);
}

}  // namespace tova
