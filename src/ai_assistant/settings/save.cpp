#include "ai_assistant/settings/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "ai_assistant/codes.h"
#include "app_config/labels.h"
#include "core/events.h"
#include "core/fs_util.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/os_random.h"
#include "core/text_util.h"
#include "platform/credential_store.h"
#include "settings/settings.h"
#include "storage/config_dir.h"

namespace tova::ai_assistant {

namespace {

constexpr std::size_t kPatchKeyMaxBytes = 512;
constexpr std::size_t kPatchModelMaxBytes = 128;
constexpr std::string_view kSettingsTemporaryPrefix = ".tmp";
constexpr std::size_t kSettingsTemporaryLetters = 6;
constexpr std::string_view kSettingsChangedEvent = "ai-assistant-settings-changed";

Err<std::string> settings_save_failed() { return err(std::string(kSettingsSaveFailed)); }

// A failed credential store goes on with the store's own reason ("...: the keyring is locked"), so
// that the window can say what to fix; the store's texts never hold a secret.
Err<std::string> credential_store_failed(const std::string& reason) {
  return err(std::string(kSettingsSaveFailed) + ": " + reason);
}

// What a JSON value is, without its content: a failure text must never quote a patch value.
std::string_view patch_value_kind(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "boolean";
    case json::Kind::UInt:
    case json::Kind::NegInt: return "integer";
    case json::Kind::Float: return "floating point";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "sequence";
    case json::Kind::Object: return "map";
  }
  return "value";
}

template <typename T>
constexpr std::string_view patch_expected_type() {
  if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else
    return "a string";
}

// A listed member: null leaves it not given; a value of another type fails by the member's name.
template <typename T>
std::function<Status<>(const json::Value&, std::optional<T>&)> patch_member_reader(std::string_view key) {
  return [key](const json::Value& v, std::optional<T>& out) -> Status<> {
    if (v.is_null()) {
      out.reset();
      return ok_status();
    }
    T value{};
    if (!json::Codec<T>::read(v, value))
      return err(fmt::format("invalid type for `{}`: {}, expected {}", key, patch_value_kind(v),
                             patch_expected_type<T>()));
    out = std::move(value);
    return ok_status();
  };
}

Status<> read_patch_effort(const json::Value& v, std::optional<ReasoningEffort>& out) {
  if (v.is_null()) {
    out.reset();
    return ok_status();
  }
  std::optional<ReasoningEffort> effort;
  if (v.is_string()) effort = reasoning_effort_from_name(v.as_string());
  if (!effort)
    return err(std::string("invalid value for `reasoningEffort`: expected one of `low`, `medium`, `high`, `max`"));
  out = effort;
  return ok_status();
}

json::Value write_patch_effort(const std::optional<ReasoningEffort>& effort) {
  if (!effort) return json::Value();
  return json::Value(reasoning_effort_name(*effort));
}

// C0 (U+0000 to U+001F), DEL and C1 (U+0080 to U+009F, UTF-8 C2 80 to C2 9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Test seams and the turn hook

std::mutex& saver_hook_mutex() {
  static std::mutex m;
  return m;
}
SignalAllAssistantRuns& saver_signal_hook() {
  static SignalAllAssistantRuns hook;
  return hook;
}
SettingsRandomSource& saver_random_source() {
  static SettingsRandomSource source;
  return source;
}
SettingsWriteFault& saver_write_fault() {
  static SettingsWriteFault fault;
  return fault;
}

bool settings_write_step_fails(std::string_view step) {
  SettingsWriteFault fault;
  {
    std::lock_guard lock(saver_hook_mutex());
    fault = saver_write_fault();
  }
  return fault && fault(step);
}

bool fill_settings_random(std::span<std::uint8_t> out) {
  SettingsRandomSource source;
  {
    std::lock_guard lock(saver_hook_mutex());
    source = saver_random_source();
  }
  return source ? source(out) : fill_os_random(out);
}

// Six letters or digits drawn without bias.
std::optional<std::string> settings_temporary_suffix() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // A source that keeps giving only rejected bytes is a failing source, not a reason to spin.
  for (int round = 0; round < 64 && out.size() < kSettingsTemporaryLetters; ++round) {
    std::array<std::uint8_t, 16> bytes{};
    if (!fill_settings_random(bytes)) return std::nullopt;
    for (std::uint8_t b : bytes) {
      // 248 = 4 * 62: values above it would favour the first letters.
      if (b >= 248 || out.size() == kSettingsTemporaryLetters) continue;
      out.push_back(alphabet[b % alphabet.size()]);
    }
  }
  if (out.size() < kSettingsTemporaryLetters) return std::nullopt;
  return out;
}

