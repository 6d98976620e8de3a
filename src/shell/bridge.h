// The headless command bridge: the same dispatcher the web views use, reached from the command line.
#pragma once

#include <string>
#include <vector>

namespace tova {

class Application;

// Runs one command; prints its JSON result on standard output (exit 0) or its error text on
// standard error (exit 1). Usage errors exit 64.
int run_invoke(Application& app, const std::vector<std::string>& args);

// JSON lines in ({"id", "cmd", "args" | "body" + "headers", "window"}), JSON lines out (replies
// {"id", "ok"} or {"id", "error"}, events {"event", "payload"}, channel messages
// {"channel", "message"}) until the end of standard input. Exit 0.
int run_bridge(Application& app);

}  // namespace tova
