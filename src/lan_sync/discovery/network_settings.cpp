#include "lan_sync/discovery/network_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <string>
#include <system_error>

#include "core/fs_util.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/os_random.h"
#include "lan_sync/codes.h"
#include "lan_sync/discovery/discovery_status.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/trust/identity.h"

namespace tova::lan_sync {

namespace network_file {

struct Document {
  std::uint32_t version = 1;
  bool enabled = false;
};

const json::Record<Document>& describe(json::Tag<Document>) {
  static const auto& r = json::describe_record<Document>("NetworkSettings", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse).repeated_keys(json::RepeatedKeys::Refuse).positional(false);
    r.field("version", &Document::version).required();
    r.field("enabled", &Document::enabled).required();
  });
  return r;
}

}  // namespace network_file

namespace {

// The identity file as the migration reads it: the same cap the runtime's loader applies.
constexpr std::size_t kNetworkMigrationIdentityMaxBytes = 131'072;
constexpr std::string_view kNetworkSettingsTemporaryPrefix = ".tmp";
constexpr std::size_t kNetworkSettingsTemporaryLetters = 6;

Err<std::string> network_load_failed() { return err(std::string(kSyncNetworkLoadFailed)); }
Err<std::string> network_save_failed() { return err(std::string(kSyncNetworkSaveFailed)); }

// Six letters or digits drawn without bias from the system's entropy.
std::optional<std::string> network_settings_temporary_suffix() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < kNetworkSettingsTemporaryLetters) {
    std::array<std::uint8_t, 16> bytes{};
    if (!fill_os_random(bytes)) return std::nullopt;
    for (std::uint8_t b : bytes) {
      // 248 = 4 * 62: values above it would favour the first letters.
      if (b >= 248 || out.size() == kNetworkSettingsTemporaryLetters) continue;
      out.push_back(alphabet[b % alphabet.size()]);
    }
  }
  return out;
}

// Whether LAN was in use before the setting existed: the identity trusts someone, or the group
// recovery file remembers a group. Every failure on the way means "no".
bool network_migration_finds_lan_in_use(const std::filesystem::path& config_dir) {
  auto bytes = read_file_bounded(config_dir / kDeviceIdentityFileName, kNetworkMigrationIdentityMaxBytes, false);
  if (!bytes) return false;
  auto document = read_device_identity_document(*bytes);
  if (!document || !validate_device_identity_document(*document)) return false;
  if (!document->peers.empty()) return true;

  auto scratch = new_discovery_runtime();
  if (!load_group_recovery_state(*scratch, config_dir, document->id)) return false;
  return remembered_recovery_group(*scratch).has_value();
}

}  // namespace

std::string network_settings_text(bool enabled) { return json::encode_text(network_file::Document{1, enabled}); }

Result<bool> parse_network_settings(std::string_view text) {
  auto parsed = json::parse(text, json::ParseOptions{json::DuplicateKeys::Refuse, 8});
  if (!parsed) return network_load_failed();
  auto document = json::decode<network_file::Document>(*parsed);
  if (!document || document->version != 1) return network_load_failed();
  return document->enabled;
}

Status<> load_network_settings(NetworkSettings& settings, const std::filesystem::path& config_dir) {
  if (settings.loaded) return ok_status();
  auto bytes = read_file_bounded(config_dir / kNetworkSettingsFileName, kNetworkSettingsMaxBytes, false);
  if (bytes) {
    TOVA_TRY(const bool enabled, parse_network_settings(*bytes));
    settings.enabled = enabled;
    settings.loaded = true;
    return ok_status();
  }
  if (bytes.error().kind != FileReadError::Kind::Os || bytes.error().os_code != ENOENT) return network_load_failed();

  if (network_migration_finds_lan_in_use(config_dir)) TOVA_CHECK(save_network_settings(settings, config_dir, true));
  settings.loaded = true;
  return ok_status();
}

Status<> save_network_settings(NetworkSettings& settings, const std::filesystem::path& config_dir, bool enabled) {
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  if (ec) return network_save_failed();

  const std::string text = network_settings_text(enabled);
  std::filesystem::path temporary;
  UniqueFd fd;
  // A name already taken (left by a crash, or another writer's) is drawn again.
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    auto suffix = network_settings_temporary_suffix();
    if (!suffix) return network_save_failed();
    temporary = config_dir / (std::string(kNetworkSettingsTemporaryPrefix) + *suffix);
    fd = UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno != EEXIST) return network_save_failed();
  }
  if (fd.get() < 0) return network_save_failed();

  const std::filesystem::path target = config_dir / kNetworkSettingsFileName;
  // The stream owns the descriptor from here and retries short writes itself.
  std::FILE* stream = ::fdopen(fd.get(), "w");
  if (stream == nullptr) {
    ::unlink(temporary.c_str());
    return network_save_failed();
  }
  fd.release();
  bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0 &&
                 fsync_retrying(::fileno(stream)) == 0;
  written = std::fclose(stream) == 0 && written && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!written) {
    ::unlink(temporary.c_str());
    return network_save_failed();
  }
  // The move itself survives a crash once the folder is flushed; a failure there does not undo it.
  UniqueFd folder(::open(config_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) fsync_retrying(folder.get());

  settings.enabled = enabled;
  settings.loaded = true;
  return ok_status();
}

std::optional<recovery::Room> remembered_recovery_group(RecoveryState& state) {
  PoisonLock lock(state.mutex);
  return usable_remembered_room_locked(state);
}

}  // namespace tova::lan_sync
