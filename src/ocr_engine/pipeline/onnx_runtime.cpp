/*
 * Loads ONNX Runtime through dlopen and hands out its function table, environments and run
 * options. ensure_onnx_runtime sends its callers through one run of open_onnx_runtime, which
 * checks the library's digest, asks it for the table, publishes that in g_api and commits the
 * environment name. The creating functions refuse to work while the table is null. Statuses from
 * the runtime pass through ortc::failed, which releases them. g_environment merely observes the
 * newest environment; the holders of the shared pointer own it.
 */
#include "ocr_engine/pipeline/onnx_runtime.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "ocr_engine/pipeline/file_digest.h"
#include "ocr_engine/pipeline/ort_api.h"

namespace tova::ocr {
namespace {

std::atomic<const ortc::OrtApiTable*> g_api{nullptr};
// Written before g_api is stored and not afterwards, so a thread that has seen a non-null g_api
// may read it without a lock.
std::string g_version;
std::mutex g_settings_mutex;
std::optional<std::string> g_committed_environment;  // the name of the committed settings
std::mutex g_environment_mutex;
std::weak_ptr<OnnxEnvironment> g_environment;

// Opens the file once, checks its digest through that descriptor and loads the same open file, so
// nothing can swap the bytes between the check and the load.
Result<void*, std::string> open_pinned_library(const std::filesystem::path& path, std::string_view expected) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(fmt::format("{}: cannot open shared object file: {}", path.string(), std::strerror(errno)));
  struct stat st{};
  // Asked of the descriptor, not the path, so the answer concerns the very file that is hashed and
  // loaded.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(fmt::format("{}: not a regular file", path.string()));
  }
  auto digest = sha256_hex_of_fd(fd);
  if (!digest) {
    ::close(fd);
    return err(fmt::format("failed to read {}: {}", path.string(), std::strerror(digest.error())));
  }
  if (digest.value() != expected) {
    ::close(fd);
    return err(fmt::format("OCR resource checksum mismatch for {} (expected {}, got {})", path.string(), expected,
                           digest.value()));
  }
  // This entry leads to the file already open, even if `path` has been renamed or replaced since.
  std::string via_fd = fmt::format("/proc/self/fd/{}", fd);
  // RTLD_NOW makes an unresolved symbol fail here instead of at a later call; RTLD_LOCAL keeps the
  // library's symbols out of the lookups of libraries loaded later.
  void* handle = ::dlopen(via_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The text belongs to the loader and may change with the next dl call, so it is copied at once.
  // Closing the descriptor afterwards leaves the mapped library in place.
  std::string why = handle ? std::string() : std::string(::dlerror());
  ::close(fd);
  if (!handle) return err(why);
  return handle;
}

// Accepts one name per process; a further call fails and leaves the first name standing.
Result<Unit, std::string> commit_environment_settings(std::string_view name) {
  std::lock_guard lock(g_settings_mutex);
  if (g_committed_environment) return err(std::string("ONNX Runtime environment was initialized before the local OCR runtime"));
  g_committed_environment = std::string(name);
  return Unit{};
}

Result<Unit, std::string> open_onnx_runtime(const std::filesystem::path& library, std::string_view environment_name) {
  if (!g_api.load()) {
    auto handle = open_pinned_library(library, kOnnxRuntimeLibrarySha256);
    if (!handle) return err("failed to load ONNX Runtime: " + handle.error());
    auto get_base = reinterpret_cast<const ortc::OrtApiBase* (*)()>(::dlsym(handle.value(), "OrtGetApiBase"));
    if (!get_base) return err("failed to load ONNX Runtime: " + std::string(::dlerror()));
    const ortc::OrtApiBase* base = get_base();
    // GetApi answers null for a version the library does not offer. The cast is valid only because
    // OrtApiTable mirrors the runtime's slot layout.
    auto* table = base ? static_cast<const ortc::OrtApiTable*>(base->GetApi(ortc::kOrtApiVersion)) : nullptr;
    if (!table)
      return err(fmt::format("failed to load ONNX Runtime: the library does not offer API version {}",
                             ortc::kOrtApiVersion));
    g_version = base->GetVersionString ? base->GetVersionString() : "";
    g_api.store(table);
    // The library stays loaded for the life of the process: sessions and threads live in it.
  }
  // Reached only with a table in place, so a failed load commits no name.
  return commit_environment_settings(environment_name);
}

}  // namespace

namespace ortc {
const OrtApiTable* api() { return g_api.load(); }

// A null status returns at once and leaves `message` and `code` as they were, so callers must go
// by the return value.
bool failed(Status status, std::string* message, int* code) {
  if (!status) return false;
  const OrtApiTable* t = api();
  // The text belongs to the status and has to be copied before ReleaseStatus.
  if (message) *message = t->GetErrorMessage(status);
  if (code) *code = t->GetErrorCode(status);
  t->ReleaseStatus(status);
  return true;
}
}  // namespace ortc

Result<Unit, std::string> ensure_onnx_runtime(const std::filesystem::path& library, std::string_view environment_name) {
  static std::once_flag once;
  static Result<Unit, std::string> outcome = Unit{};
  // Threads that arrive during the first call wait here until it ends. Later arguments are
  // ignored: a second call with another path gets the stored outcome.
  std::call_once(once, [&] { outcome = open_onnx_runtime(library, environment_name); });
  return outcome;
}

bool onnx_runtime_loaded() { return ortc::api() != nullptr; }

std::string onnx_runtime_version() { return onnx_runtime_loaded() ? g_version : std::string(); }

OnnxEnvironment::~OnnxEnvironment() {
  // g_api is never reset, so the table is still there for any environment it created.
  if (env_) ortc::api()->ReleaseEnv(env_);
}

Result<std::shared_ptr<OnnxEnvironment>, std::string> create_onnx_environment() {
  const auto* t = ortc::api();
  if (!t) return err(std::string("ONNX Runtime is not loaded"));
  std::string name;
  {
    // The lock covers only the copy of the name and is dropped before the runtime is called.
    std::lock_guard lock(g_settings_mutex);
    name = g_committed_environment.value_or(std::string(kDefaultOnnxEnvironmentName));
  }
  ortc::OrtEnv* env = nullptr;
  std::string message;
  if (ortc::failed(t->CreateEnv(ortc::kLoggingLevelError, name.c_str(), &env), &message)) return err(message);
  auto shared = std::make_shared<OnnxEnvironment>(env);
  std::lock_guard lock(g_environment_mutex);
  // The newest environment takes the place of an earlier one here, while holders of the earlier
  // one still keep it alive.
  g_environment = shared;
  return shared;
}

std::shared_ptr<OnnxEnvironment> current_onnx_environment() {
  std::lock_guard lock(g_environment_mutex);
  // Gives null when no environment was created or the last holder of the newest one is gone.
  return g_environment.lock();
}

Result<std::shared_ptr<OnnxRunOptions>, std::string> OnnxRunOptions::create() {
  const auto* t = ortc::api();
  if (!t) return err(std::string("ONNX Runtime is not loaded"));
  ortc::OrtRunOptions* options = nullptr;
  std::string message;
  if (ortc::failed(t->CreateRunOptions(&options), &message)) return err(message);
  return std::make_shared<OnnxRunOptions>(options);
}

OnnxRunOptions::~OnnxRunOptions() {
  if (options_) ortc::api()->ReleaseRunOptions(options_);
}

// Called for its side effect: a non-null status has to be released even though nobody reads its
// message.
void OnnxRunOptions::terminate() const { ortc::failed(ortc::api()->RunOptionsSetTerminate(options_), nullptr); }

}  // namespace tova::ocr
