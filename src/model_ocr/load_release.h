// Putting a model into a server's memory and taking it out again, each ending only once the
// server reports the outcome: bounded polls with fixed pauses, so a command never waits without
// limit. Both block their thread for the whole wait; callers run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "model_ocr/hosts.h"

namespace tova {
class HttpClient;
}

namespace tova::model_ocr {

// The pauses, poll bounds and request time limits of the two waits.
struct ModelWaitTimings {
  std::chrono::milliseconds poll_pause{250};
  unsigned load_polls = 240;      // state queries while the server reports "loading"
  unsigned release_checks = 20;   // model list checks after a confirmed unload
  std::chrono::milliseconds load_request{120000};
  std::chrono::milliseconds unload_request{30000};
  std::chrono::milliseconds release_first_list{5000};
  std::chrono::milliseconds release_poll_list{2000};
};

// Makes `model` resident and waits until the state query says "loaded". A `num_ctx` of none or 0
// sends no context size; llama.cpp never gets one. On llama.cpp a resident model (a "sleeping"
// one, say) is released first so that the load starts from a clean state.
Status<> load_model(const HttpClient& client, RemoteBackend backend, std::string_view base, std::string_view model,
                    std::optional<std::uint32_t> num_ctx, const ModelWaitTimings& timings = {});

// Makes the server drop `model` and waits until the residency check no longer counts it; a model
// that is not resident is left alone. A name that is empty once trimmed sends nothing.
Status<> release_model(const HttpClient& client, RemoteBackend backend, std::string_view base, std::string_view model,
                       const ModelWaitTimings& timings = {});

}  // namespace tova::model_ocr
