// Whether two paths name the same existing file: the test a reference's stored path must pass
// against the path a save reported before anything is copied from it.
#pragma once

#include <filesystem>

namespace tova {

// False when either path does not exist (links followed). True when both are equal component by
// component (repeated separators, a trailing separator and "." components after the first do not
// count; every other component is compared byte for byte), else when their canonical forms are
// equal that way; a path that cannot be canonicalised makes the answer false.
bool same_existing_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tova