bool write_all_bytes(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The new text takes the old file's place in one rename, through an owner-only temporary file in
// the same folder; on failure the temporary file goes and the old file stays as it was.
Status<> write_settings_file_atomically(const std::filesystem::path& dir, std::string_view text) {
  std::filesystem::path temporary;
  UniqueFd fd;
  if (settings_write_step_fails("create")) return settings_save_failed();
  // A name already taken (left by a crash, or another writer's) is drawn again.
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    auto suffix = settings_temporary_suffix();
    if (!suffix) return settings_save_failed();
    temporary = dir / (std::string(kSettingsTemporaryPrefix) + *suffix);
    fd = UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0 && errno != EEXIST) return settings_save_failed();
  }
  if (fd.get() < 0) return settings_save_failed();

  // The creation mode passed through the umask; the file must be owner-only whatever it was.
  bool written = !settings_write_step_fails("permissions") && ::fchmod(fd.get(), 0600) == 0;
  written = written && !settings_write_step_fails("write") && write_all_bytes(fd.get(), text);
  written = written && !settings_write_step_fails("sync") && fsync_retrying(fd.get()) == 0;
  written = ::close(fd.release()) == 0 && written;
  const std::filesystem::path target = dir / kSettingsFileName;
  written = written && !settings_write_step_fails("rename") && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!written) {
    ::unlink(temporary.c_str());
    return settings_save_failed();
  }
  // The rename survives a crash once the folder is flushed. The new file is in place by now, so a
  // failure here cannot be undone and is not reported as a failed save.
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) (void)fsync_retrying(folder.get());
  return ok_status();
}

// A store that cannot be asked (no bus, a locked collection) showed the loader no keys; the save
// stops here, before anything changes, so no key is deleted or saved beside the one out of reach
// and the assistant is not saved off for it. The patch only ever adds the default provider, which
// the loaded record always has, so the loaded entries are all there is to ask.
Status<> check_credential_store_answers(const AiAssistantConfig& config, CredentialStore& store) {
  for (const auto& entry : config.providers)
    if (auto read = store.read(entry.first); !read) return credential_store_failed(read.error());
  return ok_status();
}

// Stored (created or replaced) for a key, deleted for none; a legacy key from the file moves in here.
Status<> bring_credential_store_in_line(const AiAssistantConfig& config, CredentialStore& store) {
  for (const auto& [provider, entry] : config.providers) {
    const Status<> done = entry.api_key.empty() ? store.remove(provider) : store.store(provider, entry.api_key);
    if (!done) return credential_store_failed(done.error());
  }
  return ok_status();
}

// Steps on the loaded record; the first refusal ends the update with its code.
Status<> apply_patch_to_record(const AiAssistantSettingsPatch& patch, AiAssistantConfig& config) {
  if (patch.active_provider) {
    std::string provider = normalize_provider_id(*patch.active_provider);
    if (provider != kDefaultProviderId) return err(std::string(kUnsupportedProvider));
    config.active_provider = std::move(provider);
  }
  auto found = config.providers.find(config.active_provider);
  if (found == config.providers.end())
    found = config.providers.emplace(config.active_provider, default_provider_config()).first;
  ProviderConfig& entry = found->second;

  if (patch.api_key) {
    const std::string_view key = trim_white_space(*patch.api_key);
    if (key.size() > kPatchKeyMaxBytes || has_control_character(key)) return err(std::string(kApiKeyInvalid));
    entry.api_key = std::string(key);
  }
  if (patch.model) {
    const std::string_view model = trim_white_space(*patch.model);
    if (model.empty() || model.size() > kPatchModelMaxBytes || has_control_character(model))
      return err(std::string(kModelInvalid));
    entry.model = normalize_model_id(model);
  }
  if (patch.thinking_enabled) entry.thinking_enabled = *patch.thinking_enabled;
  if (patch.reasoning_effort) entry.reasoning_effort = *patch.reasoning_effort;
  if (patch.enabled && *patch.enabled && trim_white_space(entry.api_key).empty())
    return err(std::string(kApiKeyMissing));

  if (patch.enabled) config.enabled = *patch.enabled;
  if (patch.allow_settings_diagnosis) config.allow_settings_diagnosis = *patch.allow_settings_diagnosis;
  if (patch.sidebar_compact) config.sidebar_compact = *patch.sidebar_compact;
  normalize_ai_assistant_settings(config);
  return ok_status();
}

}  // namespace

