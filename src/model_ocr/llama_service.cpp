/*
 * Checks, saves and uses the launch configuration of a local llama.cpp server.
 * configure_llama_service validates a program and preset pair before writing it to the
 * configuration folder; start_llama_cpp_service later reads that file back, validates it again,
 * launches the program and hands the process to the registry. Both paths share
 * validate_llama_service_config, so a rule added there binds saving and starting alike. The two
 * meet only through the saved file, which must exist before a start can succeed.
 */
#include "model_ocr/llama_service.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "model_ocr/service_registry.h"
#include "model_ocr/service_target.h"
#include "model_ocr/texts.h"
#include "storage/config_dir_pointer.h"

namespace tova::model_ocr {

namespace fs = std::filesystem;

namespace {

// Neither file is expected to come near these; they only keep a wrong pick from filling memory.
constexpr std::size_t kLlamaPresetReadLimit = 64u << 20;
constexpr std::size_t kLlamaConfigReadLimit = 1u << 20;

bool llama_path_exists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links and accepts any kind of file, folders included; any failure, a
  // denied search permission too, counts as missing.
  return ::stat(path.c_str(), &st) == 0;
}

std::string llama_read_error(const FileReadError& error) {
  // A file over the limit is reported through EFBIG, so that both kinds of failure get the
  // system's wording.
  return os_error_text(error.kind == FileReadError::Kind::TooLarge ? EFBIG : error.os_code);
}

}  // namespace

const json::Record<LlamaServiceConfig>& describe(json::Tag<LlamaServiceConfig>) {
  static const auto& r = json::describe_record<LlamaServiceConfig>("LlamaServiceConfig", [](auto& r) {
    r.field("executable", &LlamaServiceConfig::executable).required();
    r.field("preset", &LlamaServiceConfig::preset).required();
    r.positional(true);
  });
  return r;
}

// One matching line is enough: a later line that sets the key to another value does not undo it.
// "Load-On-Startup = YES" with a CRLF ending matches, since the carriage return is cut, both sides
// are trimmed and case is ignored.
bool preset_autoloads(std::string_view text) {
  for (;;) {
    const std::size_t nl = text.find('\n');
    // Without a line feed `nl` is npos, so substr takes the whole rest and the loop ends after
    // this last line.
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos && equal_ignore_ascii_case(trim_white_space(line.substr(0, eq)), kLoadOnStartupKey)) {
      const std::string value = ascii_lower(trim_white_space(line.substr(eq + 1)));
      for (std::string_view yes : kLoadOnStartupValues) {
        if (value == yes) return true;
      }
    }
    if (nl == std::string_view::npos) break;
    text = text.substr(nl + 1);
  }
  return false;
}

Status<> validate_llama_service_config(const LlamaServiceConfig& config) {
  // Existence is tested first, so a missing program is reported as missing even if its name or
  // relative path would be refused too.
  if (!llama_path_exists(config.executable)) return err(std::string(kLlamaExecutableMissing));
  const std::string name = fs::path(config.executable).filename().string();
  bool accepted = false;
  // The name is compared only when it is valid UTF-8; otherwise `accepted` stays false and the
  // program is refused.
  if (is_valid_utf8(name)) {
    const std::string lower = ascii_lower(name);
    for (std::string_view known : kLlamaProgramNames) accepted = accepted || lower == known;
  }
  if (!accepted || !config.executable.starts_with('/')) return err(std::string(kSelectLlamaExecutable));
  if (config.preset.empty() || !config.preset.starts_with('/') || !llama_path_exists(config.preset) ||
      fs::path(config.preset).extension() != kPresetExtension) {
    return err(std::string(kLlamaPresetMissing));
  }
  auto text = read_file_bounded(config.preset, kLlamaPresetReadLimit, /*regular_only=*/false);
  if (!text) return err(llama_read_error(text.error()));
  // This must come before the autoload scan, which would otherwise search bytes that are not text.
  if (!is_valid_utf8(*text)) return err(std::string(kPresetNotUtf8));
  if (preset_autoloads(*text)) return err(std::string(kLlamaPresetAutoload));
  return ok_status();
}

std::string llama_service_config_text(const LlamaServiceConfig& config) {
  return json::to_pretty(json::encode(config));
}

Status<> configure_llama_service(const LlamaServiceConfig& config) {
  // Validation precedes any write, so a refused configuration leaves an earlier saved one as it
  // was.
  TOVA_CHECK(validate_llama_service_config(config));
  auto dir = ensure_config_dir();
  if (!dir) return err(std::move(dir).error());
  return atomic_write_file(*dir / kLlamaConfigName, llama_service_config_text(config));
}

Result<std::uint32_t> start_llama_cpp_service(std::string_view host, ServiceProcessRegistry& registry) {
  auto target = resolve_service_target(kEngineLlamaCpp, host);
  if (!target) return err(std::move(target).error());
  // A failed probe ends the start before the configuration is read or a process launched.
  TOVA_CHECK(probe_loopback_service(target->host, target->port));
  auto dir = ensure_config_dir();
  if (!dir) return err(std::move(dir).error());
  const fs::path config_path = *dir / kLlamaConfigName;
  if (!llama_path_exists(config_path.string())) return err(std::string(kLlamaLaunchConfigRequired));
  auto bytes = read_file_bounded(config_path, kLlamaConfigReadLimit, /*regular_only=*/false);
  if (!bytes) return err(llama_read_error(bytes.error()));
  // A repeated key is refused, rather than one of two program paths being picked silently.
  auto config = json::decode_text<LlamaServiceConfig>(*bytes, json::ParseOptions{json::DuplicateKeys::Refuse});
  if (!config) return err(std::move(config).error());
  // The program or preset may have been moved or edited since the configuration was saved, so the
  // saved check is not relied on.
  TOVA_CHECK(validate_llama_service_config(*config));

  dir = ensure_config_dir();
  if (!dir) return err(std::move(dir).error());
  const fs::path cache = *dir / kLlamaCacheName;
  if (int e = create_private_folders(cache)) return err(os_error_text(e));
  auto log = open_service_log(*dir / kLlamaLogName);
  if (!log) return err(std::move(log).error());

  const fs::path program(config->executable);
  ServerLaunch launch;
  launch.program = config->executable;
  // stem() drops ".exe", so "llama" and "LLAMA.EXE" both get the extra leading argument, while
  // "llama-server" starts without it. It has to precede the options appended next.
  if (ascii_lower(program.stem().string()) == kLlamaProgram) launch.args.emplace_back(kServeArgument);
  launch.args.insert(launch.args.end(),
                     {std::string(kLlamaPresetFlag), config->preset, std::string(kLlamaModelsMaxFlag),
                      std::string(kLlamaModelsMax), std::string(kLlamaNoAutoloadFlag), std::string(kLlamaSleepIdleFlag),
                      std::string(kLlamaSleepIdleNever), std::string(kLlamaHostFlag), target->host,
                      std::string(kLlamaPortFlag), std::to_string(target->port), std::string(kLlamaCorsFlag),
                      std::string(kLlamaCorsOrigin)});
  launch.environment = {{std::string(kLlamaCacheVariable), cache.string()}};
  launch.working_folder = program.parent_path();
  // `log` keeps the descriptor, so it must stay in scope until launch_server has returned.
  launch.output_fd = log->get();
  auto pid = launch_server(launch);
  if (!pid) return err(os_error_text(pid.error()));
  return register_service_process(registry, service_key(kEngineLlamaCpp, *target), ChildProcess(*pid));
}

}  // namespace tova::model_ocr
