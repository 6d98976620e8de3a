/*
 * Turns the settings of one call into workspace switches plus a filter that builds the predicate
 * for a record kind when asked.
 */
#include "automation/library/write_scope.h"

#include <memory>

#include "automation/config/model.h"
#include "automation/visibility/record_filter.h"

namespace tova::automation {

AiWriteScope ai_write_scope_of(const Config& settings) {
  AiWriteScope scope;
  scope.images = settings.permissions.images;
  scope.paste = settings.permissions.paste;
  scope.references = settings.permissions.references;
  // The lambda shares ownership of this copy, so copies of the scope reuse it.
  auto copy = std::make_shared<const Config>(settings);
  scope.record_filter = [copy](RecordKind kind) -> Result<RecordFilterSql, StorageError> {
    return ai_scope_predicate(*copy, kind, /*exclude_private=*/true);
  };
  return scope;
}

}  // namespace tova::automation
