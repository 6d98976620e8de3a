// A drag source of its own speaking XDND (version 5) to the windows of a display, as a file manager
// does when files are dragged onto a window: for drops under Xvfb, where no drag tool exists. Kept
// apart from the tests: Xlib's macros clash with our names.
//
//   XdndSource source(":7", "text/uri-list", "file:///tmp/a.txt\r\n");
//   source.enter(x, y, deadline);   // the XDND-aware window under (x, y) answered, accepting or not
//   source.drop(deadline);          // or source.leave()
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace tova::testing {

class XdndSource {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Opens its own connection to `display` (":N") and an unmapped window to drag from; `error()`
  // tells why it cannot be used. One drag per source.
  XdndSource(const std::string& display, std::string type, std::string data);
  ~XdndSource();
  XdndSource(const XdndSource&) = delete;
  XdndSource& operator=(const XdndSource&) = delete;

  const std::string& error() const;
  // Whether an XDND-aware window is under (x, y) of the root window now.
  bool finds_target(int x, int y);

  // Takes the XdndSelection, finds the top-level XDND-aware window under (x, y) of the root window,
  // sends XdndEnter with the one type and XdndPosition there (asking for a copy), and waits for its
  // XdndStatus, serving the target's requests for the data meanwhile. A refusal is asked again with
  // a new position (a target may refuse until its data came) until the target accepts or the
  // deadline passes. Empty, or why the drag could not start or got no answer.
  std::string enter(int x, int y, Deadline deadline);
  // Whether the last XdndStatus accepted the drop.
  bool accepted() const;
  // Leaves the target without a drop.
  std::string leave();
  // Sends XdndDrop and waits for XdndFinished, serving requests for the data meanwhile. Empty, or
  // why no finish came.
  std::string drop(Deadline deadline);
  // Whether XdndFinished said the target took the drop.
  bool drop_succeeded() const;
  // How many requests for the data of the type were served.
  int data_requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tova::testing
