// The seven local OCR commands: status, initialisation, the three recognitions and the two
// request-id commands.
#pragma once

namespace tova {

class CommandRegistry;

void register_local_ocr_commands(CommandRegistry& registry);

}  // namespace tova
