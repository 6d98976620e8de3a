// The in-memory twin of the system credential store: one secret per provider id in a map. Each
// operation can be switched to fail, as an unreachable or locked store does, and the calls made
// are kept (without secrets) for tests to check what was asked of the store.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.h"

namespace tova {

class MemoryCredentialStore : public CredentialStore {
 public:
  // The error of a switched-off operation unless a test gives its own.
  static constexpr std::string_view kDefaultFailure = "credential store unavailable: the collection is locked";

  enum class Operation { read, store, remove };
  struct Call {
    Operation operation;
    std::string provider;
    bool operator==(const Call&) const = default;
  };

  Result<std::optional<std::string>> read(std::string_view provider) override;
  Status<> store(std::string_view provider, std::string_view secret) override;
  Status<> remove(std::string_view provider) override;

  // From now on `operation` fails with `error` (for every provider, or only for `provider`) and
  // changes nothing; std::nullopt as the error makes it work again.
  void set_failure(Operation operation, std::optional<std::string> error = std::string(kDefaultFailure),
                   std::optional<std::string> provider = std::nullopt);

  // The items held, by provider id.
  std::map<std::string, std::string> items() const;
  std::optional<std::string> item(std::string_view provider) const;
  // Places an item without a call being counted or a failure switch applying.
  void put(std::string_view provider, std::string_view secret);
  // Every call in the order made, failed ones included.
  std::vector<Call> calls() const;
  void clear_calls();

 private:
  struct Failure {
    std::string error;
    std::optional<std::string> provider;
  };
  // The error for `operation` on `provider`, recording the call; nullopt when it is to go ahead.
  std::optional<std::string> enter(Operation operation, std::string_view provider);

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> items_;  // guarded by mutex_
  std::map<Operation, Failure> failures_;                  // guarded by mutex_
  std::vector<Call> calls_;                                // guarded by mutex_
};

}  // namespace tova
