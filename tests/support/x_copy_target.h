// A window of this process playing the application in front on the test display: it is the window
// manager's active window (set by hand, Xvfb runs none) with the keyboard focus, owned by this
// process (_NET_WM_PID), and it answers Control+C as an editor does, by taking CLIPBOARD with the
// content it was given; it may own PRIMARY too, as a terminal with a selection does (kept apart
// from the tests: Xlib's macros clash with our names).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tova::testing {

class XCopyTarget {
 public:
  // (target name, data) pairs, such as {"text/uri-list", "file:///tmp/a\n"}.
  using Targets = std::vector<std::pair<std::string, std::string>>;
  struct Options {
    std::string wm_class = "TovaTestEditor";
    Targets on_copy;                          // taken onto CLIPBOARD at Control+C; empty: no answer
    std::optional<std::string> primary_text;  // owned as PRIMARY from the start
  };

  explicit XCopyTarget(Options options);
  ~XCopyTarget();
  XCopyTarget(const XCopyTarget&) = delete;
  XCopyTarget& operator=(const XCopyTarget&) = delete;

  // Empty when the window is up, active and focused.
  const std::string& error() const;
  // What the next Control+C puts on CLIPBOARD.
  void set_on_copy(Targets targets);
  // Control+C presses and all key presses the window received so far.
  int copy_presses() const;
  int key_presses() const;
  // Waits (bounded) until the window has seen `n` Control+C presses.
  bool wait_for_copy_presses(int n) const;
  // Gives the keyboard focus to another window of the display (the window stays active).
  void move_focus_elsewhere();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tova::testing
