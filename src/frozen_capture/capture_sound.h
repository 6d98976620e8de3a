// The screen-capture sound played once a frozen capture has produced an image. The sound system
// sits behind a small interface so tests never play a sound; failures never reach the user, they
// only write one line to standard error.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tova {

inline constexpr std::string_view kCaptureSoundFailurePrefix = "[frozen-capture] Could not play screenshot sound: ";
// The freedesktop sound-theme event of a screenshot.
inline constexpr std::string_view kCaptureSoundEvent = "screen-capture";

class CaptureSound {
 public:
  virtual ~CaptureSound() = default;
  // Plays the sound once; the reason otherwise.
  virtual Status<std::string> play() = 0;
};

// libcanberra: one context made on first use and kept for the process; concurrent calls make it
// once and play one after the other. After a failure the next call makes the context anew.
std::shared_ptr<CaptureSound> make_canberra_capture_sound();

// The process's sound; the canberra one unless start-up or a test installed another.
void set_capture_sound(std::shared_ptr<CaptureSound> sound);

// Plays the process's sound; a failure only writes its line to `log`. Run it on the blocking pool.
void play_capture_sound();
void play_capture_sound(CaptureSound& sound, std::ostream& log);

}  // namespace tova
