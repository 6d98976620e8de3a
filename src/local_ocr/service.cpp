/*
 * Finds the OCR models and the ONNX Runtime library on disk, checks them, and builds one pipeline
 * into a slot shared by initialization, runs, idle release and shut-down. The slot is guarded by
 * the runtime lock. Initialization and shut-down take the init lock first, then the runtime lock,
 * and the status lock is taken last and briefly, so the status can be read while a load is going
 * on. Separately, a process-wide lifecycle value decides whether an environment may be created. An
 * idle release swaps the pipeline for its configuration, from which the next run builds it again.
 */
#include "local_ocr/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <fmt/format.h>

#include "core/allocator.h"
#include "ocr_engine/pipeline/elf_check.h"
#include "ocr_engine/pipeline/file_digest.h"

namespace tova {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRuntimeLibraryName = "libonnxruntime.so.1";

// Uses stat, so a link to a regular file counts as one; a failed stat, whatever its cause, reads
// as no file.
bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join_paths(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += p.string();
  }
  return out;
}


// Moves one way only: NotCreated to Owned when an environment is created, Owned to ShutDown at
// exit. It belongs to the process rather than to one runtime cell, so a second cell cannot get an
// environment of its own.
enum class Lifecycle : std::uint8_t { NotCreated = 0, Owned = 1, ShutDown = 2 };
PoisonMutex g_lifecycle_lock;
Lifecycle g_lifecycle = Lifecycle::NotCreated;

LocalOcrStatus status_of(LocalOcrPhase phase, std::optional<std::string> message = std::nullopt) {
  LocalOcrStatus s;
  s.phase = phase;
  s.message = std::move(message);
  return s;
}

}  // namespace

const json::Enum<LocalOcrPhase>& describe(json::Tag<LocalOcrPhase>) {
  static const json::Enum<LocalOcrPhase> e({{"cold", LocalOcrPhase::Cold},
                                            {"loading", LocalOcrPhase::Loading},
                                            {"ready", LocalOcrPhase::Ready},
                                            {"error", LocalOcrPhase::Error}});
  return e;
}

const json::Record<LocalOcrStatus>& describe(json::Tag<LocalOcrStatus>) {
  static const auto& r = json::describe_record<LocalOcrStatus>("LocalOcrStatus", [](auto& r) {
    r.field("phase", &LocalOcrStatus::phase).required();
    r.field("model", &LocalOcrStatus::model).required();
    r.field("message", &LocalOcrStatus::message);
  });
  return r;
}

LocalOcrStatus local_ocr_status(const LocalOcrStatusCell& status) {
  // Taking the lock changes it, hence the cast; the status itself is only read, and is copied out
  // while the shared lock is held.
  auto& cell = const_cast<LocalOcrStatusCell&>(status);
  std::shared_lock lock(cell.lock);
  if (cell.lock.poisoned()) return status_of(LocalOcrPhase::Error, "local OCR status lock poisoned");
  return cell.status;
}

void set_local_ocr_status(LocalOcrStatusCell& status, LocalOcrStatus value) {
  std::unique_lock lock(status.lock);
  if (status.lock.poisoned()) return;
  status.status = std::move(value);
}

std::vector<fs::path> onnx_runtime_library_candidates(const std::optional<fs::path>& resource_dir) {
  std::vector<fs::path> out;
  if (!resource_dir) return out;
  const fs::path& r = *resource_dir;
  // The lib folder sits beside the resource folder, as the build lays them out.
  if (!r.empty() && r.has_relative_path()) {
    // A trailing slash leaves the path without a file name, and parent_path then strips just the
    // slash. Both "/opt/app/res" and "/opt/app/res/" thus give "/opt/app/lib/libonnxruntime.so.1";
    // without this step the second would give "/opt/app/res/lib".
    fs::path trimmed = r.has_filename() ? r : r.parent_path();
    out.push_back(trimmed.parent_path() / "lib" / kRuntimeLibraryName);
  }
  out.push_back(r / "ocr" / kRuntimeLibraryName);
  out.push_back(r / "resources" / "ocr" / kRuntimeLibraryName);
  return out;
}

