#include <gtest/gtest.h>

#include <string>

#include "commands/command_registry.h"
#include "commands/command_table.h"
#include "shell/application.h"

namespace tova {
namespace {

// Every command the UI can call has a handler in the full program: the dispatcher aborts on a
// call that finds none.
TEST(CommandHandlersTest, EveryCommandOfTheTableIsBound) {
  CommandRegistry registry;
  register_command_handlers(registry);
  std::string unbound;
  for (const CommandSpec& spec : command_table())
    if (!registry.find(spec.name)) unbound += spec.name + " (" + spec.owner_name + ")\n";
  EXPECT_EQ(unbound, "");
}

}  // namespace
}  // namespace tova
