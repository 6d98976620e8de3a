// Bringing the pinned model files into the model folder over HTTPS, from the model hub or its
// mirror, resuming partial files, verifying each file and writing the installation record last.
// Its outcome is only ever the final status it publishes.
#pragma once
#include <atomic>

#include "core/events.h"

namespace tova::privacy_model {

// Set by the cancel command and by exit; cleared only by a prepare that claimed the running flag.
inline std::atomic<bool> MODEL_DOWNLOAD_CANCEL{false};

// The download task; the caller has claimed MODEL_DOWNLOAD_RUNNING, cleared MODEL_DOWNLOAD_CANCEL
// and published "preparing". Blocking: run it on the blocking pool. Publishes through `app` and
// clears MODEL_DOWNLOAD_RUNNING at its very end.
void run_model_download(EventEmitter* app);

}  // namespace tova::privacy_model
