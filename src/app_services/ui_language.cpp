#include "app_services/ui_language.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app_services/ui_text.h"
#include "core/json_record.h"
#include "core/text_util.h"
#include "app_services/ui_text_support.h"

namespace tova {

namespace {


// Plain reads, so that a read error (a folder, a device) is a value rather than a stream
// exception.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

// The one key of the settings file that the language detection reads. Other keys are not looked
// at, so a file that the settings loader would refuse for another reason still gives its language.
struct StoredLanguage {
  std::string language;
};

const json::Record<StoredLanguage>& describe(json::Tag<StoredLanguage>) {
  static const auto& r = json::describe_record<StoredLanguage>("StoredLanguage", [](auto& r) {
    r.field("language", &StoredLanguage::language).required();
    r.positional(false);
  });
  return r;
}

// The language stored in the settings file, or nothing when the file cannot be read or is not an
// object with exactly one string `language`.
std::optional<std::string> stored_language(const std::filesystem::path& settings_path) {
  auto text = read_whole_file(settings_path);
  if (!text) return std::nullopt;
  auto stored = json::decode_text<StoredLanguage>(*text);
  if (!stored) return std::nullopt;
  return std::move(stored->language);
}

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string_view locale_language_part(std::string_view value) {
  const std::string_view trimmed = trim_white_space(value);
  const std::size_t cut = trimmed.find_first_of("-.@_");
  return cut == std::string_view::npos ? trimmed : trimmed.substr(0, cut);
}

std::string_view detect_ui_language(const std::filesystem::path& settings_path,
                                    const EnvironmentLookup& environment) {
  // The stored choice wins even when the table does not know it (it then resolves to the default).
  if (auto language = stored_language(settings_path)) return resolve_ui_language(*language);

  // On Linux the account's locale is the POSIX locale environment, in its order of precedence.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::optional<std::string> value = environment ? environment(name) : std::nullopt;
    if (!value || value->empty() || !is_valid_utf8(*value)) continue;
    return resolve_ui_language(locale_language_part(*value));
  }
  return default_ui_language();
}

std::string_view detect_ui_language(const std::filesystem::path& settings_path) {
  return detect_ui_language(settings_path, process_environment);
}

}  // namespace tova
