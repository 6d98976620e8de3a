/*
 * Carries a cancel from one thread to OCR work on another. The cancel sets the flag before it
 * takes the callback and run options locks, and the side that adds a callback or run options reads
 * the flag under the same lock, so neither can miss the other. The registry maps request ids to
 * shared handles; work in progress keeps its own reference, so a handle outlives its entry.
 */
#include "local_ocr/cancellation.h"

#include <vector>

#include "local_ocr/image_registry.h"

namespace tova {

void OcrCancellation::fire_wake_up() {
  {
    std::lock_guard lock(wake_mutex_);
    wake_pending_ = true;
  }
  wake_.notify_one();
}

// The predicate covers spurious wake-ups and a wake-up fired before the wait began. Two fires
// before one wait count once: the first wait returns true, the second runs into its timeout.
bool OcrCancellation::wait_for_wake_up(std::chrono::milliseconds timeout) {
  std::unique_lock lock(wake_mutex_);
  if (!wake_.wait_for(lock, timeout, [&] { return wake_pending_; })) return false;
  wake_pending_ = false;
  return true;
}

std::uint64_t OcrCancellation::add_wake_callback(std::function<void()> callback) {
  std::lock_guard lock(callbacks_mutex_);
  auto token = next_callback_token_++;
  // Read under the lock a cancel takes before it runs the callbacks: either the cancel finds this
  // callback or the flag is seen set here.
  if (cancelled_.load()) {
    // Runs with callbacks_mutex_ held, as in a cancel, so a callback must not add or remove
    // callbacks on the same handle. This token is not in the map; removing it later does nothing.
    callback();
    return token;
  }
  callbacks_.emplace(token, std::move(callback));
  return token;
}

void OcrCancellation::remove_wake_callback(std::uint64_t token) {
  std::lock_guard lock(callbacks_mutex_);
  callbacks_.erase(token);
}

// A repeated cancel runs the callbacks again, since they stay registered, but finds the run
// options slot empty unless a new run was attached.
void cancel_local_ocr_run(OcrCancellation& handle) {
  handle.cancelled_.exchange(true);
  handle.fire_wake_up();
  {
    std::lock_guard lock(handle.callbacks_mutex_);
    for (auto& [token, callback] : handle.callbacks_) callback();
  }
  std::shared_ptr<ocr::OnnxRunOptions> run_options;
  {
    std::lock_guard lock(handle.run_options_mutex_);
    run_options = std::move(handle.run_options_);
    handle.run_options_.reset();
  }
  // Called outside the lock; the local reference keeps the options alive even if the run detaches
  // meanwhile.
  if (run_options) run_options->terminate();
}

AttachedRunOptions attach_run_options(const std::shared_ptr<OcrCancellation>& handle,
                                      std::shared_ptr<ocr::OnnxRunOptions> run_options) {
  bool cancelled;
  {
    std::lock_guard lock(handle->run_options_mutex_);
    handle->run_options_ = run_options;
    // Read under the lock a cancel also takes: a cancel either finds the options here or is seen.
    cancelled = handle->cancelled_.load();
  }
  if (cancelled && run_options) run_options->terminate();
  return AttachedRunOptions{handle, std::move(run_options)};
}

void detach_run_options(AttachedRunOptions& attached) {
  if (attached.handle) {
    std::lock_guard lock(attached.handle->run_options_mutex_);
    // Runs that share a handle share one slot. If a later attach has replaced these options,
    // clearing the slot would put the newer run out of a cancel's reach.
    if (attached.handle->run_options_ == attached.run_options) attached.handle->run_options_.reset();
  }
  attached.run_options.reset();
  attached.handle.reset();
}

std::shared_ptr<OcrCancellation> register_ocr_request(OcrCancellationRegistry& registry, std::string_view request_id) {
  std::lock_guard lock(registry.mutex);
  auto now = registry.now();
  for (auto it = registry.requests.begin(); it != registry.requests.end();) {
    // A count of 1 means the map alone holds the handle. An entry unused for 12 minutes goes,
    // unless work still holds it or it is the id being registered.
    bool unheld = it->second.handle.use_count() == 1;
    if (unheld && now - it->second.last_used >= kIdleOcrRequestLifetime && it->first != request_id)
      it = registry.requests.erase(it);
    else
      ++it;
  }
  auto it = registry.requests.find(request_id);
  if (it == registry.requests.end())
    it = registry.requests.emplace(std::string(request_id), OcrCancellationRegistry::Entry{std::make_shared<OcrCancellation>(), now}).first;
  it->second.last_used = now;
  return it->second.handle;
}

// A run that still holds the handle goes on, but a later cancel of the id gets a new handle and no
// longer reaches it.
void forget_ocr_request(OcrCancellationRegistry& registry, std::string_view request_id) {
  std::lock_guard lock(registry.mutex);
  if (auto it = registry.requests.find(request_id); it != registry.requests.end()) registry.requests.erase(it);
}

void cancel_all_ocr_requests(OcrCancellationRegistry& registry) {
  std::vector<std::shared_ptr<OcrCancellation>> handles;
  {
    std::lock_guard lock(registry.mutex);
    // The handles are taken out under the lock and cancelled after it is released, so callbacks do
    // not run with the registry locked.
    for (auto& [id, entry] : registry.requests) handles.push_back(std::move(entry.handle));
    registry.requests.clear();
  }
  for (auto& h : handles) cancel_local_ocr_run(*h);
}

void unregister_ocr_request(OcrImageRegistry& images, std::string_view request_id) {
  std::lock_guard lock(images.mutex);
  std::erase_if(images.images, [&](const auto& entry) { return entry.second.request_id == request_id; });
}

}  // namespace tova
