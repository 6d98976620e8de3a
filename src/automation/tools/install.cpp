/*
 * Hands two function pointers to the automation server's hook setters; a repeated call passes the
 * same pointers again.
 */
#include "automation/tools/install.h"

#include "automation/config/load.h"
#include "automation/protocol/mcp.h"
#include "automation/tools/executor.h"
#include "automation/tools/ledger.h"

namespace tova::automation {

void install_automation_tools() {
  set_call_automation_tool_hook(&tools::call_automation_tool);
  set_clear_request_tables_hook(&clear_request_tables);
}

}  // namespace tova::automation
