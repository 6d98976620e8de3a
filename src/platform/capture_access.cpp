/*
 * Turns a failed start or a child's wait status into a failure with readable text, the first from
 * an errno value, the second through describe_exit_status.
 */
#include "platform/capture_access.h"

#include <sys/wait.h>

#include <cstring>
#include <system_error>

namespace tova {

PrivacySettingsFailure PrivacySettingsFailure::not_started(int error_number) {
  return {Kind::NotStarted, std::generic_category().message(error_number)};
}

PrivacySettingsFailure PrivacySettingsFailure::exited(int wait_status) {
  return {Kind::Exited, describe_exit_status(wait_status)};
}

std::string describe_exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  // On Linux, status 139 is signal 11 with the core flag 128: "signal: 11 (Segmentation fault)
  // (core dumped)".
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    const char* name = strsignal(signal);
    std::string text = "signal: " + std::to_string(signal);
    if (name) text += std::string(" (") + name + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  // Reached by stopped or continued children.
  return "unrecognised wait status: " + std::to_string(wait_status);
}

}  // namespace tova
