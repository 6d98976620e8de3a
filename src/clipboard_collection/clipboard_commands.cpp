/*
 * Binds the UI's clipboard commands and holds the tasks behind them. A handler decodes its
 * arguments and looks up shared state on the calling side, then passes a closure to run_blocking,
 * except for the cancel and sequence-number commands, which answer at once. Failures travel as
 * text inside Result and become a command error in the handler. Both writes and the binary image
 * read hold content_write_lock for their whole clipboard work. Screenshot waits and cancels meet
 * only through the ScreenshotCancelGen counter, and clipboard reads are checked for interference
 * by comparing change counts before and after.
 */
#include "clipboard_collection/clipboard_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app_diagnostics/command_failure.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "clipboard_collection/clipboard_screenshot_wait.h"
#include "clipboard_collection/pasteboard_access.h"
#include "commands/command_registry.h"
#include "clipboard_collection/screenshot_state.h"
#include "commands/shell_utils.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "image_assets/path_grants.h"
#include "image_codec/image_codec.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/store.h"
#include "core/crypto.h"

namespace tova {

namespace {

using diag::CaptureErrorKind;
using diag::CaptureEventDetails;
using diag::CaptureOutcome;
using diag::CaptureStage;

constexpr std::string_view kNoTextText =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
// Compared for exact equality with a failure's message in read_clipboard_image_binary, where it
// turns the closing event from an error into Superseded. Any code that reports a superseded
// capture has to use this very text.
constexpr std::string_view kSupersededText = "SCREENSHOT_CAPTURE_SUPERSEDED";

// The description of whatever a blocking body threw.
std::string failure_description(const std::exception_ptr& failure) {
  // Rethrowing is the only way to get at the type behind an exception_ptr. The pointer must not be
  // null, so call this with std::current_exception() from inside a catch block. Anything not
  // derived from std::exception falls through to the fixed text.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

// Whole milliseconds since `start` on the program's monotonic clock; 0 when it reads earlier.
std::uint64_t elapsed_ms_since(MonoInstant start) {
  const MonoInstant now = clock().monotonic();
  // Without this check a negative difference would be cast to unsigned and logged as an enormous
  // duration.
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

void record_capture(diag::CaptureDiagnostics* capture, const std::string& key, CaptureEventDetails details) {
  diag::record_backend_capture_event(capture, diag::CaptureEvent{key, std::move(details)});
}

// Sets only stage and outcome; callers add the error kind, sizes, timings or generation that apply
// to their case before recording.
CaptureEventDetails event(CaptureStage stage, CaptureOutcome outcome) {
  CaptureEventDetails d;
  d.stage = stage;
  d.outcome = outcome;
  return d;
}

std::string read_image_failure(std::string_view path, std::string_view why) {
  return fmt::format("Failed to read image '{}': {}", path, why);
}

// The whole file at a path the UI named, when the UI may read it.
Result<std::vector<std::uint8_t>> read_named_image(const StorageState* storage, const std::string& path) {
  using Kind = PathAccessError::Kind;
  // The bytes are later read through the descriptor opened here, not by opening the path again, so
  // the file that passed the access check is the file that is read even if the path is replaced
  // meanwhile.
  auto file = open_allowed_file(storage, path);
  if (!file) {
    const PathAccessError& e = file.error();
    // Cases that return keep their specific cause. Those that break share the refusal text below:
    // a path outside the allowed places, and a non-regular file other than a directory. A
    // directory is reported with the system's EISDIR wording instead.
    switch (e.kind) {
      case Kind::NotFound:
        return err(read_image_failure(path, os_error_text(ENOENT)));
      case Kind::Io:
        return err(read_image_failure(path, os_error_text(e.os_code)));
      case Kind::Storage:
        return err(read_image_failure(path, e.text));
      // Passed on as it is, without the "Failed to read image" prefix that the other cases get.
      case Kind::Relative:
        return err(e.text);
      case Kind::NotRegular:
        if (e.is_directory) return err(read_image_failure(path, os_error_text(EISDIR)));
        break;
      case Kind::Outside:
        break;
    }
    return err(read_image_failure(path, kPathOutsideAllowedText));
  }
  // The result has two layers: an error holds an OS error code, and a success without a value
  // means the file is over the limit. Both must be tested before the double dereference at the
  // end, which moves the buffer out rather than copying up to 512 MiB.
  auto bytes = read_open_file(file->fd(), kCopyImageReadLimit);
  if (!bytes) return err(read_image_failure(path, os_error_text(bytes.error())));
  if (!*bytes) return err(read_image_failure(path, fmt::format("file is larger than {} bytes", kCopyImageReadLimit)));
  return std::move(**bytes);
}

// The whole file of a verified asset occurrence (`path` is how messages show it).
Result<std::vector<std::uint8_t>> read_asset_image(const std::filesystem::path& file, const std::string& path) {
  // Opened without open_allowed_file, because the path was resolved from the store and not named
  // by the UI. O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOCTTY
  // keeps a terminal device from becoming the controlling terminal.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return err(read_image_failure(path, os_error_text(errno)));
  // The result already carries its own error code, so the descriptor can be closed before the
  // checks, on one path for success and failure, without losing the cause.
  auto bytes = read_open_file(fd, kCopyImageReadLimit);
  ::close(fd);
  if (!bytes) return err(read_image_failure(path, os_error_text(bytes.error())));
  if (!*bytes) return err(read_image_failure(path, fmt::format("file is larger than {} bytes", kCopyImageReadLimit)));
  return std::move(**bytes);
}

// The paths of the file references, on the clipboard thread; empty when there are none.
Result<std::vector<std::string>> read_file_references() {
  return run_on_main_thread<std::vector<std::string>>([](ClipboardHost& host) -> Result<std::vector<std::string>> {
    auto files = host.file_paths();
    if (!files.ok()) {
      // An unreachable clipboard has its own complete message; other failures get the access
      // prefix in front of their description.
      if (files.error().kind == ClipboardFailure::Unavailable) return err(std::string(kNoClipboardText));
      return err("Failed to access system clipboard: " + clipboard_error_text(files.error()));
    }
    // No file references is a success with an empty list, so callers can tell it from a failed
    // read.
    if (!*files) return std::vector<std::string>{};
    return std::move(**files);
  });
}

// Runs a blocking body, turning a throw into "{prefix}{description}".
template <typename T, typename F>
Result<T> guarded(std::string_view prefix, F&& body) {
  // Only a throw gets the prefix; an error the body returns passes through unchanged. A body
  // throwing std::runtime_error("x") under "copy image task failed: " gives "copy image task
  // failed: x", while a returned error "x" stays "x".
  try {
    return body();
  } catch (...) {
    return err(std::string(prefix) + failure_description(std::current_exception()));
  }
}

void register_write_commands(CommandRegistry& registry) {
  registry.bind("write_clipboard_text", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto text, ctx.arg<std::string>("text"));
    TOVA_TRY(auto capture_id, ctx.opt_arg<std::string>("captureId"));
    // Taken before the work is handed over, so the duration given to CommandFailure includes any
    // time spent waiting for a worker.
    const auto start = std::chrono::steady_clock::now();
    // The closure holds a plain pointer to the registry and nothing of ctx, so the registry has to
    // outlive the blocking task.
    StateRegistry* states = &ctx.states();
    return ctx.run_blocking([states, text = std::move(text), capture_id = std::move(capture_id),
                             start]() -> CommandResult {
      auto written = guarded<bool>("clipboard text task failed: ",
                                   [&] { return write_clipboard_text_task(*states, text, capture_id); });
      if (!written) return CommandFailure{AppDiagnosticOperation::ClipboardWrite, start}(std::move(written).error());
      // A false answer is a normal reply, not a failure: it tells the UI that the capture-id guard
      // refused the write.
      return Reply(json::Value(*written));
    });
  });

  registry.bind("copy_image_to_clipboard", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto path, ctx.arg<std::string>("path"));
    TOVA_TRY(auto capture_id, ctx.opt_arg<std::string>("captureId"));
    TOVA_TRY(auto asset_file_pk, ctx.opt_arg<std::int64_t>("assetFilePk"));
    const auto start = std::chrono::steady_clock::now();
    const CommandFailure fail{AppDiagnosticOperation::ClipboardWrite, start};
    // The shared pointer is captured by the closure, which keeps the storage alive until the copy
    // ends. It may be null; a copy by path goes on without it.
    std::shared_ptr<StorageState> storage = ctx.states().try_get<StorageState>();
    // An asset key can't be resolved without storage. The second lookup through ctx.state is made
    // for its error, so the command fails with the usual missing-state message before any blocking
    // work starts.
    if (asset_file_pk && !storage) {
      auto missing = ctx.state<StorageState>("state");
      return fail(std::move(missing).error());
    }
    StateRegistry* states = &ctx.states();
    return ctx.run_blocking([states, storage, path = std::move(path), capture_id = std::move(capture_id), asset_file_pk,
                             fail]() -> CommandResult {
      auto written = guarded<bool>("copy image task failed: ", [&] {
        return copy_image_to_clipboard_task(*states, storage.get(), path, capture_id, asset_file_pk);
      });
      if (!written) return fail(std::move(written).error());
      return Reply(json::Value(*written));
    });
  });
}

