// How the automation server compares file-system paths kept in configuration: by their
// components, so that repeated or trailing "/" and inner "." components do not count while letter
// case does; the disk is not consulted.
#pragma once

#include <string_view>

namespace tova::automation {

// Empty and inner "." components ignored, a leading "/" a root component of its own (an absolute
// path never equals a relative one), the rest compared as bytes.
bool paths_equal(std::string_view a, std::string_view b);

}  // namespace tova::automation
