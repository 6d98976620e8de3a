/*
 * Takes image bytes or base64 text from the UI and hands them to store_ocr_image, adding what
 * surrounds that call. Each handler reads its input on the calling thread, then moves it into a
 * run_blocking task that does the decoding and disk work and turns a thrown exception into an
 * ordinary failure. Imports first pass a stricter gate that re-encodes them as PNG. Screenshot
 * saves also report their progress through CaptureEvents, whose events must be sent in the order
 * started, then failed or succeeded, except that unreadable input fails without a start.
 */
#include "image_assets/ocr_save_commands.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "capture_diagnostics/capture_diagnostics.h"
#include "commands/command_registry.h"
#include "core/base64.h"
#include "image_assets/commands.h"
#include "app_diagnostics/command_failure.h"
#include "image_codec/image_codec.h"
#include "settings/settings.h"
#include "storage/store.h"

namespace tova {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kFilenameHeader = "x-ocr-filename";
constexpr std::string_view kCaptureIdHeader = "x-capture-id";

// Whole milliseconds since `base`; 0 when the reading is earlier.
std::uint64_t elapsed_ms_since(SteadyClock::time_point base) {
  // The clock is read once so the test and the subtraction use the same value; a negative
  // difference would wrap to a huge unsigned number. The cast truncates, so 1.9 ms is reported as
  // 1.
  const auto now = SteadyClock::now();
  if (now < base) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - base).count());
}

// Only the six ASCII white space characters count as blank. Empty text or "  " gives false, so a
// capture id like that leaves duplicate detection on whatever the setting says.
bool has_visible_character(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return true;
  return false;
}

// The capture-log events of one screenshot save. Without a session key nothing is recorded; with
// capture diagnostics absent the events are dropped.
class CaptureEvents {
 public:
  // Shares ownership of the diagnostics, so they stay alive until a save that is still queued or
  // running has reported. The methods are const because the blocking task holds this object in a
  // lambda that is not mutable.
  CaptureEvents(std::shared_ptr<diag::CaptureDiagnostics> diagnostics, std::optional<std::string> session)
      : diagnostics_(std::move(diagnostics)), session_(std::move(session)) {}

  void started(std::uint64_t byte_length) const {
    diag::CaptureEventDetails d;
    d.stage = diag::CaptureStage::AssetSaveStarted;
    d.outcome = diag::CaptureOutcome::Started;
    d.byte_length = byte_length;
    record(std::move(d));
  }
  // `elapsed_ms` is empty when the input was refused before the save began, as there is no
  // duration to report.
  void failed(diag::CaptureErrorKind kind, std::optional<std::uint64_t> elapsed_ms) const {
    diag::CaptureEventDetails d;
    d.stage = diag::CaptureStage::AssetSaveFailed;
    d.outcome = diag::CaptureOutcome::Error;
    d.error_kind = kind;
    d.elapsed_ms = elapsed_ms;
    record(std::move(d));
  }
  void succeeded(std::uint64_t elapsed_ms, std::int64_t asset_file_pk) const {
    diag::CaptureEventDetails d;
    d.stage = diag::CaptureStage::AssetSaveSucceeded;
    d.outcome = diag::CaptureOutcome::Success;
    d.elapsed_ms = elapsed_ms;
    d.asset_file_pk = asset_file_pk;
    record(std::move(d));
  }

 private:
  // Single exit for all three events, so the session test lives here and callers can report
  // unconditionally. The diagnostics pointer may be null and is passed on as it is.
  void record(diag::CaptureEventDetails details) const {
    if (!session_) return;
    diag::record_backend_capture_event(diagnostics_.get(), diag::CaptureEvent{*session_, std::move(details)});
  }
  std::shared_ptr<diag::CaptureDiagnostics> diagnostics_;
  std::optional<std::string> session_;
};

// Changing one of these constants alone stops the build. The pixel bound is tighter than the side
// bound: an image 32,768 wide may be at most 4,096 high (134,217,728 pixels), and at 4 bytes a
// pixel that is exactly the 536,870,912 decoded bytes.
static_assert(kImportMaxSide == image::kDecodeMaxSide && kImportMaxPixels == image::kDecodeMaxPixels &&
                  kImportMaxDecodedBytes == image::kDecodeMaxBytes,
              "the import refuses exactly what the shared decode bounds refuse");

// The import refusal of an image library error: its limit errors are the pixel limit.
std::string import_error_code(const image::Error& error) {
  return image::pasted_image_error(error) == image::kPasteImageSystemLimit ? "IMAGE_IMPORT_PIXEL_LIMIT"
                                                                            : "IMAGE_IMPORT_INVALID";
}