Result<OcrResourcePaths, std::string> resolve_local_ocr_resources(const std::optional<fs::path>& resource_dir) {
  std::vector<fs::path> candidates = onnx_runtime_library_candidates(resource_dir);
  std::vector<fs::path> roots;
  if (resource_dir) {
    roots.push_back(*resource_dir / "ocr");
    roots.push_back(*resource_dir / "resources" / "ocr");
  }
  std::optional<fs::path> model_dir;
  for (const auto& root : roots) {
    // A folder counts when it holds the three files together, so models and dictionary are not
    // mixed from two roots. The library is searched for on its own and may come from another
    // place.
    fs::path dir = root / kLocalOcrModelFolder;
    if (regular_file_at(dir / "det.onnx") && regular_file_at(dir / "rec.onnx") && regular_file_at(dir / "dict.txt")) {
      model_dir = dir;
      break;
    }
  }
  std::optional<fs::path> library;
  for (const auto& c : candidates)
    if (regular_file_at(c)) {
      library = c;
      break;
    }
  if (!model_dir || !library)
    return err(fmt::format("local OCR resources not found; model roots: {}; ONNX Runtime paths: {}", join_paths(roots),
                           join_paths(candidates)));
  return OcrResourcePaths{*model_dir, *model_dir / "det.onnx", *model_dir / "rec.onnx", *model_dir / "dict.txt", *library};
}

Result<Unit, std::string> verify_resource_sha256(const fs::path& path, std::string_view expected) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(fmt::format("missing OCR resource {}: {}", path.string(), std::strerror(errno)));
  auto digest = ocr::sha256_hex_of_fd(fd);
  ::close(fd);
  // The read error travels inside the digest as an errno value, so the close before this line
  // cannot overwrite it.
  if (!digest) return err(fmt::format("failed to read {}: {}", path.string(), std::strerror(digest.error())));
  // Compared as text, so the expected digest must be in the same letter case as the computed one.
  if (digest.value() != expected)
    return err(fmt::format("OCR resource checksum mismatch for {} (expected {}, got {})", path.string(), expected,
                           digest.value()));
  return Unit{};
}

std::size_t count_dictionary_lines(std::string_view text) {
  if (text.empty()) return 0;
  // "a\nb" has one feed and an unfinished last piece, giving 2; "a\nb\n" has two feeds and also
  // gives 2.
  std::size_t feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? feeds : feeds + 1;
}

Result<std::shared_ptr<ocr::OnnxEnvironment>, std::string> acquire_ocr_environment() {
  PoisonLock hold(g_lifecycle_lock);
  if (g_lifecycle_lock.poisoned()) return err(std::string("local OCR process lifecycle lock poisoned"));
  if (g_lifecycle == Lifecycle::Owned) return err(std::string("local OCR environment is already owned by another runtime"));
  if (g_lifecycle == Lifecycle::ShutDown) return err(std::string("local OCR runtime has shut down"));
  // A failed creation leaves the state at NotCreated, so a later initialization may try again.
  auto env = ocr::create_onnx_environment();
  if (!env) return err("failed to create ONNX Runtime environment: " + env.error());
  g_lifecycle = Lifecycle::Owned;
  return std::move(env).value();
}

void mark_ocr_environment_shut_down() {
  PoisonLock hold(g_lifecycle_lock);
  if (g_lifecycle == Lifecycle::Owned) g_lifecycle = Lifecycle::ShutDown;
}

ocr::OcrPipelineConfig build_local_ocr_config(const OcrResourcePaths& paths) {
  return ocr::ocr_service_pipeline_config(paths.det_model, paths.rec_model, paths.dictionary);
}

