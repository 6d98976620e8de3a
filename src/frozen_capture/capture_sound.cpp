/*
 * Plays the screenshot event through a libcanberra context and holds the process's one sound
 * object. Playing takes that object under its lock but plays after releasing it, so installing
 * another sound does not wait for a play in progress.
 */
#include "frozen_capture/capture_sound.h"

#include <canberra.h>

#include <iostream>
#include <mutex>

#include <fmt/format.h>

namespace tova {

namespace {

class CanberraCaptureSound final : public CaptureSound {
 public:
  ~CanberraCaptureSound() override {
    if (context_) ca_context_destroy(context_);
  }

  Status<std::string> play() override {
    std::lock_guard lock(mutex_);
    if (!context_) {
      ca_context* made = nullptr;
      if (const int status = ca_context_create(&made); status != CA_SUCCESS)
        return err(fmt::format("ca_context_create returned {} ({})", status, ca_strerror(status)));
      // Stored only after success, so the member is either null or a made context.
      context_ = made;
    }
    // The C call needs a terminated string, which a string_view does not promise.
    const std::string event(kCaptureSoundEvent);
    const int status = ca_context_play(context_, 0, CA_PROP_EVENT_ID, event.c_str(), nullptr);
    if (status != CA_SUCCESS) {
      // The next capture starts over, e.g. after the sound server came back.
      ca_context_destroy(context_);
      context_ = nullptr;
      return err(fmt::format("ca_context_play returned {} ({})", status, ca_strerror(status)));
    }
    return Unit{};
  }

 private:
  std::mutex mutex_;
  ca_context* context_ = nullptr;  // guarded by mutex_
};

std::mutex g_sound_mutex;
std::shared_ptr<CaptureSound> g_sound;  // guarded by g_sound_mutex

std::shared_ptr<CaptureSound> process_sound() {
  std::lock_guard lock(g_sound_mutex);
  if (!g_sound) g_sound = make_canberra_capture_sound();
  // The returned copy keeps the sound alive if another is installed while it plays.
  return g_sound;
}

}  // namespace

std::shared_ptr<CaptureSound> make_canberra_capture_sound() { return std::make_shared<CanberraCaptureSound>(); }

void set_capture_sound(std::shared_ptr<CaptureSound> sound) {
  std::lock_guard lock(g_sound_mutex);
  // Installing null makes the next use build the canberra sound again.
  g_sound = std::move(sound);
}

void play_capture_sound(CaptureSound& sound, std::ostream& log) {
  auto played = sound.play();
  if (!played) log << kCaptureSoundFailurePrefix << played.error() << '\n' << std::flush;
}

void play_capture_sound() { play_capture_sound(*process_sound(), std::cerr); }

}  // namespace tova