// Cheap checks come first: size, then format, then header, then the full decode. The format is
// judged from the content, since the file name is not even passed in. Unrecognised content is
// INVALID, while a recognised format outside the four is UNSUPPORTED.
Result<std::vector<std::uint8_t>> import_as_png(const std::vector<std::uint8_t>& body) {
  if (body.empty()) return err("IMAGE_IMPORT_EMPTY");
  if (body.size() > kImportMaxPngBytes) return err("IMAGE_IMPORT_TOO_LARGE");
  const auto format = image::guess_format(body);
  if (!format) return err("IMAGE_IMPORT_INVALID");
  switch (*format) {
    case image::Format::Png:
    case image::Format::Jpeg:
    case image::Format::Tiff:
    case image::Format::Bmp:
      break;
    default:
      return err("IMAGE_IMPORT_UNSUPPORTED");
  }

  // Memory is bounded from the header before any pixel buffer exists: the import's limits are the
  // shared decode bounds themselves.
  image::Limits limits;
  limits.max_width = kImportMaxSide;
  limits.max_height = kImportMaxSide;
  limits.max_alloc = kImportMaxDecodedBytes;
  auto info = image::read_bounded_info(body, *format, limits);
  if (!info) return err(import_error_code(info.error()));
  // A zero side would leave no pixels to encode; it is answered with the same code as an image
  // that is too big.
  if (info->width < 1 || info->height < 1) return err("IMAGE_IMPORT_PIXEL_LIMIT");

  auto decoded = image::decode(body, *format, image::within_decode_bounds(limits));
  if (!decoded) return err(import_error_code(decoded.error()));
  image::PngOptions options;
  options.zlib_level = 1;
  // A small compressed input can grow well past its own size as PNG, so the output is bounded as
  // well. The bound equals kMaxOcrImageBytes, so a PNG that passes here also passes the size check
  // in store_ocr_image. A failure goes through import_error_code and therefore never reads
  // IMAGE_IMPORT_TOO_LARGE, which is kept for the input.
  options.max_output = kImportMaxPngBytes;
  auto png = image::image_from_raw_buffer(decoded->data, decoded->width, decoded->height, decoded->color, options);
  if (!png) return err(import_error_code(png.error()));
  return std::move(png).value();
}

}  // namespace

Result<SavedOcrImage> run_save_ocr_image_binary(const StorageState& storage, std::vector<std::uint8_t> body,
                                                std::string_view filename, bool dedup) {
  return store_ocr_image(storage, std::move(body), filename, dedup);
}

Result<SavedOcrImage> run_save_imported_ocr_image_binary(const StorageState& storage, std::vector<std::uint8_t> body,
                                                         std::string_view filename) {
  // A refusal returns here, before the save lock is taken or anything is written. The PNG made
  // here is decoded once more by store_ocr_image, which then keeps it byte for byte.
  TOVA_TRY(auto png, import_as_png(body));
  body = {};  // the original is not needed while the PNG is stored
  return store_ocr_image(storage, std::move(png), filename, /*dedup=*/true);
}

Result<SavedOcrImage> run_save_ocr_image(const StorageState& storage, std::string_view image_base64,
                                         std::string_view filename) {
  // Empty or oversized images are not tested here; store_ocr_image checks the decoded bytes.
  auto bytes = base64::decode(image_base64);
  if (!bytes) return err(fmt::format("Failed to decode base64: {}", bytes.error()));
  return store_ocr_image(storage, std::move(bytes).value(), filename, /*dedup=*/true);
}

