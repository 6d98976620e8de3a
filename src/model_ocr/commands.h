// The commands of model OCR: recognition through a model server, staged images, and the control
// of a model on its server.
#pragma once

namespace tova {
class CommandRegistry;
}

namespace tova::model_ocr {

void register_model_ocr_commands(CommandRegistry& registry);

}  // namespace tova::model_ocr
