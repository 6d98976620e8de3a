// Capture access on X11: any client of the server may read the screen, so access is always
// there, and the desktop has no privacy settings page for it to open.
#include "platform/capture_access.h"

namespace tova {

namespace {

class X11CaptureAccess final : public CaptureAccess {
 public:
  bool preflight() override { return true; }
  bool request() override { return true; }
  Result<PrivacySettingsOpened, PrivacySettingsFailure> open_privacy_settings(PrivacySettingsSection) override {
    return PrivacySettingsOpened::NothingToOpen;
  }
};

}  // namespace

std::shared_ptr<CaptureAccess> make_system_capture_access() { return std::make_shared<X11CaptureAccess>(); }

}  // namespace tova