void register_ocr_image_commands(CommandRegistry& registry) {
  registry.bind("save_ocr_image_binary", [](CallContext& ctx) -> CommandResult {
    const auto start = SteadyClock::now();
    const CommandFailure fail{AppDiagnosticOperation::FileWrite, start};
    auto storage = ctx.state<StorageState>("state");
    if (!storage) return fail(std::move(storage).error());

    // The capture id is checked before the body is taken.
    std::optional<std::string> capture_id;
    // A request with an empty body gives access to the header helpers while the real body stays
    // untaken.
    const RawRequest head{{}, ctx.headers()};
    // Presence is tested separately because a missing id is normal, whereas one that is present
    // but unreadable fails the command.
    if (head.header(kCaptureIdHeader)) {
      auto id = head.text_header(kCaptureIdHeader);
      if (!id) return fail(std::move(id).error());
      capture_id = std::move(id).value();
    }
    auto settings = current_settings();
    if (!settings) return fail(std::move(settings).error());
    // A screenshot of a real capture follows the user's switch; anything else is always checked.
    const bool dedup =
        capture_id && has_visible_character(*capture_id) ? settings->screenshot_dedup_enabled : true;
    // Unlike the storage state, missing diagnostics are no error. The session must be resolved
    // before `capture` is moved into `events`.
    auto capture = ctx.states().try_get<diag::CaptureDiagnostics>();
    std::optional<std::string> session;
    if (capture_id) session = diag::resolve_capture_session_key(capture.get(), capture_id);
    CaptureEvents events(std::move(capture), std::move(session));

    // A second starting point: event times leave out the settings and header work above but
    // include reading the body and waiting for a blocking thread. `start`, held by `fail`, covers
    // the whole command.
    const auto base = SteadyClock::now();
    auto raw = ctx.raw();
    if (!raw) {
      events.failed(diag::CaptureErrorKind::AssetSaveFailed, std::nullopt);
      return fail(std::move(raw).error());
    }
    auto filename = raw->text_header(kFilenameHeader);
    if (!filename) {
      events.failed(diag::CaptureErrorKind::AssetSaveFailed, std::nullopt);
      return fail(std::move(filename).error());
    }
    // Must precede the move of the body below, which would leave its size unusable.
    events.started(raw->body.size());

    // The lambda is not mutable, so a vector captured by value would be const and std::move would
    // copy it. Through the shared pointer the bytes can really be moved out.
    auto body = std::make_shared<std::vector<std::uint8_t>>(std::move(raw->body));
    return ctx.run_blocking([state = std::move(storage).value(), body, name = std::move(filename).value(), dedup,
                             events = std::move(events), base, fail]() -> CommandResult {
      std::optional<Result<SavedOcrImage>> result;
      try {
        result.emplace(run_save_ocr_image_binary(*state, std::move(*body), name, dedup));
      } catch (...) {
        events.failed(diag::CaptureErrorKind::TaskJoinFailed, elapsed_ms_since(base));
        return fail(task_failure_text("save OCR image task failed: ", std::current_exception()));
      }
      // The first dereference opens the optional, which is filled whenever the try block
      // completed; the test is on the Result inside.
      if (!*result) {
        // Classification reads the error text, so it comes before the text is moved into `fail`.
        // For example, "OCR image is too large" contains "too large" and is logged as
        // ImageInputTooLarge.
        events.failed(classify_ocr_image_error(result->error()), elapsed_ms_since(base));
        return fail(std::move(*result).error());
      }
      // A duplicate counts as a success too, reported with the key of the asset already stored.
      events.succeeded(elapsed_ms_since(base), (*result)->asset_file_pk);
      return json::encode(**result);
    });
  });

  registry.bind("save_imported_ocr_image_binary", [](CallContext& ctx) -> CommandResult {
    // A body or header that cannot be read is answered at once, without a diagnostic event.
    auto raw = ctx.raw();
    if (!raw) return err(std::move(raw).error());
    auto filename = raw->text_header(kFilenameHeader);
    if (!filename) return err(std::move(filename).error());

    // Timing starts after the input has been read, so the duration held by `fail` excludes it.
    const auto start = SteadyClock::now();
    const CommandFailure fail{AppDiagnosticOperation::FileWrite, start};
    auto storage = ctx.state<StorageState>("state");
    if (!storage) return fail(std::move(storage).error());
    auto body = std::make_shared<std::vector<std::uint8_t>>(std::move(raw->body));
    return ctx.run_blocking(
        [state = std::move(storage).value(), body, name = std::move(filename).value(), fail]() -> CommandResult {
          std::optional<Result<SavedOcrImage>> result;
          try {
            result.emplace(run_save_imported_ocr_image_binary(*state, std::move(*body), name));
          } catch (...) {
            return fail(task_failure_text("save imported image task failed: ", std::current_exception()));
          }
          if (!*result) return fail(std::move(*result).error());
          return json::encode(**result);
        });
  });

  registry.bind("save_ocr_image", [](CallContext& ctx) -> CommandResult {
    // Argument errors are the shell's and record nothing.
    TOVA_TRY(auto image_base64, ctx.arg<std::string>("imageBase64"));
    TOVA_TRY(auto filename, ctx.arg<std::string>("filename"));

    const auto start = SteadyClock::now();
    const CommandFailure fail{AppDiagnosticOperation::FileWrite, start};
    auto storage = ctx.state<StorageState>("state");
    if (!storage) return fail(std::move(storage).error());
    // run_save_ocr_image takes a view of this text; the pointer captured by the task keeps it
    // alive until the decode is done.
    auto text = std::make_shared<std::string>(std::move(image_base64));
    return ctx.run_blocking(
        [state = std::move(storage).value(), text, name = std::move(filename), fail]() -> CommandResult {
          std::optional<Result<SavedOcrImage>> result;
          try {
            result.emplace(run_save_ocr_image(*state, *text, name));
          } catch (...) {
            return fail(task_failure_text("save OCR image task failed: ", std::current_exception()));
          }
          if (!*result) return fail(std::move(*result).error());
          return json::encode(**result);
        });
  });
}

}  // namespace tova
