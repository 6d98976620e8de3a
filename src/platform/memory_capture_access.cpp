/*
 * Answers permission checks and settings openings from scripted state rather than from the system.
 * Preflights and requests go to one ScriptedPermission, whose fields the setters write and whose
 * counters are read back later. A single mutex guards it together with the scripted failure and
 * the recorded sections, so the test and the code it drives may run on different threads.
 */
#include "platform/memory_capture_access.h"

#include <cerrno>
#include <utility>

namespace tova {

bool MemoryCaptureAccess::preflight() {
  std::lock_guard lock(mutex_);
  return permission_.preflight();
}

bool MemoryCaptureAccess::request() {
  std::lock_guard lock(mutex_);
  return permission_.request();
}

Result<PrivacySettingsOpened, PrivacySettingsFailure> MemoryCaptureAccess::open_privacy_settings(
    PrivacySettingsSection section) {
  std::lock_guard lock(mutex_);
  // Recorded ahead of the failure check, so an opening that fails still appears in
  // sections_opened.
  sections_.push_back(section);
  if (settings_failure_) return err(*settings_failure_);
  return PrivacySettingsOpened::Opened;
}

void MemoryCaptureAccess::set_granted(bool granted) {
  std::lock_guard lock(mutex_);
  permission_.granted = granted;
}

void MemoryCaptureAccess::set_request_grants(bool grants) {
  std::lock_guard lock(mutex_);
  permission_.request_grants = grants;
}

void MemoryCaptureAccess::set_settings_failure(std::optional<PrivacySettingsFailure> failure) {
  std::lock_guard lock(mutex_);
  settings_failure_ = std::move(failure);
}

// Takes no lock here: set_settings_failure locks mutex_, and std::mutex must not be locked twice
// by one thread.
void MemoryCaptureAccess::fail_settings_not_started() { set_settings_failure(PrivacySettingsFailure::not_started(ENOENT)); }

// A wait status of a normal exit holds the code in its second byte.
void MemoryCaptureAccess::fail_settings_exit_one() { set_settings_failure(PrivacySettingsFailure::exited(1 << 8)); }

int MemoryCaptureAccess::preflights() const {
  std::lock_guard lock(mutex_);
  return permission_.preflights;
}

int MemoryCaptureAccess::requests() const {
  std::lock_guard lock(mutex_);
  return permission_.requests;
}

std::vector<PrivacySettingsSection> MemoryCaptureAccess::sections_opened() const {
  std::lock_guard lock(mutex_);
  return sections_;
}

}  // namespace tova
