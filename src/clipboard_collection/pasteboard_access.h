// The program's one way to the clipboard: every pasteboard call is a work item that runs on the
// clipboard host's thread while the caller waits (inline when the caller already is that thread).
// Also the clipboard sequence number, the verified writes of text and images that remember their
// own change counts (so collection skips them), and the content write lock.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/clipboard_host.h"

namespace tova {

class StateRegistry;

inline constexpr std::string_view kClipboardShutdownText = "CLIPBOARD_SHUTDOWN";
inline constexpr std::string_view kClipboardTaskIdsExhaustedText = "clipboard task identifier exhausted";
inline constexpr std::string_view kClipboardTaskNoResponseText = "system clipboard task ended without a response";
// The failure of a clipboard that cannot be reached (no display).
inline constexpr std::string_view kNoClipboardText =
    "Failed to access system clipboard: The selected clipboard is not supported with the current system "
    "configuration.";

// Installs the host every work item runs on and opens the runner (at start-up; a test installs a
// fresh host, which also reopens a runner that was shut down). The own-write list is emptied under
// the content write lock, which the caller must not hold.
void install_clipboard_host(std::shared_ptr<ClipboardHost> host);
// The installed host; the system's own (created on first use) when none was installed.
std::shared_ptr<ClipboardHost> clipboard_host();

namespace detail {
// Runs `body` on the host thread and waits; the runner's own failure texts as errors. An exception
// of the body is thrown again here.
Result<Unit> run_pasteboard_item(const std::function<void(ClipboardHost&)>& body);
// For tests: the next task id (to exercise the exhausted id space), and how many items wait.
void set_next_pasteboard_task_id(std::uint64_t id);
std::size_t pending_pasteboard_tasks();
}  // namespace detail

// Runs `work` on the clipboard thread and returns its result; the runner's failures are the texts
// "CLIPBOARD_SHUTDOWN", "clipboard task identifier exhausted" and "system clipboard task ended
// without a response". No time limit: the caller waits until the item has run.
template <typename T>
Result<T> run_on_main_thread(std::function<Result<T>(ClipboardHost&)> work) {
  std::optional<Result<T>> out;
  auto ran = detail::run_pasteboard_item([&](ClipboardHost& host) { out.emplace(work(host)); });
  if (!ran.ok()) return err(std::move(ran).error());
  if (!out) return err(std::string(kClipboardTaskNoResponseText));
  return std::move(*out);
}

// Refuses all further work ("CLIPBOARD_SHUTDOWN"), answers the waiting items the same, then shuts
// the host down (which hands owned content to the clipboard manager). Called once at exit.
void shutdown_main_thread_tasks();

// The clipboard's change count, read anew; only the runner's failures (and an unreachable
// clipboard: kNoClipboardText).
Result<std::int64_t> pasteboard_change_count();
// The clipboard sequence number: the change count.
Result<std::int64_t> current_clipboard_sequence();

// The content write lock: the one process-wide mutex held by everything that writes the clipboard
// or creates records for a clipboard change (the same mutex as content_save_lock()). It also
// guards the pending recording inputs and the own-write list.
std::mutex& content_write_lock();

// The own-write list (the caller holds the content write lock): a count already present moves to
// the newest end; at most 128 entries, the oldest dropped first.
inline constexpr std::size_t kOwnWriteLimit = 128;
void remember_own_write(std::int64_t change_count);
bool is_own_write(std::int64_t change_count);
std::vector<std::int64_t> own_writes();

struct TextWriteOutcome {
  bool written = false;
  bool verified = false;
  std::int64_t change_count = 0;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;  // width * height * 4
  bool operator==(const RgbaImage&) const = default;
};

struct ImageWriteOutcome {
  bool written = false;
  std::int64_t change_count = 0;
  std::optional<RgbaImage> readback;
};

// The clipboard-thread parts of the writes (run inline by the writes below).
Result<TextWriteOutcome> write_text_on_host(ClipboardHost& host, const StateRegistry& states, const std::string& text,
                                            const std::optional<std::string>& capture_id);
Result<ImageWriteOutcome> write_image_on_host(ClipboardHost& host, const StateRegistry& states, std::string png,
                                              std::string bmp, const std::optional<std::string>& capture_id);

// Puts the text on the clipboard and checks it; a verified write is remembered as an own write.
// False when the capture-id guard refused it. The caller holds the content write lock.
Result<bool> write_pasteboard_text(const StateRegistry& states, const std::string& text,
                                   const std::optional<std::string>& capture_id);
// Puts the 8-bit RGBA image on the clipboard (as PNG and BMP) and checks it against its SHA-256
// (`digest_hex`, lower case); a verified write is remembered. The caller holds the lock.
Result<bool> write_pasteboard_image(const StateRegistry& states, const RgbaImage& image, const std::string& digest_hex,
                                    const std::optional<std::string>& capture_id);

// A 32-bit BMP (with alpha) of an 8-bit RGBA image; its buffer must match the size.
std::string encode_bmp_rgba(const RgbaImage& image);

}  // namespace tova
