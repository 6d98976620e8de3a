// The command that stages an image for a later recognition.
#pragma once

namespace tova {
class CommandRegistry;
}

namespace tova::model_ocr {

void register_model_staging_commands(CommandRegistry& registry);

}  // namespace tova::model_ocr
