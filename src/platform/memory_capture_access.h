// Capture access in memory, for tests: the test says whether the screen may be recorded without
// asking and whether asking grants it, and how the settings program ends; calls are counted and
// the sections opened recorded.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/memory_permission.h"
#include "platform/capture_access.h"

namespace tova {

class MemoryCaptureAccess final : public CaptureAccess {
 public:
  bool preflight() override;
  // Grants when the test lets requests grant; a grant holds for later preflights.
  bool request() override;
  // Records the section, then fails as the test scripted or answers Opened.
  Result<PrivacySettingsOpened, PrivacySettingsFailure> open_privacy_settings(PrivacySettingsSection section) override;

  // Whether recording is allowed without asking (true at first).
  void set_granted(bool granted);
  // Whether a request grants (true at first).
  void set_request_grants(bool grants);
  // Every opening fails with `failure` until cleared.
  void set_settings_failure(std::optional<PrivacySettingsFailure> failure);
  // The settings program could not be started (no such file) from now on.
  void fail_settings_not_started();
  // The settings program exits with status 1 from now on.
  void fail_settings_exit_one();

  int preflights() const;
  int requests() const;
  std::vector<PrivacySettingsSection> sections_opened() const;

 private:
  mutable std::mutex mutex_;
  ScriptedPermission permission_;
  std::optional<PrivacySettingsFailure> settings_failure_;
  std::vector<PrivacySettingsSection> sections_;
};

}  // namespace tova
