// What the end-to-end flows of the real window share: reading a bridge reply, saving a look (theme
// and language) and loading the page again in it, and a picture of the whole screen.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"

namespace tova::testing {

// The environment of a `tovaline` that shows the main window on `display`, its home under `root`.
std::map<std::string, std::string> window_env(const std::filesystem::path& root, const std::string& display);

// The configuration folder `config_dir` made a returning user's, unless it has an onboarding record
// already: the introduction done and no tips over the window.
void returning_user(const std::filesystem::path& config_dir);

// The start of every page script of the flows: `sleep(ms)` and `until(probe, ms)`, which polls
// `probe` until it gives a true value (returned) or `ms` pass (null); `default_ms` when not given.
std::string page_waits(int default_ms);

// A bridge request that runs `script` as an async function's body in `window`.
json::Value page_request(int id, const std::string& script, const std::string& window = "main");

// The reply's "ok" value as compact JSON, or "error: " and its error.
std::string bridge_answer(const std::vector<std::string>& lines);

// How a flow reaches the application: a command's answer and a page script's answer (an async
// function's body, in the main window), both as `bridge_answer` gives them.
struct WindowCalls {
  std::function<std::string(const std::string& name, const json::Value& args)> command;
  std::function<std::string(const std::string& body)> page;
};

// Saves `theme` and `language` and loads the page again, which reads its settings once; waits until
// the page is back in that look and `ready` (a script expression) holds. "" or what went wrong.
std::string apply_look(const WindowCalls& calls, const std::string& theme, const std::string& language,
                       const std::string& ready);

// A page script that returns once what the page last changed is on the screen: popups and drawers
// slide in and out a frame after they are added, so it waits for a frame, then for their
// animations (at most a second). A spinner turns for as long as it shows: only the animations that
// end are waited for.
inline constexpr const char* kSettleForScreenshot =
    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
    "await Promise.race([Promise.all(document.getAnimations()"
    ".filter((a) => a.effect?.getComputedTiming().endTime !== Infinity).map((a) => a.finished.catch(() => null))),"
    " new Promise((r) => setTimeout(r, 1000))]);"
    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
    "await new Promise((r) => setTimeout(r, 150)); return null;";

// The whole screen of `display` as `name`.png in `folder` and in /tmp/ui-shots/ for a person to
// look at. "" or what went wrong.
std::string shoot_screen(const std::string& display, const std::filesystem::path& folder, const std::string& name);

}  // namespace tova::testing
