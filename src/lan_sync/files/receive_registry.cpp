#include "lan_sync/files/receive_registry.h"

#include "lan_sync/codes.h"
#include "lan_sync/files/receive_spool.h"

namespace tova::lan_sync {

ReceiveRegistry::ReceiveRegistry() : files(*this) {}

ReceiveRegistry::~ReceiveRegistry() { discard_pending_receives(*this); }

Status<> register_incoming_file(ReceiveRegistry& registry, std::string key, IncomingFile&& file) {
  auto record = std::make_unique<IncomingFile>(std::move(file));
  {
    PoisonLock lock(registry.incoming_mutex);
    if (!registry.incoming_mutex.poisoned()) {
      std::unique_ptr<IncomingFile> replaced = std::exchange(registry.incoming[std::move(key)], std::move(record));
      // The record it replaces is abandoned while the table is still locked, so no taker can
      // see the key between the two.
      replaced.reset();
      return ok_status();
    }
  }
  record.reset();  // abandoned outside the poisoned table
  return err(std::string(kSyncStateUnavailable));
}

std::unique_ptr<IncomingFile> take_incoming_file(ReceiveRegistry& registry, std::string_view key) {
  PoisonLock lock(registry.incoming_mutex);
  if (registry.incoming_mutex.poisoned()) return nullptr;
  auto found = registry.incoming.find(key);
  if (found == registry.incoming.end()) return nullptr;
  std::unique_ptr<IncomingFile> taken = std::move(found->second);
  registry.incoming.erase(found);
  return taken;
}

Result<std::string> lan_temp_dir(ReceiveRegistry& registry) {
  PoisonLock lock(registry.dir_mutex);
  if (registry.dir_mutex.poisoned()) return err(std::string(kSyncStateUnavailable));
  if (!registry.dir) {
    TOVA_TRY(LanTempDir created, create_lan_temp_dir(kLanTempKindFiles));
    registry.dir.emplace(std::move(created));
  }
  return registry.dir->path;
}

void discard_pending_receives(ReceiveRegistry& registry) noexcept {
  std::map<std::string, std::unique_ptr<IncomingFile>, std::less<>> left;
  if (!registry.incoming_mutex.poisoned()) {
    PoisonLock lock(registry.incoming_mutex);
    left.swap(registry.incoming);
  }
  left.clear();  // each unfinished record abandons itself as it goes, outside the lock
  if (!registry.dir_mutex.poisoned()) {
    PoisonLock lock(registry.dir_mutex);
    if (registry.dir) {
      (void)remove_lan_temp_dir(*registry.dir);
      registry.dir.reset();  // releasing tries once more if the directory is still there
    }
  }
  // Records and a directory left in poisoned slots go with the registry's own members.
}

}  // namespace tova::lan_sync
