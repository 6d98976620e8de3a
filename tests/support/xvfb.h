// One Xvfb per test program, for the tests that show windows: started by the first test that asks,
// on a free display (-displayfd), and ended with the program.
#pragma once

#include <string>

#include <sys/types.h>

namespace tova::testing {

struct XDisplay {
  std::string name;   // ":N", also put into DISPLAY
  std::string error;  // why there is none
  pid_t server = -1;  // the Xvfb process
};

// Starts an Xvfb with one screen of `screen` (ended with this program, even one that crashes) and
// puts it into DISPLAY; the caller stops it.
XDisplay start_xvfb(const std::string& screen = "1280x1024x24");

// The program's display; starts Xvfb on first use.
const XDisplay& shared_x_display();

}  // namespace tova::testing
