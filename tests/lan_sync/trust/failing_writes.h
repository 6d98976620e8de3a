// Makes every file write of this process fail while it lives (even as root, where a read-only
// folder would not): the file size limit drops to zero and its signal is ignored, so a write
// returns EFBIG and the writer takes its failure path.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace tova::lan_sync::testing {

class FailingWrites {
 public:
  FailingWrites() {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit none = before_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~FailingWrites() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, previous_);
  }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;

 private:
  rlimit before_{};
  void (*previous_)(int) = nullptr;
};

}  // namespace tova::lan_sync::testing
