#include "lan_sync/local/record_organization.h"

#include <utility>

namespace tova::lan_sync {

HookSlot<LoadRecordOrganization>& load_record_organization_slot() {
  static HookSlot<LoadRecordOrganization> slot;
  return slot;
}

void set_load_record_organization_hook(LoadRecordOrganization hook) {
  load_record_organization_slot().set(std::move(hook));
}

Result<std::optional<RecordOrganizationPart>, StorageError> load_record_organization(const db::Connection& conn,
                                                                                      OrganizedRecordKind kind,
                                                                                      std::string_view record_id) {
  auto hook = load_record_organization_slot().get();
  if (!hook) return std::optional<RecordOrganizationPart>{};
  return hook(conn, kind, record_id);
}

}  // namespace tova::lan_sync
