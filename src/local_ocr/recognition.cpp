/*
 * Turns image bytes, base64 text or a file into recognised text with its blocks. The base64 form
 * decodes and the file form is read by read_local_ocr_file; both end in run_local_ocr, which holds
 * the runtime lock for the whole run, so runs on one runtime go one after another. The cancel flag
 * is checked before and after each long step, and the run options are attached to the handle so
 * that a cancel also stops a model run already under way.
 */
#include "local_ocr/recognition.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/text_util.h"
#include "image_assets/path_grants.h"
#include "storage/assets.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {
namespace {

constexpr std::string_view kCancelled = "cancelled";


// Takes the code as a parameter so callers can pass errno at once, before another call changes it,
// or a fixed code such as ENOENT.
std::string read_failure(int os_error) { return fmt::format("failed to read OCR image: {}", std::strerror(os_error)); }

// Two levels of result: an error carries the OS code, while a success with nothing inside means
// the file is over the limit. The descriptor stays the caller's to close.
Result<std::vector<std::uint8_t>, std::string> read_whole(int fd) {
  auto content = read_open_file(fd, kMaxLocalOcrImageBytes);
  if (!content) return err(read_failure(content.error()));
  if (!content.value()) return err(std::string("image is too large for local OCR"));
  return std::move(*content.value());
}

}  // namespace

// The record is built on the first call and reused. The strings are the names in the JSON, so
// renaming one changes what the front end receives.
const json::Record<LocalOcrBlock>& describe(json::Tag<LocalOcrBlock>) {
  static const auto& r = json::describe_record<LocalOcrBlock>("LocalOcrBlock", [](auto& r) {
    r.field("text", &LocalOcrBlock::text).required();
    r.field("text_score", &LocalOcrBlock::text_score).required();
    r.field("box_score", &LocalOcrBlock::box_score).required();
    r.field("quad", &LocalOcrBlock::quad).required();
  });
  return r;
}

const json::Record<LocalOcrResult>& describe(json::Tag<LocalOcrResult>) {
  static const auto& r = json::describe_record<LocalOcrResult>("LocalOcrResult", [](auto& r) {
    r.field("text", &LocalOcrResult::text).required();
    r.field("blocks", &LocalOcrResult::blocks).required();
    r.field("model", &LocalOcrResult::model).required();
    r.field("elapsed_ms", &LocalOcrResult::elapsed_ms).required();
  });
  return r;
}

const json::Record<LocalOcrFileRequest>& describe(json::Tag<LocalOcrFileRequest>) {
  // Neither assetFilePk nor path is required here; read_local_ocr_file reports the request that
  // has neither.
  static const auto& r = json::describe_record<LocalOcrFileRequest>("LocalOcrFileRequest", [](auto& r) {
    r.field("assetFilePk", &LocalOcrFileRequest::asset_file_pk);
    r.field("path", &LocalOcrFileRequest::path);
    r.field("requestId", &LocalOcrFileRequest::request_id).required();
    r.field("captureId", &LocalOcrFileRequest::capture_id);
    r.positional(true);
  });
  return r;
}

ocr::OcrRunOptions local_ocr_run_options() {
  ocr::OcrRunOptions o;
  o.text_score = 0.5f;
  o.box_thresh = 0.45f;
  o.unclip_ratio = 1.4f;
  o.run_detection = true;
  // Recognition has to stay on, since build_local_ocr_blocks treats output with boxes but no text
  // as an error.
  o.run_recognition = true;
  return o;
}

