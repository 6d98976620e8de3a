// What a screen capture needs of the system's privacy controls: whether this program may record
// the screen (checked without asking, or asked for), and opening the system's privacy settings at
// the screen-recording or input-control section for the user. On X11 every client may read the
// screen and there is no settings page to open (linux/x11/x11_capture_access.cpp);
// MemoryCaptureAccess (memory_capture_access.h) plays refusals and failing settings programs.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"

namespace tova {

enum class PrivacySettingsSection {
  ScreenRecording,
  Accessibility,  // the control of input (posting events)
};

// Why the settings program did not open the settings.
struct PrivacySettingsFailure {
  enum class Kind {
    NotStarted,  // the program could not be run
    Exited,      // it ran and ended with a status other than success
  };
  Kind kind = Kind::NotStarted;
  // NotStarted: the system error's description; Exited: the exit status's (describe_exit_status).
  std::string description;

  static PrivacySettingsFailure not_started(int error_number);
  // `wait_status` as waitpid reports it.
  static PrivacySettingsFailure exited(int wait_status);

  bool operator==(const PrivacySettingsFailure&) const = default;
};

enum class PrivacySettingsOpened {
  Opened,
  NothingToOpen,  // the system has no such settings page
};

// A child's end as waitpid reports it: "exit status: 1", "signal: 9 (Killed)".
std::string describe_exit_status(int wait_status);

class CaptureAccess {
 public:
  virtual ~CaptureAccess() = default;

  // Whether the screen may be recorded now, without asking.
  virtual bool preflight() = 0;
  // Asks for screen recording where the system can ask (it may show its prompt); whether it is
  // granted afterwards.
  virtual bool request() = 0;
  // Opens the system's privacy settings at `section` and waits for the program that opens them.
  virtual Result<PrivacySettingsOpened, PrivacySettingsFailure> open_privacy_settings(
      PrivacySettingsSection section) = 0;
};

// The access of the desktop this program runs on (X11).
std::shared_ptr<CaptureAccess> make_system_capture_access();

}  // namespace tova