void register_read_commands(CommandRegistry& registry) {
  registry.bind("read_clipboard_image_binary", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto capture_id, ctx.opt_arg<std::string>("captureId"));
    // Accepted and decoded (a wrong type is refused) but not used by the read.
    TOVA_TRY(const auto expected_sequence, ctx.opt_arg<std::uint32_t>("expectedSequence"));
    TOVA_TRY(const auto baseline_sequence, ctx.opt_arg<std::uint32_t>("baselineSequence"));
    (void)expected_sequence;
    (void)baseline_sequence;
    auto capture = ctx.states().try_get<diag::CaptureDiagnostics>();
    std::optional<std::string> key;
    // Without a captureId the key stays empty, and then the command records no events and binds no
    // change count to a capture.
    if (capture_id) key = diag::resolve_capture_session_key(capture.get(), capture_id);
    const MonoInstant start = clock().monotonic();
    if (key) record_capture(capture.get(), *key, event(CaptureStage::ClipboardReadStarted, CaptureOutcome::Started));
    return ctx.run_blocking([capture, key, start]() -> CommandResult {
      // Stays empty only when the read threw, which separates a broken task from a read that
      // finished and reported its own failure.
      std::optional<ClipboardImageResult> result;
      std::string task_failure;
      try {
        result = read_clipboard_image_binary_task(key);
      } catch (...) {
        task_failure = failure_description(std::current_exception());
      }
      // Each return path below calls this once, so a keyed read that started gets one closing
      // event. Without a key it does nothing.
      const auto log = [&](CaptureEventDetails details) {
        if (!key) return;
        details.elapsed_ms = elapsed_ms_since(start);
        record_capture(capture.get(), *key, std::move(details));
      };
      if (!result) {
        auto d = event(CaptureStage::ClipboardReadFailed, CaptureOutcome::Error);
        d.error_kind = CaptureErrorKind::TaskJoinFailed;
        log(std::move(d));
        return err(CommandError("clipboard image task failed: " + task_failure));
      }
      // An empty clipboard is logged as a finished read, yet the UI still gets an error.
      // read_clipboard_image answers null in the same situation.
      if (std::holds_alternative<NoClipboardImage>(*result)) {
        auto d = event(CaptureStage::ClipboardReadFinished, CaptureOutcome::NoImage);
        d.error_kind = CaptureErrorKind::ClipboardImageMissing;
        log(std::move(d));
        return err(CommandError("clipboard contains no image"));
      }
      if (auto* image = std::get_if<ClipboardImageRead>(&*result)) {
        auto d = event(CaptureStage::ClipboardReadSucceeded, CaptureOutcome::Success);
        // The size has to be taken before the reply below moves the PNG buffer away.
        d.byte_length = image->png.size();
        d.clipboard_formats = image->clipboard_formats;
        d.clipboard_sequence = image->clipboard_sequence;
        d.native_result = image->native_result;
        log(std::move(d));
        return Reply::bytes(std::move(image->png));
      }
      auto& failure = std::get<ClipboardImageFailure>(*result);
      // A superseded capture closes as finished, with no error kind, but its message still reaches
      // the UI as the command's error.
      if (failure.message == kSupersededText) {
        log(event(CaptureStage::ClipboardReadFinished, CaptureOutcome::Superseded));
      } else {
        auto d = event(CaptureStage::ClipboardReadFailed, CaptureOutcome::Error);
        d.error_kind = failure.error_kind;
        d.clipboard_formats = failure.clipboard_formats;
        d.clipboard_sequence = failure.clipboard_sequence;
        if (failure.os_error_code) d.os_error_code = static_cast<std::int32_t>(*failure.os_error_code);
        d.native_result = failure.native_result;
        log(std::move(d));
      }
      return err(CommandError(std::move(failure.message)));
    });
  });

  // Answers the PNG as a base64 string, or null when there is no image. This read takes no content
  // write lock, records no capture events and binds no change count.
  registry.bind("read_clipboard_image", [](CallContext& ctx) -> CommandResult {
    return ctx.run_blocking([]() -> CommandResult {
      auto answer = guarded<json::Value>("clipboard image task failed: ", []() -> Result<json::Value> {
        ClipboardImageResult read = read_clipboard_image_with_retries(false);
        if (auto* image = std::get_if<ClipboardImageRead>(&read)) {
          return json::Value(base64::encode(std::span<const std::uint8_t>(image->png)));
        }
        if (auto* failure = std::get_if<ClipboardImageFailure>(&read)) return err(std::move(failure->message));
        return json::Value(nullptr);
      });
      if (!answer) return err(CommandError(std::move(answer).error()));
      return Reply(std::move(*answer));
    });
  });

  registry.bind("read_clipboard_text", [](CallContext& ctx) -> CommandResult {
    return ctx.run_blocking([]() -> CommandResult {
      auto text = guarded<std::string>("clipboard text read task failed: ", [] { return read_clipboard_text_task(); });
      if (!text) return err(CommandError(std::move(text).error()));
      return Reply(json::Value(std::move(*text)));
    });
  });

  registry.bind("read_clipboard_files", [](CallContext& ctx) -> CommandResult {
    return ctx.run_blocking([]() -> CommandResult {
      // Result needs a value before the try block; both the returned result and the catch branch
      // replace this one.
      Result<ClipboardFilesResult> files = err(std::string("clipboard files task failed"));
      try {
        files = read_clipboard_files_task();
      } catch (...) {
        // The failure's description is not passed on.
        files = err(std::string("clipboard files task failed"));
      }
      if (!files) return err(CommandError(std::move(files).error()));
      return Reply(json::encode(*files));
    });
  });
}