Result<std::vector<LocalOcrBlock>, std::string> build_local_ocr_blocks(const ocr::OcrOutput& output) {
  std::vector<LocalOcrBlock> blocks;
  auto quad_of = [](const ocr::OcrQuad& q) {
    std::vector<std::vector<float>> out;
    for (const auto& p : q) out.push_back({p.x, p.y});
    return out;
  };
  switch (output.shape) {
    case ocr::OcrOutputShape::Empty:
      return blocks;
    case ocr::OcrOutputShape::BoxesOnly:
      return err(std::string("local OCR returned no recognition text"));
    case ocr::OcrOutputShape::TextOnly:
      // Without detection there is no box or box score, so 0 and a default quad fill the fields
      // and the blocks keep one form.
      for (const auto& line : output.lines)
        blocks.push_back({line.text, line.score, 0.0f, quad_of(ocr::OcrQuad{})});
      return blocks;
    case ocr::OcrOutputShape::Full:
      // The loop indexes three lists with one counter, so their sizes must agree. With boxes=3,
      // lines=2, det_scores=3 it would read lines[2], past the end; the error is returned instead.
      if (output.boxes.size() != output.lines.size() || output.det_scores.size() != output.boxes.size())
        return err(fmt::format("local OCR output alignment error: boxes={}, lines={}, det_scores={}", output.boxes.size(),
                               output.lines.size(), output.det_scores.size()));
      for (std::size_t i = 0; i < output.boxes.size(); ++i)
        blocks.push_back({output.lines[i].text, output.lines[i].score, output.det_scores[i], quad_of(output.boxes[i])});
      return blocks;
  }
  return blocks;
}

// Blocks of nothing but white space are left out of the text yet stay in the result's blocks: " a
// ", "  " and "b" give the text "a\nb" next to three blocks.
std::vector<std::string> join_block_texts(const std::vector<LocalOcrBlock>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) {
    auto trimmed = trim_white_space(b.text);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::string serialize_local_ocr_result(const LocalOcrResult& result) { return json::to_compact(json::encode(result)); }

Result<LocalOcrResult, std::string> run_local_ocr(LocalOcrRuntimeCell& runtime, std::vector<std::uint8_t> bytes,
                                                  const std::shared_ptr<OcrCancellation>& handle) {
  if (bytes.empty()) return err(std::string("local OCR image is empty"));
  if (bytes.size() > kMaxLocalOcrImageBytes) return err(std::string("image is too large for local OCR"));
  if (handle->cancelled()) return err(std::string(kCancelled));
  // Waiting here can last as long as another request's whole run, which is why the cancel flag is
  // read again once the lock is held.
  PoisonLock hold(runtime.lock);
  if (runtime.lock.poisoned()) return err(std::string("local OCR runtime lock poisoned"));
  if (handle->cancelled()) return err(std::string(kCancelled));
  if (!runtime.slot) return err(std::string("local OCR runtime has shut down"));
  // A slot without a pipeline but with a released_config is accepted; pipeline_for_run then has to
  // supply the pipeline.
  if (!runtime.slot->pipeline && !runtime.slot->released_config)
    return err(std::string("local OCR model is not initialized"));
  auto run_options = ocr::OnnxRunOptions::create();
  if (!run_options) return err("failed to create local OCR run options: " + run_options.error());
  AttachedRunOptions attached = attach_run_options(handle, run_options.value());
  // Empties the handle's slot on each return from here on, including those inside TOVA_TRY.
  // Declared after hold, it is destroyed before the lock is released, so the next run cannot
  // attach until this one has detached.
  struct Detach {
    AttachedRunOptions& a;
    ~Detach() { detach_run_options(a); }
  } detach{attached};
  if (handle->cancelled()) return err(std::string(kCancelled));

  // Taken after the lock, so elapsed_ms leaves out the wait for other runs but includes
  // pipeline_for_run and the building of the blocks.
  const auto start = std::chrono::steady_clock::now();
  TOVA_TRY(ocr::OcrPipeline* pipeline, pipeline_for_run(*runtime.slot));
  auto output = ocr::run_ocr(*pipeline, bytes, local_ocr_run_options(), run_options.value().get());
  // Stamped after the run, whether it succeeded or not, so idle time counts from the end of the
  // run and not from its start.
  runtime.slot->last_used = std::chrono::steady_clock::now();
  // A cancel that stopped the run wins over whatever the run returned.
  if (handle->cancelled()) return err(std::string(kCancelled));
  if (!output) return err("local OCR inference failed: " + output.error().text());
  TOVA_TRY(auto blocks, build_local_ocr_blocks(output.value()));
  LocalOcrResult result;
  auto pieces = join_block_texts(blocks);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) result.text += '\n';
    result.text += pieces[i];
  }
  result.blocks = std::move(blocks);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Clamped before the cast, since a negative count would turn into a huge unsigned number. Part
  // milliseconds are cut off: 1,999 microseconds give 1.
  result.elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return result;
}

