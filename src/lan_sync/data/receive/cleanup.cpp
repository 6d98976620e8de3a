#include "lan_sync/data/receive/cleanup.h"

#include <cstdio>

#include "core/clock.h"
#include "storage/gc.h"
#include "storage/store.h"

namespace tova::lan_sync {

namespace {

void report_deferred(const std::string& error) {
  std::fprintf(stderr, "LAN sync asset cleanup deferred: %s\n", error.c_str());
}

}  // namespace

void run_lan_asset_cleanup(const StorageWriteGuard& exclusive) {
  auto pass = collect_asset_garbage(exclusive, clock().now_ms());
  if (!pass) return report_deferred(pass.error().display());
  if (pass->pending > 0)
    std::fprintf(stderr, "LAN sync asset cleanup pending: %llu file(s)\n",
                 static_cast<unsigned long long>(pass->pending));
}

void run_lan_asset_cleanup(const StorageState& storage) {
  auto exclusive = write_storage_state(storage);
  if (!exclusive) return report_deferred(exclusive.error());
  run_lan_asset_cleanup(*exclusive);
}

}  // namespace tova::lan_sync
