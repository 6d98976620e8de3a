// Bringing the pinned model files into the model folder over HTTPS, from the model hub or its
// mirror, resuming partial files, verifying each file and writing the installation record last.
// Its outcome is only ever the final status it publishes.
#pragma once
#include <atomic>
#include <optional>
#include <string>

#include "core/events.h"
#include "core/json_record.h"
#include "core/result.h"

namespace tova::privacy_model {

// Set by the cancel command and by exit; cleared only by a prepare that claimed the running flag.
inline std::atomic<bool> MODEL_DOWNLOAD_CANCEL{false};

// The download task; the caller has claimed MODEL_DOWNLOAD_RUNNING, cleared MODEL_DOWNLOAD_CANCEL
// and published "preparing". Blocking: run it on the blocking pool. Publishes through `app` and
// clears MODEL_DOWNLOAD_RUNNING at its very end.
void run_model_download(EventEmitter* app);

// The three download settings as settings.json holds them now (not as the settings in memory do).
struct PrivacyModelDownloadPreferences {
  std::string privacy_model_proxy_url;
  bool privacy_model_china_mirror = false;
  bool privacy_model_proxy_enabled = false;
  bool operator==(const PrivacyModelDownloadPreferences&) const = default;
};
const json::Record<PrivacyModelDownloadPreferences>& describe(json::Tag<PrivacyModelDownloadPreferences>);

// From settings.json in the configuration folder: the defaults when the file is missing;
// "storage_unavailable" when it cannot be read, is not a JSON object, or gives one of the three
// keys a value of another type (null included). A file without the proxy switch (written before
// it existed) has it on when its proxy URL is not blank, as the settings read it.
Result<PrivacyModelDownloadPreferences> read_model_download_preferences();

// "cancelled" once MODEL_DOWNLOAD_CANCEL is set, otherwise nothing.
std::optional<std::string> model_download_cancelled();

}  // namespace tova::privacy_model
