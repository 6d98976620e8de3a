// Process entry: the privacy-model worker, or the application in one of its run modes.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "shell/asset_command.h"
#include "shell/desktop_run.h"
#include "shell/application.h"
#include "shell/second_launch.h"
#include "platform/instance_channel.h"
#include "core/resource_dir.h"
#include "privacy_model/worker/main.h"
#include "storage/config_dir.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: tovaline [--data-dir DIR] [--resource-dir DIR] [--startup]\n"
               "       tovaline [--data-dir DIR] invoke NAME [JSON] [--body FILE] "
               "[--header NAME=VALUE]... [--window LABEL]\n"
               "       tovaline [--data-dir DIR] bridge [--gui]\n"
               "       tovaline asset PATH\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The privacy-model worker never starts the application: nothing of it may exist yet.
  if (tova::privacy_model::privacy_model_worker_main(argc, argv)) return 0;
  std::vector<std::string> args(argv + 1, argv + argc);

  // What the application's own origin serves: no start-up, no lock, no data folder.
  if (!args.empty() && args[0] == "asset") {
    if (args.size() != 2) return usage(), 64;
    return tova::run_asset(args[1]);
  }

  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data-dir") {
      if (i + 1 >= args.size()) return usage(), 64;
      const std::filesystem::path dir(args[++i]);
      // An empty or relative folder would silently name the working directory.
      if (dir.empty() || dir.is_relative()) {
        std::fprintf(stderr, "--data-dir needs an absolute folder path, not \"%s\"\n", args[i].c_str());
        return 2;
      }
      tova::set_config_dir_override(dir);
    } else if (args[i] == "--resource-dir") {
      if (i + 1 >= args.size()) return usage(), 64;
      const std::filesystem::path dir(args[++i]);
      if (dir.empty() || dir.is_relative()) {
        std::fprintf(stderr, "--resource-dir needs an absolute folder path, not \"%s\"\n", args[i].c_str());
        return 2;
      }
      tova::set_resource_dir_override(dir);
    } else if (args[i] == "--help" || args[i] == "-h") {
      usage();
      return 0;
    } else {
      rest.push_back(args[i]);
    }
  }

  tova::StartOptions options;
  options.arguments = args;
  std::vector<std::string> command_args;
  bool gui_bridge = false;
  if (!rest.empty() && rest[0] == "invoke") {
    options.mode = tova::RunMode::Invoke;
    command_args.assign(rest.begin() + 1, rest.end());
    if (command_args.empty()) return usage(), 64;
  } else if (!rest.empty() && rest[0] == "bridge") {
    options.mode = tova::RunMode::Bridge;
    if (rest.size() > 2 || (rest.size() == 2 && rest[1] != "--gui")) return usage(), 64;
    gui_bridge = rest.size() == 2;
  } else {
    for (const auto& a : rest)
      if (a != "--startup") return usage(), 64;
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (options.mode == tova::RunMode::Desktop || options.mode == tova::RunMode::Bridge)
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // A start that ends before the application runs: the running instance's window, or the alert.
  auto failed_start = [&options](const tova::StartupFailure& failure) {
    // Starting the program again brings the running instance's window back; the alert is for an
    // instance that does not answer.
    if (failure.already_running && options.mode == tova::RunMode::Desktop &&
        tova::ask_running_instance_to_reopen(*tova::make_unix_instance_channel()))
      return 0;
    tova::show_startup_alert(failure.alert, options.mode == tova::RunMode::Desktop);
    if (failure.fatal_status) return failure.fatal_status;
    return options.mode == tova::RunMode::Desktop ? 0 : 2;
  };
  auto begun = tova::Application::begin(options);
  if (!begun) return failed_start(begun.error());
  auto app = std::move(begun).value();
  // The runs with windows finish the start beside the windows' own.
  const bool windows = options.mode == tova::RunMode::Desktop || gui_bridge;
  if (!windows) {
    if (auto failure = app->finish_start(options)) {
      app.reset();  // the lock and the stores go before the alert, as when nothing had started
      return failed_start(*failure);
    }
  }
  int status = 0;
  switch (options.mode) {
    case tova::RunMode::Invoke:
      app->start_capture_log();
      status = tova::run_headless_invoke(*app, command_args);
      break;
    case tova::RunMode::Bridge:
      // With windows the setup hook starts the background work; without, only what needs none.
      if (!gui_bridge) {
        app->start_background_work();
        status = tova::run_headless_bridge(*app, &stop_signals);
        break;
      }
      [[fallthrough]];
    case tova::RunMode::Desktop: {
      std::optional<tova::StartupFailure> failure;
      status = tova::run_desktop(*app, stop_signals, gui_bridge, options, failure);
      if (failure) {
        app.reset();
        return failed_start(*failure);
      }
      break;
    }
  }
  app->shutdown();
  return status;
}