void register_screenshot_wait_commands(CommandRegistry& registry) {
  registry.bind("wait_for_clipboard_change", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(const std::uint32_t timeout_ms, ctx.arg<std::uint32_t>("timeoutMs"));
    TOVA_TRY(auto capture_id, ctx.opt_arg<std::string>("captureId"));
    TOVA_TRY(auto fingerprint, ctx.opt_arg<std::string>("baselineFingerprint"));
    TOVA_TRY(const auto reliable, ctx.opt_arg<bool>("baselineReliable"));
    TOVA_TRY(auto cancel, ctx.state<ScreenshotCancelGen>("cancel_gen"));
    TOVA_TRY(auto platform, ctx.state<ScreenshotPlatformState>("platform_state"));
    auto capture = ctx.states().try_get<diag::CaptureDiagnostics>();
    ScreenshotWaitRequest request;
    // Resolved even when no captureId was given, unlike in the binary read, so a wait always
    // records its events.
    request.key = diag::resolve_capture_session_key(capture.get(), capture_id);
    request.baseline_fingerprint = std::move(fingerprint);
    // A missing flag counts as an unreliable baseline.
    request.baseline_reliable = reliable.value_or(false);
    request.timeout_ms = timeout_ms;
    const MonoInstant start = clock().monotonic();
    // Every newer wait and every cancel moves the counter on, so only the newest wait can end
    // other than "cancelled".
    request.generation = cancel->generation.fetch_add(1) + 1;
    // Recorded with the same generation as the completion event, which lets the two be paired when
    // several waits overlap.
    auto started = event(CaptureStage::WaitRequested, CaptureOutcome::Requested);
    started.timeout_ms = timeout_ms;
    started.session_generation = request.generation;
    record_capture(capture.get(), request.key, std::move(started));
    // The generation was taken before this hand-over, so a cancel arriving while the task still
    // waits for a worker has already moved the counter past request.generation.
    return ctx.run_blocking([capture, cancel, platform, request = std::move(request), start]() -> CommandResult {
      ScreenshotWaitOutcome outcome = ScreenshotWaitOutcome::Timeout;
      try {
        outcome = wait_for_screenshot_on_clipboard(*cancel, *platform, request);
      } catch (...) {
        outcome = ScreenshotWaitOutcome::Timeout;  // a failed wait answers "timeout"
      }
      // Starts as Timeout and is changed only for the two other logged outcomes, so a wait that
      // threw is also logged as a timeout.
      CaptureOutcome logged = CaptureOutcome::Timeout;
      if (outcome == ScreenshotWaitOutcome::Changed) logged = CaptureOutcome::Changed;
      if (outcome == ScreenshotWaitOutcome::Cancelled) logged = CaptureOutcome::Cancelled;
      auto done = event(CaptureStage::ClipboardWaitCompleted, logged);
      done.elapsed_ms = elapsed_ms_since(start);
      done.timeout_ms = request.timeout_ms;
      done.session_generation = request.generation;
      record_capture(capture.get(), request.key, std::move(done));
      return Reply(json::Value(std::string(to_word(outcome))));
    });
  });

  registry.bind("cancel_screenshot_wait", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto capture_id, ctx.opt_arg<std::string>("captureId"));
    auto capture = ctx.states().try_get<diag::CaptureDiagnostics>();
    const std::string key = diag::resolve_capture_session_key(capture.get(), capture_id);
    std::optional<std::uint64_t> generation;
    // fetch_add returns the old value, hence the +1. With the counter at 4, a wait stores 5 and
    // holds 5; this cancel then makes it 6, and the wait's 5 is out of date. The counter moves
    // before the process is stopped, so by the time the process ends the wait is already marked as
    // cancelled.
    if (auto cancel = ctx.states().try_get<ScreenshotCancelGen>()) generation = cancel->generation.fetch_add(1) + 1;
    if (auto platform = ctx.states().try_get<ScreenshotPlatformState>()) {
      stop_screenshot_process(*platform, std::nullopt);  // whatever capture it belongs to
    }
    // Success means that a counter existed and was moved on, not that a wait was running. Without
    // one the event is an error with no generation, and the UI gets null in both cases.
    auto d = event(CaptureStage::CancelRequested, generation ? CaptureOutcome::Success : CaptureOutcome::Error);
    if (!generation) d.error_kind = CaptureErrorKind::Unknown;
    d.session_generation = generation;
    record_capture(capture.get(), key, std::move(d));
    return Reply(json::Value(nullptr));
  });

  registry.bind("get_clipboard_sequence_number", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto capture_id, ctx.opt_arg<std::string>("captureId"));
    // The event is recorded only for a call that names a capture; the answer is the same with or
    // without it.
    if (capture_id) {
      auto capture = ctx.states().try_get<diag::CaptureDiagnostics>();
      const std::string key = diag::resolve_capture_session_key(capture.get(), capture_id);
      record_capture(capture.get(), key, event(CaptureStage::ClipboardSequenceChecked, CaptureOutcome::NoImage));
    }
    return Reply(json::Value(nullptr));  // no clipboard sequence number is available
  });
}

}  // namespace

