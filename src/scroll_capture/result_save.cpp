/*
 * Turns the stitcher's content into a stored image and brings the session to its final phase. The
 * session goes through finalizing and saving to completed or partial, each published so that the
 * change can be seen while the work runs. A failure to compose or store ends in the session's
 * error instead. After a stored result the capture windows are closed and the main window is
 * restored.
 */
#include "scroll_capture/result_save.h"

#include <cstdio>
#include <string>
#include <utility>

#include "scroll_capture/result_image.h"
#include "scroll_capture/session_operations.h"
#include "storage/assets.h"
#include "core/text_util.h"
#include "storage/store.h"

namespace tova::scroll {

namespace {

ScrollCaptureErrorInfo scroll_result_failure(ScrollCaptureErrorKind kind, std::string_view detail) {
  return ScrollCaptureErrorInfo{kind, false, false, std::string(detail)};
}

}  // namespace

void save_scroll_capture_result(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                const std::shared_ptr<StorageState>& storage, std::string_view capture_id,
                                const ScrollStitcher& stitcher, std::optional<ScrollCapturePartialReason> end_code) {
  // Published before composing, so the session shows the phase during that work and carries no
  // earlier error into it.
  publish_scroll_capture_change(app, manager, capture_id, [](ScrollCaptureSession& session) {
    session.view.phase = ScrollCapturePhase::Finalizing;
    session.view.error.reset();
    session.view.keyboard_controls = false;
  });

  auto image = compose_stitched_image(stitcher);
  if (!image) {
    fail_scroll_capture_session(app, manager, capture_id,
                                scroll_result_failure(ScrollCaptureErrorKind::StitchFailed, kNoStitchedImageDetail));
    return;
  }
  // The height published from here on is that of the composed image, not the stitcher's running
  // count.
  const std::uint32_t total = image->height;
  const std::uint32_t frames = stitcher.frame_count();
  publish_scroll_capture_change(app, manager, capture_id, [&](ScrollCaptureSession& session) {
    session.view.phase = ScrollCapturePhase::Saving;
    session.view.frame_count = frames;
    session.view.captured_height = total;
  });

  // Starts as an error, so a missing store takes the same failure path as a failed save. The exact
  // cause goes to standard error; the session gets only the fixed detail.
  Result<StoredSnapshot> stored = err(std::string("no record store"));
  if (storage) stored = save_scroll_capture_image(*storage, capture_id, *image);
  if (!stored) {
    std::fprintf(stderr, "scroll capture %.*s: %s\n", static_cast<int>(capture_id.size()), capture_id.data(),
                 stored.error().c_str());
    fail_scroll_capture_session(app, manager, capture_id,
                                scroll_result_failure(ScrollCaptureErrorKind::SaveFailed, kStitchedPngNotPersistedDetail));
    return;
  }

  ScrollCaptureResult result;
  result.path = lossy_utf8(stored->path);  // the windows get JSON text: bytes that are not UTF-8 as U+FFFD
  result.asset_file_pk = stored->asset_file_pk;
  result.width = image->width;
  result.height = total;
  result.frame_count = frames;
  // An end code does not discard the image: it is saved all the same, and the code only marks the
  // result as partial and gives the reason.
  result.status = end_code ? ScrollCaptureResultStatus::Partial : ScrollCaptureResultStatus::Complete;
  result.partial_reason = end_code;
  const bool published = publish_scroll_capture_change(app, manager, capture_id, [&](ScrollCaptureSession& session) {
    session.view.phase = end_code ? ScrollCapturePhase::Partial : ScrollCapturePhase::Completed;
    session.view.frame_count = frames;
    session.view.captured_height = total;
    session.view.result = result;
    session.view.error.reset();
  });
  // The image is already stored when the session refuses the change, so it has to be released
  // here. storage is not null at this point, because stored can only have succeeded through it.
  if (!published) {
    // No record will ever name this asset: let the collector take it when nothing else does.
    if (auto guard = read_storage_state(*storage); guard) {
      if (auto released = release_asset_file_tx(**guard, stored->asset_file_pk); !released)
        std::fprintf(stderr, "scroll capture %.*s: %s\n", static_cast<int>(capture_id.size()), capture_id.data(),
                     released.error().c_str());
    }
  }
  // Reached whether or not the result was published.
  close_scroll_capture_windows(app);
  restore_main_window_after_scroll_capture(app, manager, capture_id, false);
}

}  // namespace tova::scroll
