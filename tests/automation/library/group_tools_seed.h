// What the group tool tests share: settings that open every workspace with both group grants and
// hide the tag "hide", the running operation an AI write belongs to, and that write's context.
#pragma once

#include <cstdint>
#include <string>

#include "automation/config/model.h"
#include "automation/library/write_scope.h"
#include "records/record_pages/seed.h"
#include "storage/ai_write_context.h"

namespace tova::testing {

inline automation::Config group_tools_config() {
  automation::Config config;
  config.ai_enabled = true;
  config.permissions.images = config.permissions.paste = config.permissions.references = true;
  config.permissions.groups = true;
  config.permissions.actions.manage_groups = true;
  config.record_filter.excluded_tag_ids = {"hide"};
  return config;
}

// Adds the tag "hide" and the running operation "op"; returns the tag's key.
inline std::int64_t group_tools_prepare(SeedStore& store) {
  store.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) "
             "VALUES ('op','t','t','group','f',1,'running')");
  return store.add_tag("hide", "Hidden");
}

// The context the executor installs for a tool call of operation "op" under these settings.
inline AiWriteContext group_tools_ai_context(const automation::Config& config) {
  return AiWriteContext{.scope = automation::ai_write_scope_of(config),
                        .operation_id = std::string("op"),
                        .source = kWriteSourceAi};
}

}  // namespace tova::testing
