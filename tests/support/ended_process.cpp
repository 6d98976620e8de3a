/*
 * Forks a child that exits immediately, and reaps it before returning its id.
 */
#include "support/ended_process.h"

#include <sys/wait.h>
#include <unistd.h>

namespace tova::testing {

long ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

}  // namespace tova::testing
