#include "privacy_model/client/worker_process.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/fs_util.h"
#include "privacy_model/worker/protocol.h"

namespace tova::privacy_model::client_detail {

namespace {

// The tokenizer library's switch for a thread pool of its own; the worker runs single-threaded.
constexpr std::string_view kTokenizerParallelism = "TOKENIZERS_PARALLELISM";
constexpr std::size_t kOutputReadChunk = 64 * 1024;

std::atomic<std::uint64_t> g_worker_generation{0};

std::mutex g_registration_mutex;
std::shared_ptr<WorkerChild> g_registered_child;  // guarded by g_registration_mutex

// The system keeps 15 bytes of a thread's name.
void worker_thread_name(const char* name) {
  const std::string kept = std::string(name).substr(0, 15);
  ::pthread_setname_np(::pthread_self(), kept.c_str());
}

// Everything the worker writes, cut into lines of at most kMaxMessageLineBytes (line feed
// included); a longer line, a last line without its line feed, the end or a read error ends the
// stream.
void run_worker_output_thread(UniqueFd fd, QueueSender<ReplyItem> replies) noexcept {
  try {
    worker_thread_name("privacy-model-output");
    std::string buffer;
    std::size_t scanned = 0;
    std::string chunk(kOutputReadChunk, '\0');
    for (;;) {
      const std::size_t newline = buffer.find('\n', scanned);
      if (newline != std::string::npos) {
        if (newline + 1 > kMaxMessageLineBytes) break;
        std::string line = buffer.substr(0, newline + 1);
        buffer.erase(0, newline + 1);
        scanned = 0;
        if (!replies.push(std::move(line))) return;
        continue;
      }
      scanned = buffer.size();
      if (buffer.size() >= kMaxMessageLineBytes) break;
      // Never more than one byte past the longest line, so an endless line is not buffered.
      const std::size_t room = std::min(chunk.size(), kMaxMessageLineBytes + 1 - buffer.size());
      const ssize_t n = ::read(fd.get(), chunk.data(), room);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
    }
    replies.push(std::nullopt);
  } catch (...) {
    // Ending closes the pipe and drops the sending end; a waiting check sees the queue closed.
  }
}

// Writes the whole line; false on a write error or a write that takes nothing. SIGPIPE is blocked
// on this thread, so a worker gone away makes the write fail with EPIPE instead of ending the
// application; the signal it left pending here is taken back.
bool worker_write_line(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      const timespec no_wait{0, 0};
      while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
      return false;
    }
    if (n <= 0) return false;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void run_worker_input_thread(UniqueFd fd, QueueReceiver<std::string> requests, QueueSender<ReplyItem> replies) noexcept {
  try {
    worker_thread_name("privacy-model-input");
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    while (auto line = requests.pop()) {
      if (!worker_write_line(fd.get(), *line)) {
        replies.push(std::nullopt);
        return;
      }
    }
  } catch (...) {
    // As above: the pipe closes and the queue ends go with the thread.
  }
}

void worker_wait_for_exit(WorkerChild& child) {
  int status = 0;
  pid_t r = -1;
  do {
    r = ::waitpid(child.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // A failed wait is ignored: the pid is not waited for again either way.
  child.exit_status = r == child.pid ? status : -1;
}

}  // namespace

std::uint64_t worker_generation() { return g_worker_generation.load(); }
std::uint64_t raise_worker_generation() { return g_worker_generation.fetch_add(1) + 1; }

PipedLaunch build_privacy_worker_command(const LaunchSnapshot& snapshot) {
  PipedLaunch command;
  command.program = snapshot.executable_path.string();
  command.args = {std::string(kWorkerFlag), snapshot.model_file_path.string(), snapshot.runtime_library_path.string()};
  command.environment = {{std::string(kTokenizerParallelism), "false"}};
  return command;
}

bool privacy_worker_running(WorkerChild& child) {
  PoisonLock lock(child.lock);
  if (child.lock.poisoned() || child.exit_status) return false;
  int status = 0;
  pid_t r = -1;
  do {
    r = ::waitpid(child.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  child.exit_status = r == child.pid ? status : -1;
  return false;
}

void kill_privacy_worker_process(WorkerChild& child) {
  // A poisoned lock is used all the same: the process must not outlive its worker.
  PoisonLock lock(child.lock);
  // Once the end is known the pid may belong to another process: neither signalled nor waited for.
  if (child.exit_status) return;
  ::kill(child.pid, SIGKILL);
  worker_wait_for_exit(child);
}

bool register_privacy_worker_child_if(std::shared_ptr<WorkerChild> child, std::uint64_t generation) {
  std::shared_ptr<WorkerChild> earlier;  // released outside the lock
  std::lock_guard lock(g_registration_mutex);
  if (worker_generation() != generation) return false;
  earlier = std::exchange(g_registered_child, std::move(child));
  return true;
}

std::shared_ptr<WorkerChild> take_registered_privacy_worker_child() {
  std::lock_guard lock(g_registration_mutex);
  return std::exchange(g_registered_child, nullptr);
}

void drop_privacy_worker(std::unique_ptr<PrivacyWorker> worker) {
  if (!worker) return;
  worker->requests.reset();
  worker->replies.reset();
  if (worker->child) kill_privacy_worker_process(*worker->child);
  if (worker->output_thread.joinable()) worker->output_thread.join();
  if (worker->input_thread.joinable()) worker->input_thread.join();
  {
    std::lock_guard lock(g_registration_mutex);
    if (g_registered_child && g_registered_child == worker->child) g_registered_child.reset();
  }
}

Result<std::unique_ptr<PrivacyWorker>> start_privacy_worker_process(const LaunchSnapshot& snapshot,
                                                                    std::uint64_t generation,
                                                                    const CancelFlag* cancel, MonoInstant now) {
  const auto unavailable = [] { return err(std::string("privacy_model_unavailable")); };
  const auto cancelled = [] { return err(std::string("privacy_model_cancelled")); };
  if (cancel && cancel->load()) return cancelled();

  auto started = launch_piped(build_privacy_worker_command(snapshot));
  if (!started) return unavailable();
  if (started->input.get() < 0 || started->output.get() < 0) {
    started->input = UniqueFd();
    started->output = UniqueFd();
    WorkerChild orphan(started->pid);
    kill_privacy_worker_process(orphan);
    return unavailable();
  }

  auto worker = std::make_unique<PrivacyWorker>();
  worker->child = std::make_shared<WorkerChild>(started->pid);
  auto request_queue = std::make_shared<WorkerQueue<std::string>>();
  auto reply_queue = std::make_shared<WorkerQueue<ReplyItem>>();
  worker->requests.emplace(request_queue);
  worker->replies.emplace(reply_queue);
  QueueReceiver<std::string> input_requests(request_queue);
  QueueSender<ReplyItem> output_replies(reply_queue);
  QueueSender<ReplyItem> input_replies(reply_queue);
  worker->snapshot = snapshot;
  worker->snapshot.runtime_library_path.clear();
  worker->last_used = now;
  worker->next_request_id = 1;
  worker->launch_generation = generation;

  if (cancel && cancel->load()) {
    drop_privacy_worker(std::move(worker));
    return cancelled();
  }
  if (!register_privacy_worker_child_if(worker->child, generation)) {
    drop_privacy_worker(std::move(worker));
    return cancelled();
  }
  try {
    worker->output_thread = std::thread(run_worker_output_thread, std::move(started->output), std::move(output_replies));
    worker->input_thread = std::thread(run_worker_input_thread, std::move(started->input), std::move(input_requests),
                                       std::move(input_replies));
  } catch (const std::system_error&) {
    drop_privacy_worker(std::move(worker));
    return unavailable();
  }
  return worker;
}

}  // namespace tova::privacy_model::client_detail
