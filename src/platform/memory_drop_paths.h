// The in-memory twin of the drop source: a test drops a URI list (or a drop without one) and the
// reads answer from it in place, or are held until released, or answer as a stopping shell.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/drop_paths.h"

namespace tova {

class MemoryDropSource final : public DropSource {
 public:
  void read_last_drop(std::function<void(LastDrop)> done) override;

  // A drop that carried this URI list.
  void drop(std::vector<std::string> uris);
  // A drop that carried no URI list (text, say).
  void drop_without_list();
  // While held, reads wait unanswered; release() answers them from the drop at that moment.
  void hold();
  void release();
  // From now on (and for the held reads) every read answers that the shell is stopping.
  void shut_down();
  // How many reads were asked for.
  int reads() const;

 private:
  LastDrop answer_locked() const;

  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> uris_;
  bool held_ = false;
  bool shut_down_ = false;
  int reads_ = 0;
  std::vector<std::function<void(LastDrop)>> waiting_;
};

}  // namespace tova
