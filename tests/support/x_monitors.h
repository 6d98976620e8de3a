// Two RandR monitors side by side on a test screen (the left one primary, holding the screen's
// output), removed again when the object goes.
#pragma once

#include <memory>
#include <string>

namespace tova::testing {

class TwoMonitors {
 public:
  explicit TwoMonitors(const std::string& display);
  ~TwoMonitors();
  TwoMonitors(const TwoMonitors&) = delete;
  TwoMonitors& operator=(const TwoMonitors&) = delete;

  // Whether both monitors exist.
  bool made() const;
  // The screen's size; the left monitor is width() / 2 wide, the right one the rest.
  int width() const;
  int height() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace tova::testing
