#include "support/window_flow.h"

#include <chrono>
#include <fstream>
#include <span>
#include <system_error>
#include <thread>

#include "image_codec/image_codec.h"
#include "support/scratch.h"
#include "support/x_root.h"

namespace tova::testing {

std::map<std::string, std::string> window_env(const std::filesystem::path& root, const std::string& display) {
  auto env = desktop_env(root, display);
  // The flows start as a returning user. The first-run flow removes the file before its start.
  returning_user(root / "home" / ".pelkaro");
  // Xvfb has no GPU: with compositing WebKit draws these long-lived pages through Mesa's software
  // GL, whose LLVM code generator has crashed the web process under load (the page then never
  // answers). The windows need no transparency.
  env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  return env;
}

void returning_user(const std::filesystem::path& config_dir) {
  const std::filesystem::path onboarding = config_dir / "onboarding.json";
  if (std::filesystem::exists(onboarding)) return;
  std::filesystem::create_directories(onboarding.parent_path());
  std::ofstream(onboarding) << R"({"completed":true,"roles":[],"tipsEnabled":false,"dismissedTips":[],"copyCount":0})";
}

std::string page_waits(int default_ms) {
  return "\nconst sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n"
         "const until = async (probe, ms = " + std::to_string(default_ms) + ") => {\n"
         "  const end = performance.now() + ms;\n"
         "  for (;;) {\n"
         "    const value = probe();\n"
         "    if (value) return value;\n"
         "    if (performance.now() > end) return null;\n"
         "    await sleep(25);\n"
         "  }\n"
         "};\n";
}

json::Value page_request(int id, const std::string& script, const std::string& window) {
  return json::Value(json::Object{{"id", json::Value(id)}, {"eval", json::Value(script)}, {"window", json::Value(window)}});
}

std::string bridge_answer(const std::vector<std::string>& lines) {
  if (lines.empty()) return "error: no reply";
  auto v = json::parse(lines.back());
  if (!v) return "error: unreadable reply";
  if (const json::Value* ok = v->get("ok")) return json::to_compact(*ok);
  if (const json::Value* e = v->get("error")) return "error: " + json::to_compact(*e);
  return "error: no answer";
}

std::string apply_look(const WindowCalls& calls, const std::string& theme, const std::string& language,
                       const std::string& ready) {
  auto loaded = json::parse(calls.command("load_settings", json::Value(json::Object{})));
  if (!loaded || !loaded->is_object()) return "load_settings failed";
  json::Object settings = loaded->as_object();
  settings.set("theme", json::Value(theme));
  settings.set("language", json::Value(language));
  const std::string saved =
      calls.command("save_settings", json::Value(json::Object{{"settingsData", json::Value(std::move(settings))}}));
  if (saved.rfind("error: ", 0) == 0) return "save_settings: " + saved;
  // The page being left is marked, so the wait below cannot see it as the new one.
  calls.page("document.documentElement.dataset.leaving = '1'; location.reload(); return null;");
  const std::string lang = language == "en_US" ? "en" : "zh";
  // A script still running in the page that was left answers with an error: ask again, for up to
  // about 20 seconds (a loaded machine reloads slowly).
  std::string booted;
  for (int i = 0; i < 400; ++i) {
    booted = calls.page("const end = performance.now() + 15000;"
                        "for (;;) {"
                        "  if (document.querySelector(`.app-frame[data-theme=\"" + theme + "\"]`) &&"
                        "      !document.documentElement.dataset.leaving && document.documentElement.lang.startsWith('" +
                        lang + "') && (" + ready + ")) return true;"
                        "  if (performance.now() > end) return false;"
                        "  await new Promise((r) => setTimeout(r, 25));"
                        "}");
    if (booted.rfind("error: ", 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return booted == "true" ? "" : "the page did not come back as " + theme + " " + language + ": " + booted;
}

std::string shoot_screen(const std::string& display, const std::filesystem::path& folder, const std::string& name) {
  const std::filesystem::path file = folder / (name + ".png");
  // The screen is read and written here rather than by a run of ImageMagick's import per picture
  // (its start and its 16-bit pixel cache cost more than the read and the encoding); the flows
  // take many pictures.
  const auto [width, height] = root_size(display);
  const auto pixels = grab_root(display, 0, 0, width, height);
  if (width <= 0 || height <= 0 || pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
    return "cannot read the screen of the display " + display;
  static_assert(sizeof(pixels[0]) == 3, "the pixels are packed red, green, blue");
  const auto png = image::image_from_raw_buffer(
      std::span<const std::uint8_t>(pixels.front().data(), pixels.size() * 3), static_cast<std::uint32_t>(width),
      static_cast<std::uint32_t>(height), image::ColorType::Rgb8);
  if (!png) return "cannot encode the screen: " + png.error().text;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    if (!out.flush()) return "cannot write " + file.string();
  }
  std::error_code ec;
  std::filesystem::create_directories("/tmp/ui-shots", ec);
  std::filesystem::copy_file(file, std::filesystem::path("/tmp/ui-shots") / (name + ".png"),
                             std::filesystem::copy_options::overwrite_existing, ec);
  return "";
}

}  // namespace tova::testing
