// The record of the server processes this program started, by service key, in memory only. It
// never signals a process: dropping an entry only forgets it (the released handle is reaped once
// its process ends). Every registration first drops the entries whose process has ended.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/process_launch.h"
#include "core/poison.h"

namespace tova::model_ocr {

struct ServiceProcessRegistry {
  PoisonMutex mutex;
  std::map<std::string, ChildProcess> entries;  // guarded by mutex
};

// The one registry of the process, made on first use.
ServiceProcessRegistry& service_process_registry();

// Records `child` under `key` (replacing an earlier entry) after pruning ended entries, and answers
// its process id. With the lock poisoned the child is released unrecorded and its id answered.
std::uint32_t register_service_process(ServiceProcessRegistry& registry, const std::string& key, ChildProcess child);

}  // namespace tova::model_ocr
