// A desktop that shows text, as the user's screen would when they take a screenshot of it: black
// lines on white, drawn by ImageMagick and made the root window's picture.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tova::testing {

struct DesktopText {
  std::string text;
  int x = 0;
  int baseline = 0;
  int point_size = 40;
};

// Paints `lines` on a white root window of `width` × `height` on `display` (":N"); the picture is
// made in `scratch`. The error text, or "" when painted.
std::string paint_text_desktop(const std::string& display, int width, int height, const std::vector<DesktopText>& lines,
                               const std::filesystem::path& scratch);

}  // namespace tova::testing
