// The settings record from arbitrary text: decoding, the written forms' round trip, and the load
// path (migration, decoding, repair) through a settings.json in a scratch folder.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"
#include "settings/settings.h"
#include "check.h"

namespace {

using namespace tova;
using tova_fuzz::shown;

std::filesystem::path g_settings_path;

void write_whole(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, "cannot write the scratch settings file " + path.string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    FUZZ_CHECK(n > 0, "short write to the scratch settings file");
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// decode(parse(text)) must give `expected`, and writing it again the same bytes.
void check_reads_back(const AppSettings& expected, const std::string& text, bool pretty, std::string_view input) {
  const char* form = pretty ? "pretty" : "compact";
  auto parsed = json::parse(text, {json::DuplicateKeys::Refuse});
  FUZZ_CHECK(parsed.ok(), std::string(form) + " settings text does not parse: " + parsed.error().to_string() +
                              "\n  input: " + shown(input));
  auto decoded = decode_settings_record(parsed.value());
  FUZZ_CHECK(decoded.ok(), std::string(form) + " settings text does not decode: " + decoded.error() +
                               "\n  input: " + shown(input));
  FUZZ_CHECK(decoded.value() == expected, std::string(form) + " settings text decodes to another record\n  input: " +
                                              shown(input));
  const std::string again =
      pretty ? settings_record_serialize_pretty(decoded.value()) : settings_record_serialize(decoded.value());
  FUZZ_CHECK(again == text, std::string(form) + " settings text is not stable\n  first:  " + shown(text, 4000) +
                                "\n  second: " + shown(again, 4000) + "\n  input: " + shown(input));
}

void check_record(const AppSettings& s, std::string_view input) {
  const std::string compact = settings_record_serialize(s);
  FUZZ_CHECK(compact == json::to_compact(settings_record_to_json(s)),
             "the compact writer and the JSON form disagree\n  input: " + shown(input));
  FUZZ_CHECK(settings_record_to_json(s).as_object().size() == kSettingsKeyCount,
             "the record is not written with every key\n  input: " + shown(input));
  check_reads_back(s, compact, false, input);
  check_reads_back(s, settings_record_serialize_pretty(s), true, input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_settings_path = std::filesystem::path(tova_fuzz::make_scratch_folder("settings_decode")) / "settings.json";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The record alone, as the commands and the loader decode it: a repeated key keeps its later value.
  if (auto parsed = json::parse(input)) {
    if (auto decoded = decode_settings_record(parsed.value())) check_record(decoded.value(), input);
  }

  // The load path. Whatever it answers is a record that needs no more repair: read from its own
  // written form it comes back unchanged, and a second read of the file (rewritten when a value
  // was repaired) answers the same.
  write_whole(g_settings_path, input);
  auto loaded = read_settings_with_migration(g_settings_path);
  if (!loaded) return 0;
  const AppSettings& s = loaded.value();
  check_record(s, input);
  auto reread = read_settings_with_migration(g_settings_path);
  FUZZ_CHECK(reread.ok() && reread.value() == s,
             "a second load of the same file differs" + (reread.ok() ? std::string() : ": " + reread.error()) +
                 "\n  input: " + shown(input));
  write_whole(g_settings_path, settings_record_serialize_pretty(s));
  auto repaired = read_settings_with_migration(g_settings_path);
  FUZZ_CHECK(repaired.ok() && repaired.value() == s,
             "a loaded record is repaired again when read from its own written form" +
                 (repaired.ok() ? std::string() : ": " + repaired.error()) + "\n  input: " + shown(input));
  return 0;
}
