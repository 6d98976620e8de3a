// One stored line of the capture event log: the record reader, the schema probe and the combined
// line reader agree, and what they accept is written back as a line that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture_diagnostics/record.h"
#include "core/json.h"
#include "check.h"

namespace {

using namespace tova;
using namespace tova::diag;
using tova_fuzz::shown;

void check_written(const CaptureLogRecord& record, std::string_view input, const char* what) {
  const std::string line = write_capture_log_record(record);
  FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos,
             std::string(what) + " record written over more than one line: " + shown(line));
  std::string appended = "x";
  append_capture_log_record(appended, record);
  FUZZ_CHECK(appended == "x" + line, std::string(what) + " record: append and write differ\n  input: " + shown(input));
  auto again = read_capture_log_record(line);
  FUZZ_CHECK(again.has_value(), std::string(what) + " record written as a line the reader refuses: " + shown(line) +
                                    "\n  input: " + shown(input));
  FUZZ_CHECK(*again == record, std::string(what) + " record reads back different: " + shown(line) +
                                   "\n  input: " + shown(input));
  FUZZ_CHECK(write_capture_log_record(*again) == line,
             std::string(what) + " record is not written stably: " + shown(line) + "\n  input: " + shown(input));
  auto version = probe_capture_schema_version(line);
  FUZZ_CHECK(version && *version == record.schema_version,
             std::string(what) + " record's line fails the schema probe: " + shown(line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto record = read_capture_log_record(input);
  const auto version = probe_capture_schema_version(input);
  const auto reading = read_capture_log_line(input);

  // The combined reader is the probe and, for version 1, the record reader on one parse.
  FUZZ_CHECK(reading.has_value() == version.has_value(), "line reader and schema probe disagree: " + shown(input));
  if (reading) {
    FUZZ_CHECK(reading->schema_version == *version, "line reader and probe read other versions: " + shown(input));
    if (*version == 1)
      FUZZ_CHECK(reading->record == record, "line reader and record reader disagree: " + shown(input));
    else
      FUZZ_CHECK(!reading->record, "line reader gave a record for version " + std::to_string(*version));
  }
  if (!record) return 0;
  // A record is an object with the schema version, so the probe reads it too.
  FUZZ_CHECK(version && *version == record->schema_version, "record read but the probe fails: " + shown(input));
  check_written(*record, input, "read");

  // The value rules: what they answer is already normalised and written like any record.
  if (auto valid = validate_capture_log_record(*record)) {
    auto twice = validate_capture_log_record(*valid);
    FUZZ_CHECK(twice && *twice == *valid, "validating a validated record changes it: " + shown(input));
    check_written(*valid, input, "validated");
  }
  return 0;
}