Result<LocalOcrResult, std::string> recognize_base64_image(LocalOcrRuntimeCell& runtime, const std::string& image_base64,
                                                           const std::shared_ptr<OcrCancellation>& handle) {
  // Checked on the encoded text, before the trim, so an oversized input is refused without being
  // decoded. run_local_ocr applies its own limit to the decoded bytes.
  if (image_base64.size() > kMaxLocalOcrBase64Bytes) return err(std::string("image is too large for local OCR"));
  if (handle->cancelled()) return err(std::string(kCancelled));
  auto bytes = base64::decode(trim_white_space(image_base64));
  if (!bytes) return err("invalid base64 image: " + bytes.error());
  return run_local_ocr(runtime, std::move(bytes).value(), handle);
}

Result<std::vector<std::uint8_t>, std::string> read_local_ocr_file(const StorageState* storage,
                                                                   const LocalOcrFileRequest& request) {
  // When both are given, the asset id wins and the path is not looked at.
  if (request.asset_file_pk) {
    if (!storage) return err(std::string("OCR image asset not found: ") + std::to_string(*request.asset_file_pk));
    std::optional<std::filesystem::path> located;
    {
      // The storage guard lives in this block alone, so the store is not held while the file is
      // opened and read.
      auto guard = read_storage_state(*storage);
      if (!guard) return err(std::move(guard).error());
      auto resolved = resolve_asset_occurrence(*guard.value(), *request.asset_file_pk);
      if (!resolved) return err(storage_error_display(resolved.error()));
      located = std::move(resolved).value();
    }
    if (!located) return err(fmt::format("OCR image asset not found: {}", *request.asset_file_pk));
    // This path comes from the store and not from the page, so it is opened directly and not
    // through open_allowed_file.
    int fd = ::open(located->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(read_failure(errno));
    auto content = read_whole(fd);
    ::close(fd);
    return content;
  }
  if (!request.path) return err(std::string("OCR image path or asset id is required"));
  // Any path the page names is read only when it is a file the user may hand over: the data
  // folder, a registered file, or one picked or dropped in this run.
  auto file = open_allowed_file(storage, *request.path);
  if (!file) {
    const auto& e = file.error();
    // The kinds are mapped to OS codes so that a named path fails with the same wording as an
    // asset: a directory reads as EISDIR, another non-regular file as EINVAL.
    switch (e.kind) {
      case PathAccessError::Kind::NotFound: return err(read_failure(ENOENT));
      case PathAccessError::Kind::Io: return err(read_failure(e.os_code));
      case PathAccessError::Kind::Outside: return err(fmt::format("failed to read OCR image: {}", kPathOutsideAllowedText));
      case PathAccessError::Kind::NotRegular: return err(read_failure(e.is_directory ? EISDIR : EINVAL));
      case PathAccessError::Kind::Storage: return err(e.text);
      case PathAccessError::Kind::Relative: return err(e.text);
    }
  }
  // Refuses a large file by its recorded size before reading any of it. read_whole applies the
  // limit again, as the file can grow in between.
  if (static_cast<std::uint64_t>(file.value().status().st_size) > kMaxLocalOcrImageBytes)
    return err(std::string("image is too large for local OCR"));
  return read_whole(file.value().fd());
}

}  // namespace tova