Result<bool> write_clipboard_text_task(const StateRegistry& states, const std::string& text,
                                       const std::optional<std::string>& capture_id) {
  // The same lock as in the image copy and the binary image read, so none of these can run in the
  // middle of another.
  std::lock_guard lock(content_write_lock());
  return write_pasteboard_text(states, text, capture_id);
}

Result<bool> copy_image_to_clipboard_task(const StateRegistry& states, const StorageState* storage,
                                          const std::string& path, const std::optional<std::string>& capture_id,
                                          std::optional<std::int64_t> asset_file_pk) {
  // Two paths are kept: image_path is what messages show and what is opened for a path from the
  // UI, while asset_path is opened for an asset.
  std::string image_path = path;
  std::filesystem::path asset_path;
  if (asset_file_pk) {
    if (!storage) return err(std::string("Image asset not found"));
    // The store's read side is released before the content write lock is taken.
    auto guard = read_storage_state(*storage);
    if (!guard) return err(std::move(guard).error());
    auto resolved = resolve_asset_occurrence(**guard, *asset_file_pk);
    if (!resolved) return err(resolved.error().display());
    // A successful lookup without a value means that no file could be given for the key; a failed
    // lookup is reported above with its own text.
    if (!*resolved) return err(std::string("Image asset not found"));
    asset_path = std::move(**resolved);
    // From here on this is for messages only. The lossy form may differ from the name on disk when
    // that name is not valid UTF-8, so the file is opened through asset_path.
    image_path = lossy_utf8(asset_path.native());
  }

  // Held across the read, the decode, the write and the own-write record, so a collection tick
  // never sees the clipboard between the write and its recording.
  std::lock_guard lock(content_write_lock());
  auto bytes = asset_file_pk ? read_asset_image(asset_path, image_path) : read_named_image(storage, image_path);
  if (!bytes) return err(std::move(bytes).error());

  // The sides alone don't bound memory: 16,384 x 16,384 pixels at four bytes each are
  // 1,073,741,824 bytes, eight times kCopyImageMaxAlloc. At that pixel size the allocation limit
  // corresponds to 33,554,432 pixels, such as 8,192 x 4,096.
  image::Limits limits;
  limits.max_width = kCopyImageMaxSide;
  limits.max_height = kCopyImageMaxSide;
  limits.max_alloc = kCopyImageMaxAlloc;
  auto decoded = image::decode_any_bounded(*bytes, limits);
  if (!decoded) return err(fmt::format("Failed to decode image '{}': {}", image_path, decoded.error().text));
  // The encoded file is no longer needed and can be as large as 512 MiB. clear() alone would keep
  // its capacity, so shrink_to_fit() asks for the memory back before the RGBA copy is made.
  bytes->clear();
  bytes->shrink_to_fit();
  image::Image rgba = image::to_rgba8(*decoded);
  RgbaImage pixels{rgba.width, rgba.height, std::move(rgba.data)};
  // Taken over the RGBA bytes and not the file, so a PNG and a BMP that decode to the same pixels
  // give the same digest.
  const std::string digest =
      sha256_hex_of({reinterpret_cast<const char*>(pixels.bytes.data()), pixels.bytes.size()});
  return write_pasteboard_image(states, pixels, digest, capture_id);
}

