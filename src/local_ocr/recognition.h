// One local recognition request: the image as Base64 text, raw bytes or a stored file, run through
// the service's engine under run options a cancel can stop, and answered as a result record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "local_ocr/cancellation.h"
#include "local_ocr/service.h"
#include "ocr_engine/pipeline/pipeline.h"

namespace tova {

class StorageState;

inline constexpr std::size_t kMaxLocalOcrBase64Bytes = 134'217'728;  // 128 MiB of text
inline constexpr std::size_t kMaxLocalOcrImageBytes = 100'663'296;   // 96 MiB of image

struct LocalOcrBlock {
  std::string text;
  float text_score = 0;
  float box_score = 0;
  std::vector<std::vector<float>> quad;  // four [x, y] points
  bool operator==(const LocalOcrBlock&) const = default;
};
const json::Record<LocalOcrBlock>& describe(json::Tag<LocalOcrBlock>);

struct LocalOcrResult {
  std::string text;
  std::vector<LocalOcrBlock> blocks;
  std::string model = std::string(kLocalOcrModelName);
  std::uint64_t elapsed_ms = 0;
};
const json::Record<LocalOcrResult>& describe(json::Tag<LocalOcrResult>);

struct LocalOcrFileRequest {
  std::optional<std::int64_t> asset_file_pk;
  std::optional<std::string> path;
  std::string request_id;
  std::optional<std::string> capture_id;
};
const json::Record<LocalOcrFileRequest>& describe(json::Tag<LocalOcrFileRequest>);

// The run overrides every request passes.
ocr::OcrRunOptions local_ocr_run_options();

Result<std::vector<LocalOcrBlock>, std::string> build_local_ocr_blocks(const ocr::OcrOutput& output);
// The blocks' texts trimmed of Unicode white space, the empty ones left out.
std::vector<std::string> join_block_texts(const std::vector<LocalOcrBlock>& blocks);
// The compact JSON text of a result.
std::string serialize_local_ocr_result(const LocalOcrResult& result);

// Runs the engine on one image under the runtime lock; fails with the request's texts.
Result<LocalOcrResult, std::string> run_local_ocr(LocalOcrRuntimeCell& runtime, std::vector<std::uint8_t> bytes,
                                                  const std::shared_ptr<OcrCancellation>& handle);

// The blocking steps of the three commands.
Result<LocalOcrResult, std::string> recognize_base64_image(LocalOcrRuntimeCell& runtime, const std::string& image_base64,
                                                           const std::shared_ptr<OcrCancellation>& handle);
// The image bytes of a file request: the asset file when a key is given, else the path when the
// file there is one the user may hand over.
Result<std::vector<std::uint8_t>, std::string> read_local_ocr_file(const StorageState* storage,
                                                                   const LocalOcrFileRequest& request);

}  // namespace tova