const json::Record<AiAssistantSettingsPatch>& describe(json::Tag<AiAssistantSettingsPatch>) {
  using P = AiAssistantSettingsPatch;
  static const auto& r = json::describe_record<P>("AiAssistantSettingsPatch", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Skip).repeated_keys(json::RepeatedKeys::Refuse).positional(false);
    r.field("enabled", &P::enabled).read_with(patch_member_reader<bool>("enabled"));
    r.field("activeProvider", &P::active_provider).read_with(patch_member_reader<std::string>("activeProvider"));
    r.field("apiKey", &P::api_key).read_with(patch_member_reader<std::string>("apiKey"));
    r.field("model", &P::model).read_with(patch_member_reader<std::string>("model"));
    r.field("thinkingEnabled", &P::thinking_enabled).read_with(patch_member_reader<bool>("thinkingEnabled"));
    r.field("reasoningEffort", &P::reasoning_effort).read_with(&read_patch_effort).write_with(&write_patch_effort);
    r.field("allowSettingsDiagnosis", &P::allow_settings_diagnosis)
        .read_with(patch_member_reader<bool>("allowSettingsDiagnosis"));
    r.field("sidebarCompact", &P::sidebar_compact).read_with(patch_member_reader<bool>("sidebarCompact"));
  });
  return r;
}

Result<AiAssistantSettingsPatch> decode_ai_assistant_settings_patch(const json::Value& value) {
  if (!value.is_object())
    return err(fmt::format("invalid type: {}, expected a settings patch object", patch_value_kind(value)));
  return json::decode<AiAssistantSettingsPatch>(value);
}

// The file's record description with every key cleared: keys live in the credential store, and the
// description leaves an empty key and an absent base URL out.
std::string render_ai_assistant_settings_file(const AiAssistantConfig& config) {
  AiAssistantConfig without_keys = config;
  without_keys.version = 1;
  for (auto& entry : without_keys.providers) entry.second.api_key.clear();
  return json::to_pretty(json::encode(without_keys));
}

void set_signal_all_assistant_runs_hook(SignalAllAssistantRuns hook) {
  std::lock_guard lock(saver_hook_mutex());
  saver_signal_hook() = std::move(hook);
}

void signal_all_assistant_runs(int reason) {
  SignalAllAssistantRuns hook;
  {
    std::lock_guard lock(saver_hook_mutex());
    hook = saver_signal_hook();
  }
  if (hook) hook(reason);
}

void set_settings_temporary_random_source(SettingsRandomSource source) {
  std::lock_guard lock(saver_hook_mutex());
  saver_random_source() = std::move(source);
}

void set_settings_write_fault(SettingsWriteFault fault) {
  std::lock_guard lock(saver_hook_mutex());
  saver_write_fault() = std::move(fault);
}

Result<AiAssistantSettingsView> apply_ai_assistant_settings_patch(const AiAssistantSettingsPatch& patch,
                                                                   CredentialStore& store) {
  // A plain mutex: it cannot be left poisoned, and it is released on every way out.
  std::lock_guard configuration(settings_write_lock());
  const std::filesystem::path dir = resolve_config_dir();
  TOVA_TRY(AiAssistantConfig config, load_ai_assistant_settings(dir, &store));
  // Asked before the patch: behind a locked keyring the loaded record holds no key, and switching
  // on must name the keyring, not ask for a key that is there.
  TOVA_CHECK(check_credential_store_answers(config, store));
  TOVA_CHECK(apply_patch_to_record(patch, config));

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return settings_save_failed();
  TOVA_CHECK(bring_credential_store_in_line(config, store));
  TOVA_CHECK(write_settings_file_atomically(dir, render_ai_assistant_settings_file(config)));

  if (!config.enabled) signal_all_assistant_runs(kStopReasonDisabled);
  AiAssistantSettingsView view = ai_assistant_settings_view(config);
  events().emit_to(kMainWindowLabel, kSettingsChangedEvent, settings_view_json(view));
  return view;
}

Result<AiAssistantSettingsView> apply_ai_assistant_settings_patch(const AiAssistantSettingsPatch& patch) {
  return apply_ai_assistant_settings_patch(patch, credential_store());
}

}  // namespace tova::ai_assistant