void remember_capture_clipboard_sequence(std::string_view key, std::int64_t change_count) {
  // The clipboard host's change counts start at 0 and only grow.
  if (change_count < 0) return;
  // The check above keeps this cast exact; -1 would otherwise become 18,446,744,073,709,551,615.
  bind_capture_change_count(key, static_cast<std::uint64_t>(change_count));
}

ClipboardImageResult read_clipboard_image_binary_task(const std::optional<std::string>& key) {
  std::lock_guard lock(content_write_lock());
  // The lock holds back only this program's writes, so another program can still change the
  // clipboard during the read. The count is bound only if it is the same on both sides: 12 and 12
  // binds 12, while 12 and 13 binds nothing. The image is returned either way.
  const auto before = current_clipboard_sequence();
  ClipboardImageResult result = read_clipboard_image_with_retries(false);
  if (before && key && std::holds_alternative<ClipboardImageRead>(result)) {
    const auto after = current_clipboard_sequence();
    if (after && *after == *before) remember_capture_clipboard_sequence(*key, *before);
  }
  return result;
}

Result<std::string> read_clipboard_text_task() {
  return run_on_main_thread<std::string>([](ClipboardHost& host) -> Result<std::string> {
    auto text = host.text(kMaxClipboardTransfer);
    // Three outcomes: a host failure gives its description, no text on the clipboard gives
    // kNoTextText, and text that is present but empty is a success with an empty string.
    if (!text.ok()) return err(clipboard_error_text(text.error()));
    if (!*text) return err(std::string(kNoTextText));
    return std::move(**text);
  });
}

