/*
 * Keeps the installed drop source and turns its last drop into local file paths.
 * read_drag_pasteboard_paths asks a source through a callback, blocks until the answer or the time
 * limit, then converts each URI with local_path_from_file_uri.
 */
#include "platform/drop_paths.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/clock.h"

namespace tova {

namespace {

std::mutex g_source_mutex;
std::shared_ptr<DropSource> g_source;  // guarded by g_source_mutex

bool is_localhost(const char* host) {
  return host == nullptr || host[0] == '\0' || g_ascii_strcasecmp(host, "localhost") == 0;
}

}  // namespace

void install_drop_source(std::shared_ptr<DropSource> source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

std::shared_ptr<DropSource> installed_drop_source() {
  std::lock_guard lock(g_source_mutex);
  // Returns a shared owner, so the caller's source outlives a replacement made meanwhile.
  return g_source;
}

std::optional<std::string> local_path_from_file_uri(std::string_view uri) {
  // GLib reads a C string: a NUL inside would end the URI early and name another file.
  if (uri.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(uri);
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(text.c_str(), &host, nullptr);
  std::optional<std::string> out;
  if (path && is_localhost(host)) out = std::string(path);
  g_free(path);
  g_free(host);
  return out;
}

Result<std::vector<std::string>> read_drag_pasteboard_paths(DropSource* source, std::chrono::nanoseconds limit) {
  if (!source) return err(std::string(kPathDropUnavailable));
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<LastDrop> answer;
  };
  // The callback holds its own share of the slot: it may run after the wait has timed out and this
  // function has returned, when a plain local would be gone.
  auto slot = std::make_shared<Slot>();
  source->read_last_drop([slot](LastDrop drop) {
    std::lock_guard lock(slot->mutex);
    // The first answer counts; later ones are ignored.
    if (slot->answer) return;
    slot->answer = std::move(drop);
    slot->cv.notify_all();
  });

  // A test clock cannot wake a sleeper: under any other clock than the system's the wait re-reads
  // it in short slices.
  std::optional<LastDrop> drop;
  {
    const bool system_time = dynamic_cast<const SystemClock*>(&clock()) != nullptr;
    const MonoInstant deadline = clock().monotonic() + limit;
    std::unique_lock lock(slot->mutex);
    // The answer may already be there if the source called back directly, so it is checked before
    // sleeping.
    while (!slot->answer) {
      const MonoInstant now = clock().monotonic();
      if (now >= deadline) break;
      std::chrono::nanoseconds pause = deadline - now;
      if (!system_time) pause = std::min<std::chrono::nanoseconds>(pause, std::chrono::milliseconds(5));
      slot->cv.wait_for(lock, pause);
    }
    drop = slot->answer;
  }
  if (!drop) return err(std::string(kPathDropUnavailable));
  if (drop->shut_down) return err(std::string(kDropSourceShutDown));
  if (!drop->uris) return err(std::string(kPathDropUnavailable));
  std::vector<std::string> paths;
  paths.reserve(drop->uris->size());
  for (const auto& uri : *drop->uris) {
    auto path = local_path_from_file_uri(uri);
    // One URI without a local path fails the whole drop, so callers do not get a partial list.
    if (!path) return err(std::string(kPathDropUnavailable));
    paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace tova
