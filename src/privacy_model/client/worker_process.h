// One running privacy worker: its process, the two queues to and from it and the two threads that
// move lines between those queues and its pipes. Used by the worker client alone, which holds the
// worker lock around everything here except kill_privacy_worker_process of a registered child.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/poison.h"
#include "core/result.h"
#include "platform/process_launch.h"
#include "privacy_model/client/reply_queue.h"
#include "privacy_model/files.h"

namespace tova::privacy_model::client_detail {

// The worker's process, shared by its worker and the registration that lets a stop kill it.
struct WorkerChild {
  explicit WorkerChild(pid_t id) : pid(id) {}
  const pid_t pid;
  PoisonMutex lock;
  std::optional<int> exit_status;  // under `lock`; once known the pid is not ours any more
};

// One raw line of the worker's output with its line feed, or none for the end of its stream.
using ReplyItem = std::optional<std::string>;

struct PrivacyWorker {
  std::optional<QueueSender<std::string>> requests;  // encoded request lines, each ending in "\n"
  std::optional<QueueReceiver<ReplyItem>> replies;
  LaunchSnapshot snapshot;  // without the runtime library path
  MonoInstant last_used{};
  std::shared_ptr<WorkerChild> child;
  std::thread output_thread;
  std::thread input_thread;
  std::uint64_t next_request_id = 1;
  std::uint64_t launch_generation = 0;
};

// The command of a worker for the snapshot: the application's own executable in worker mode.
PipedLaunch build_privacy_worker_command(const LaunchSnapshot& snapshot);

// Starts the process and its two threads, registering the child unless the generation moved on.
// The worker's handshake is the caller's. Errors: "privacy_model_cancelled",
// "privacy_model_unavailable".
Result<std::unique_ptr<PrivacyWorker>> start_privacy_worker_process(const LaunchSnapshot& snapshot,
                                                                    std::uint64_t generation,
                                                                    const CancelFlag* cancel, MonoInstant now);

// Whether the process still runs: a wait that does not block reports no end.
bool privacy_worker_running(WorkerChild& child);

// SIGKILL unless the process is known to have ended, then reaps it.
void kill_privacy_worker_process(WorkerChild& child);

// Shuts the worker down: closes its queues, kills and reaps its process, joins its threads and
// clears the registration when it is this worker's.
void drop_privacy_worker(std::unique_ptr<PrivacyWorker> worker);

// The registration: the child of the most recently started worker.
std::shared_ptr<WorkerChild> take_registered_privacy_worker_child();
// Registers under the registration lock only while the generation is still `generation`.
bool register_privacy_worker_child_if(std::shared_ptr<WorkerChild> child, std::uint64_t generation);

// The worker generation.
std::uint64_t worker_generation();
std::uint64_t raise_worker_generation();

}  // namespace tova::privacy_model::client_detail
