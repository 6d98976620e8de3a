// `tovaline asset PATH`: what the application's own origin answers a GET of PATH, without start-up.
#pragma once

#include <cstdio>
#include <string_view>

namespace tova {

// Writes the status code alone on the first line, one "Name: value" line per header, an empty
// line and the body. Exit status 0 (the answer itself carries any failure), 1 when writing fails.
int run_asset(std::string_view path, std::FILE* out = stdout);

}  // namespace tova
