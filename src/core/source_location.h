// Where in the source a call was made: file, line and column, taken at the call site when
// SourceLocation::current() is a default argument. std::source_location is not usable everywhere we
// build: libstdc++ 12's needs __builtin_source_location, which clang 14 lacks, while GCC 12 has no
// __builtin_COLUMN. Each compiler gets the column its own way; 0 means unknown.
#pragma once

#include <cstdint>

#if !defined(__clang__)
#include <source_location>
#endif

namespace tova {

struct SourceLocation {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;

#if defined(__clang__)
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), std::uint32_t line = __builtin_LINE(),
                                          std::uint32_t column = __builtin_COLUMN()) noexcept {
    return SourceLocation{file, line, column};
  }
#else
  static constexpr SourceLocation current(std::source_location where = std::source_location::current()) noexcept {
    return SourceLocation{where.file_name(), where.line(), where.column()};
  }
#endif
};

}  // namespace tova
