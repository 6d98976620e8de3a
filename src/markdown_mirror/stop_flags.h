// The Markdown mirror's stop flags, apart from the rest of the mirror: the exit step raises them
// without seeing the module's state (markdown_mirror/runtime.h).
#pragma once

#include <atomic>

namespace tova {

// The Markdown mirror's runtime: stop flags raised at exit.
struct MarkdownMirrorRuntime {
  std::atomic<bool> stop{false};
  std::atomic<bool> stop_watcher{false};
};

}  // namespace tova
