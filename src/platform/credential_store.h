// The system credential store: one secret per provider id for the assistant's API keys. The Linux
// store is the Secret Service (libsecret) on the session bus; the in-memory twin serves tests.
// There is no file fallback: without a reachable store, reads fail and saves fail.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The item of `provider`, no value when there is none; an error when the store cannot be asked
  // (no bus, locked collection, service failure). The error text never holds a secret.
  virtual Result<std::optional<std::string>> read(std::string_view provider) = 0;
  // Creates or replaces the item of `provider`.
  virtual Status<> store(std::string_view provider, std::string_view secret) = 0;
  // Removes the item of `provider`; a missing item removes fine.
  virtual Status<> remove(std::string_view provider) = 0;
};

// The store the assistant uses: the one installed at start-up (or by a test), else the Secret
// Service store, created on first use.
CredentialStore& credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

// The Secret Service store (schema "com.pelkaro.desktop.ai-assistant", attribute "provider").
std::shared_ptr<CredentialStore> make_secret_service_credential_store();

}  // namespace tova
