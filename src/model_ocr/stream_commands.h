// The command of a streamed recognition through a model server.
#pragma once

#include <cstddef>

#include "model_ocr/stream_answer.h"

namespace tova {
class CommandRegistry;
}

namespace tova::model_ocr {

// `output_limit` bounds the unfinished line plus the gathered text of one answer (tests lower it).
void register_model_stream_commands(CommandRegistry& registry, std::size_t output_limit = kStreamOutputLimit);

}  // namespace tova::model_ocr
