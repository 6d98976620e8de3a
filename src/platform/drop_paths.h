// The files last dropped on a web view. A page learns only the names and sizes of dropped files;
// their paths come from the window system's record of the drop: the URI list (text/uri-list) that
// the desktop shell kept from the last drop. The GTK module keeps it for every web view
// (GuiWindowHost::drop_source); MemoryDropSource (memory_drop_paths.h) is its twin for tests. Runs
// without windows have no source and never know a drop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tova {

// The one refusal of every drop that cannot be resolved with certainty.
inline constexpr std::string_view kPathDropUnavailable = "path_drop_unavailable";
// A shell that is stopping answers as the clipboard runner does once it is shut down.
inline constexpr std::string_view kDropSourceShutDown = "CLIPBOARD_SHUTDOWN";
// How long a read of the last drop may wait for the thread that owns the windows.
inline constexpr std::chrono::seconds kDropReadLimit{5};

// What the windows' thread answers about the last drop.
struct LastDrop {
  bool shut_down = false;  // the shell is stopping: nothing was read
  // The URIs of the last drop in order; none when nothing was dropped yet or the last drop carried
  // no URI list.
  std::optional<std::vector<std::string>> uris;
};

class DropSource {
 public:
  virtual ~DropSource() = default;
  // Reads the last drop on the thread that owns the windows; `done` is called exactly once, on any
  // thread, possibly after the call returned (and possibly never when that thread is stuck).
  virtual void read_last_drop(std::function<void(LastDrop)> done) = 0;
};

// The source of this run's windows (the desktop run installs its own); none in runs without
// windows and after the windows are gone.
void install_drop_source(std::shared_ptr<DropSource> source);
std::shared_ptr<DropSource> installed_drop_source();

// The local path of a "file:" URI: the percent-decoded path, as bytes, when the host is empty or
// "localhost" (ASCII case ignored); none for any other URI (another scheme or host, a relative or
// malformed path, an escaped NUL or separator, a fragment).
std::optional<std::string> local_path_from_file_uri(std::string_view uri);

// The local paths of the last drop, in order: "path_drop_unavailable" without a source, without a
// URI list, for a URI that names no local file, or when no answer came within `limit` (read on
// tova::clock()); "CLIPBOARD_SHUTDOWN" from a shell that is stopping.
Result<std::vector<std::string>> read_drag_pasteboard_paths(DropSource* source,
                                                            std::chrono::nanoseconds limit = kDropReadLimit);

}  // namespace tova
