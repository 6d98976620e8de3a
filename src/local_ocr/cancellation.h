// Cancellation of OCR requests by their request id. Every request of the front end registers its
// id and gets a shared handle; a cancel sets the handle's flag, wakes a waiter and stops the model
// run in progress through its run options.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ocr_engine/pipeline/onnx_runtime.h"

namespace tova {

struct OcrImageRegistry;
class OcrCancellation;
struct AttachedRunOptions;
void cancel_local_ocr_run(OcrCancellation& handle);
AttachedRunOptions attach_run_options(const std::shared_ptr<OcrCancellation>& handle,
                                      std::shared_ptr<ocr::OnnxRunOptions> run_options);
void detach_run_options(AttachedRunOptions& attached);

class OcrCancellation {
 public:
  bool cancelled() const { return cancelled_.load(); }

  // Wakes one waiter, or leaves one pending wake-up for the next (never more than one).
  void fire_wake_up();
  // Waits for a wake-up (or the timeout); true when one was taken.
  bool wait_for_wake_up(std::chrono::milliseconds timeout);

  // A callback every cancel runs, after the flag is set (each waiter of a model stream ends its
  // own network wait this way, however many share the id). Added to a handle already cancelled, it
  // runs at once, on the caller's thread, so a cancel during a waiter's set-up is never missed.
  // The token removes it; after remove_wake_callback returns, the callback no longer runs.
  std::uint64_t add_wake_callback(std::function<void()> callback);
  void remove_wake_callback(std::uint64_t token);

 private:
  friend void cancel_local_ocr_run(OcrCancellation& handle);
  friend AttachedRunOptions attach_run_options(const std::shared_ptr<OcrCancellation>& handle,
                                               std::shared_ptr<ocr::OnnxRunOptions> run_options);
  friend void detach_run_options(AttachedRunOptions& attached);

  std::atomic<bool> cancelled_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool wake_pending_ = false;
  std::mutex run_options_mutex_;
  std::shared_ptr<ocr::OnnxRunOptions> run_options_;
  // Held while callbacks run, so a removal waits for a callback in progress.
  std::mutex callbacks_mutex_;
  std::uint64_t next_callback_token_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

// What attach_run_options hands back to detach_run_options.
struct AttachedRunOptions {
  std::shared_ptr<OcrCancellation> handle;
  std::shared_ptr<ocr::OnnxRunOptions> run_options;
};

// Sets the handle cancelled, wakes one waiter, runs every wake callback and stops the attached run,
// if any.
void cancel_local_ocr_run(OcrCancellation& handle);
// Puts the run options into the handle's slot; a handle already cancelled stops them at once.
AttachedRunOptions attach_run_options(const std::shared_ptr<OcrCancellation>& handle,
                                      std::shared_ptr<ocr::OnnxRunOptions> run_options);
// Empties the slot when it still holds these very run options.
void detach_run_options(AttachedRunOptions& attached);

struct OcrCancellationRegistry {
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::shared_ptr<OcrCancellation> handle;
    Clock::time_point last_used;
  };
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> requests;
  // The clock the idle rule reads (tests move it).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// An entry that no request holds is dropped after this long unused, so ids the front end never
// finishes cannot pile up for the life of the process.
inline constexpr std::chrono::minutes kIdleOcrRequestLifetime{10};

// The id's handle, created when the id is not registered (the handle may be cancelled already).
std::shared_ptr<OcrCancellation> register_ocr_request(OcrCancellationRegistry& registry, std::string_view request_id);
// Drops the entry of the id, if any; nothing is cancelled.
void forget_ocr_request(OcrCancellationRegistry& registry, std::string_view request_id);
// Cancels and forgets every registered request (at exit).
void cancel_all_ocr_requests(OcrCancellationRegistry& registry);
// Drops every image model OCR staged for the id.
void unregister_ocr_request(OcrImageRegistry& images, std::string_view request_id);

}  // namespace tova
