// Small text helpers shared by the UI text table, the UI language detection and the error
// classifier: UTF-8 walking and Unicode white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text_util.h"

namespace tova::ui_text_detail {

// Decodes the scalar value starting at text[pos] and advances pos. An invalid or truncated
// sequence consumes one byte and yields U+FFFD.
char32_t next_scalar(std::string_view text, std::size_t& pos);

using tova::append_utf8;

}  // namespace tova::ui_text_detail
