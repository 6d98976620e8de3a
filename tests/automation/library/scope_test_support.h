// What the scope, tag and result scoping tests share: the refusal they expect and settings with
// the three workspaces open.
#pragma once

#include "automation/config/model.h"

namespace tova::automation::scope_testing {

inline constexpr const char* kRecordUnavailable =
    "数据格式错误：AI_RECORD_UNAVAILABLE: The record or group is unavailable in the user's AI access scope";

// The images, paste and references workspaces open, no other grant, the record filter at its
// defaults.
inline Config open_workspaces() {
  Config c;
  c.permissions = Permissions{};
  c.permissions.images = c.permissions.paste = c.permissions.references = true;
  return c;
}

}  // namespace tova::automation::scope_testing
