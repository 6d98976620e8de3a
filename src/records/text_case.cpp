#include "records/text_case.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <cstdint>

#include "core/text_util.h"

namespace tova {

std::string unicode_lower_case(std::string_view text) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // "" is ICU's root locale.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) return ascii_lower(text);
  return out;
}

}  // namespace tova
