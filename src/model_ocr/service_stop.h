// Stopping the model server that listens on a service target, whoever started it: the one process
// listening there must be the selected kind of server and still the same process just before it
// is sent SIGTERM (through a handle opened before it was first looked at, so a reused pid is never
// signalled); then the port is watched until it is free.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "model_ocr/service_target.h"

namespace tova::model_ocr {

struct ServiceStopOptions {
  int checks = 50;                       // looks at the port after the signal
  std::chrono::milliseconds pause{100};  // after each look that still finds a listener
  // Runs between the two looks at the listener (tests change the process there).
  std::function<void(pid_t)> between_snapshots;
};

// Whether an address as lsof writes it ("127.0.0.1:11434", "[::1]:11434", "*:11434") is the target's.
bool listener_address_matches(std::string_view address, const ServiceTarget& target);

struct ServiceListeners {
  std::vector<pid_t> pids;  // distinct, in the order first seen
  bool unseen = false;      // a socket listens on the target whose process this user cannot see
  bool any() const { return unseen || !pids.empty(); }
};
Result<ServiceListeners> find_port_listeners(const ServiceTarget& target);

// Whether a listener of this command name and these arguments is the engine's server: "ollama"
// with a word "serve", "llama-server", or "llama" with a word "serve".
bool is_selected_model_service(std::string_view engine, std::string_view command, const std::vector<std::string>& args);

// Null when nothing listens or the server has gone; the texts of the stop otherwise.
Status<> stop_model_service(std::string_view engine, const ServiceTarget& target, const ServiceStopOptions& options);

}  // namespace tova::model_ocr
