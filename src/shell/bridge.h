// The headless command bridge: the same dispatcher the web views use, reached from the command line.
#pragma once

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace tova {

class Dispatcher;

// Runs one command; prints its JSON result on standard output, or writes a bytes result there
// unchanged (exit 0), or its error text on standard error (exit 1; also for JSON arguments that do
// not parse). Usage errors exit 64.
int run_invoke(Dispatcher& dispatcher, const std::vector<std::string>& args, std::FILE* out = stdout,
               std::FILE* errors = stderr);

// JSON lines in ({"id", "cmd", "args" | "body" (standard base64) + "headers", "window"}), JSON
// lines out (replies {"id", "ok"}, {"id", "bytes"} (standard base64) or {"id", "error"}, events
// {"event", "payload"}, channel messages
// {"channel", "message"}) until the end of standard input. Exit 0.
int run_bridge(Dispatcher& dispatcher, std::istream& in = std::cin, std::FILE* out = stdout);

}  // namespace tova
