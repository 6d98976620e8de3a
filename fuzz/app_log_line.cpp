// One stored line of the application error log: what the reader accepts is written back as a line
// that reads back as the same event.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app_diagnostics/app_diagnostics.h"
#include "core/json.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tova;
  using tova_fuzz::shown;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto event = parse_app_diagnostic_event_line(input);
  if (!event) return 0;
  FUZZ_CHECK(json::parse(input).ok(), "accepted a line that is not JSON: " + shown(input));

  const std::string line = serialize_app_diagnostic_event(*event);
  FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos, "written event spans lines: " + shown(line));
  auto again = parse_app_diagnostic_event_line(line);
  FUZZ_CHECK(again.has_value(), "written event is refused: " + shown(line) + "\n  input: " + shown(input));
  FUZZ_CHECK(*again == *event, "written event reads back different: " + shown(line) + "\n  input: " + shown(input));
  const std::string rewritten = serialize_app_diagnostic_event(*again);
  FUZZ_CHECK(rewritten == line, "written event is not stable: " + shown(line) + " -> " + shown(rewritten));
  return 0;
}
