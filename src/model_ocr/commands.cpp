#include "model_ocr/commands.h"

#include "commands/command_registry.h"
#include "model_ocr/control_commands.h"
#include "model_ocr/service_commands.h"
#include "model_ocr/staging_commands.h"
#include "model_ocr/stream_commands.h"

namespace tova::model_ocr {

// Each group of commands binds itself in its own file.
void register_model_ocr_commands(CommandRegistry& registry) {
  register_model_control_commands(registry);
  register_model_staging_commands(registry);
  register_model_stream_commands(registry);
  register_model_service_commands(registry);
}

}  // namespace tova::model_ocr
