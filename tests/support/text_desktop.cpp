#include "support/text_desktop.h"

#include <cstddef>
#include <cstdint>

#include "image_codec/image_codec.h"
#include "support/scratch.h"
#include "support/x_root.h"

namespace tova::testing {

std::string paint_text_desktop(const std::string& display, int width, int height, const std::vector<DesktopText>& lines,
                               const std::filesystem::path& scratch) {
  const std::filesystem::path file = scratch / "desktop.png";
  std::vector<std::string> args = {"-size", std::to_string(width) + "x" + std::to_string(height), "xc:white",
                                   "-font", "DejaVu-Sans", "-fill", "black"};
  for (const auto& line : lines) {
    args.insert(args.end(), {"-pointsize", std::to_string(line.point_size), "-annotate",
                             "+" + std::to_string(line.x) + "+" + std::to_string(line.baseline), line.text});
  }
  args.push_back(file.string());
  const ProcessResult drawn = run_process("/usr/bin/convert", args, {});
  if (drawn.exit_code != 0) return "convert: " + drawn.err;
  const std::string bytes = read_file(file);
  auto picture = image::decode_any(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!picture) return "the desktop picture does not decode";
  const image::Image p = image::to_rgba8(*picture);
  return paint_root(display, [&p](int x, int y) -> std::array<std::uint8_t, 3> {
    if (x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= p.width || static_cast<std::uint32_t>(y) >= p.height)
      return {255, 255, 255};
    const std::uint8_t* px = &p.data[(static_cast<std::size_t>(y) * p.width + static_cast<std::size_t>(x)) * 4];
    return {px[0], px[1], px[2]};
  });
}

}  // namespace tova::testing