Result<LocalOcrStatus, std::string> run_local_ocr_initialization(const OcrResourcePaths& paths, LocalOcrRuntimeCell& runtime,
                                                                 LocalOcrStatusCell& status, PoisonMutex& init_lock) {
  // Keep this order, init lock before runtime lock: shutdown_local_ocr uses the same, and the
  // reverse in either place could deadlock the two. The runtime lock stays held for the whole
  // load, so whoever needs the slot waits until it is ready or has failed.
  PoisonLock init(init_lock);
  if (init_lock.poisoned()) return err(std::string("local OCR initialization lock poisoned"));
  PoisonLock run(runtime.lock);
  if (runtime.lock.poisoned()) return err(std::string("local OCR runtime lock poisoned"));
  if (!runtime.slot) return err(std::string("local OCR runtime has shut down"));
  LocalOcrRuntime& slot = *runtime.slot;
  // A pipeline released while idle still counts as initialized; nothing is checked or built here,
  // as pipeline_for_run does the rebuilding.
  if (slot.pipeline || slot.released_config) {
    set_local_ocr_status(status, status_of(LocalOcrPhase::Ready));
    return status_of(LocalOcrPhase::Ready);
  }
  set_local_ocr_status(status, status_of(LocalOcrPhase::Loading));

  // Gathers the steps that can fail into one result, so that a single place below turns any
  // failure into the Error status.
  auto steps = [&]() -> Result<Unit, std::string> {
    // The file checks come before the library is loaded and the models are handed to the engine,
    // so a damaged file ends the start with its own message.
    TOVA_CHECK(verify_resource_sha256(paths.det_model, kDetModelSha256));
    TOVA_CHECK(verify_resource_sha256(paths.rec_model, kRecModelSha256));
    TOVA_CHECK(verify_resource_sha256(paths.dictionary, kDictionarySha256));
    TOVA_CHECK(ocr::verify_elf_shared_library(paths.onnx_runtime_library, "ONNX Runtime library"));
    std::ifstream in(paths.dictionary, std::ios::binary);
    std::ostringstream text;
    if (!(in && (text << in.rdbuf())))
      return err(fmt::format("failed to read OCR dictionary: {}", std::strerror(errno ? errno : EIO)));
    std::size_t lines = count_dictionary_lines(text.str());
    if (lines != kDictionaryLines)
      return err(fmt::format("unexpected PP-OCRv6 dictionary size: expected {}, got {}", kDictionaryLines, lines));
    TOVA_CHECK(ocr::ensure_onnx_runtime(paths.onnx_runtime_library));
    // The environment stays in the slot even if a later step fails. A retry must reuse it, since
    // acquire_ocr_environment refuses a second request once the state is Owned.
    if (!slot.environment) {
      TOVA_TRY(auto env, acquire_ocr_environment());
      slot.environment = std::move(env);
    }
    auto config = build_local_ocr_config(paths);
    if (auto valid = ocr::validate_ocr_config(config); !valid)
      return err("invalid local OCR configuration: " + valid.error().message());
    auto pipeline = ocr::build_ocr_pipeline(std::move(config));
    if (!pipeline)
      return err(fmt::format("failed to initialize {} from {}: {}", kLocalOcrModelName, paths.model_dir.string(),
                             pipeline.error().text()));
    // Reached only after the new pipeline was built, so a failed build leaves the slot without a
    // half-made one.
    slot.pipeline.reset();
    slot.pipeline.emplace(std::move(pipeline).value());
    slot.released_config.reset();
    // Idle time counts from the build, otherwise a fresh engine that has not run yet would look
    // long unused.
    slot.last_used = std::chrono::steady_clock::now();
    return Unit{};
  };
  if (auto done = steps(); !done) {
    set_local_ocr_status(status, status_of(LocalOcrPhase::Error, done.error()));
    return err(std::move(done).error());
  }
  set_local_ocr_status(status, status_of(LocalOcrPhase::Ready));
  return status_of(LocalOcrPhase::Ready);
}

Result<ocr::OcrPipeline*, std::string> pipeline_for_run(LocalOcrRuntime& slot) {
  // The stored configuration is dropped only after the rebuild succeeds; when it fails, the next
  // run can try again from it.
  if (!slot.pipeline && slot.released_config) {
    auto pipeline = ocr::build_ocr_pipeline(*slot.released_config);
    if (!pipeline)
      return err(fmt::format("failed to initialize {} again: {}", kLocalOcrModelName, pipeline.error().text()));
    slot.pipeline.emplace(std::move(pipeline).value());
    slot.released_config.reset();
  }
  if (!slot.pipeline) return err(std::string("local OCR model is not initialized"));
  return &*slot.pipeline;
}

bool release_idle_local_ocr(LocalOcrRuntimeCell& runtime, std::chrono::steady_clock::time_point now,
                            std::chrono::steady_clock::duration idle) {
  {
    PoisonLock hold(runtime.lock);
    if (runtime.lock.poisoned() || !runtime.slot || !runtime.slot->pipeline) return false;
    LocalOcrRuntime& slot = *runtime.slot;
    // With the default of 30 seconds, a pipeline last used 29 seconds ago stays and one last used
    // exactly 30 seconds ago goes.
    if (now - slot.last_used < idle) return false;
    // The configuration has to be moved out before the reset destroys the pipeline holding it. The
    // environment is left in place for the rebuild.
    slot.released_config.emplace(std::move(slot.pipeline->config));
    slot.pipeline.reset();
  }
  // The sessions' buffers were freed among other live blocks of many threads' heaps: without this
  // the allocator would keep them counted to the process.
  release_free_memory();
  return true;
}

// Takes both locks in the order initialization does, so it waits for a load or a run in progress.
// A repeated call finds the slot absent and changes nothing.
void shutdown_local_ocr(LocalOcrState& state) {
  state.init_lock->lock();
  state.runtime->lock.lock();
  bool was_present = state.runtime->slot.has_value();
  if (was_present) {
    // The sessions go before the environment they were created in, which ONNX Runtime requires to
    // outlive them.
    state.runtime->slot->pipeline.reset();
    if (state.runtime->slot->environment) {
      mark_ocr_environment_shut_down();
      state.runtime->slot->environment.reset();
    }
    // An absent slot is what later initializations see as shut down; they return before touching
    // the status, so the message set below stays.
    state.runtime->slot.reset();
  }
  state.runtime->lock.unlock();
  if (was_present) set_local_ocr_status(*state.status, status_of(LocalOcrPhase::Error, "local OCR runtime has shut down"));
  state.init_lock->unlock();
}

}  // namespace tova
