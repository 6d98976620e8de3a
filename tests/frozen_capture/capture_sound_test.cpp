// The capture sound's failures reach standard error as one line and nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <sstream>
#include <string>

#include "frozen_capture/capture_sound.h"

namespace tova {
namespace {

// Plays nothing and hands out the given results in order, one for each call.
class ScriptedSound final : public CaptureSound {
 public:
  explicit ScriptedSound(std::deque<Status<std::string>> results) : results_(std::move(results)) {}
  Status<std::string> play() override {
    ++plays;
    // front on an empty deque is undefined, so a test must supply at least as many results as it
    // makes calls.
    auto next = std::move(results_.front());
    results_.pop_front();
    return next;
  }
  int plays = 0;

 private:
  std::deque<Status<std::string>> results_;
};

TEST(CaptureSound, FailureWritesOneLineAndTheNextCallTriesAgain) {
  ScriptedSound sound({err(std::string("no sound server")), Unit{}});
  std::ostringstream log;
  play_capture_sound(sound, log);
  EXPECT_EQ(log.str(), "[frozen-capture] Could not play screenshot sound: no sound server\n");
  log.str("");
  play_capture_sound(sound, log);
  EXPECT_EQ(log.str(), "");
  // Both results were used up: a failure does not stop the second call from reaching the sound.
  EXPECT_EQ(sound.plays, 2);
}

TEST(CaptureSound, InstalledSoundReportsOnStandardError) {
  set_capture_sound(std::make_shared<ScriptedSound>(std::deque<Status<std::string>>{err(std::string("muted"))}));
  ::testing::internal::CaptureStderr();
  play_capture_sound();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[frozen-capture] Could not play screenshot sound: muted\n");
  // The installed sound is shared by the whole process, so it is taken out again before another
  // test runs.
  set_capture_sound(nullptr);
}

TEST(CaptureSound, CanberraReportsAMissingDriver) {
  // A driver that does not exist makes every play fail without making a sound.
  const char* old = std::getenv("CANBERRA_DRIVER");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("CANBERRA_DRIVER", "tovaline-no-such-driver", 1);
  auto sound = make_canberra_capture_sound();
  auto first = sound->play();
  auto second = sound->play();
  // Put back before the assertions, because a failing ASSERT leaves the test at once.
  if (old) ::setenv("CANBERRA_DRIVER", saved.c_str(), 1);
  else ::unsetenv("CANBERRA_DRIVER");
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("ca_context_play returned"), std::string::npos) << first.error();
  ASSERT_FALSE(second) << "the failure is reported again, not hidden by a kept context";
}

}  // namespace
}  // namespace tova