const json::Record<ClipboardFilesResult>& describe(json::Tag<ClipboardFilesResult>) {
  using R = ClipboardFilesResult;
  // Built on the first call and shared afterwards; initialisation of a function-local static is
  // thread-safe.
  static const auto& r = json::describe_record<R>("ClipboardFilesResult", [](auto& r) {
    r.field("paths", &R::paths).required();
    r.field("revision", &R::revision).required();
  });
  return r;
}

Result<ClipboardFilesResult> read_clipboard_files_task() {
  // Paths are accepted only when the count is equal before and after reading them. Counts 7 then 8
  // discard the paths and start again; 8 then 8 returns them with revision "8". Only a moved count
  // uses up an attempt: an error from any of the three steps ends the task at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    TOVA_TRY(const std::int64_t before, pasteboard_change_count());
    TOVA_TRY(auto paths, read_file_references());
    TOVA_TRY(const std::int64_t after, pasteboard_change_count());
    if (after == before) return ClipboardFilesResult{std::move(paths), std::to_string(after)};
  }
  return err(std::string(kClipboardChangedWhileReadingFiles));
}

void register_clipboard_access_commands(CommandRegistry& registry) {
  register_write_commands(registry);
  register_read_commands(registry);
  register_screenshot_wait_commands(registry);
}

}  // namespace tova
