// The one check of the commands that only the main window may call (they reveal or replace the
// token, or show what AI clients would see): the caller's web view label compared with exactly
// "main", after the command's argument checks.
#pragma once

#include <string>
#include <string_view>

#include "app_config/labels.h"
#include "automation/codes.h"
#include "core/result.h"

namespace tova::automation {

// "TRANSFER_ACCESS_DENIED" for any other label ("Main" and "mainx" included).
inline Status<> require_main_window(std::string_view caller_label) {
  if (caller_label != kMainWindowLabel) return err(std::string(kTransferAccessDenied));
  return ok_status();
}

}  // namespace tova::automation
