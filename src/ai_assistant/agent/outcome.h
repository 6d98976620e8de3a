// What one assistant tool call becomes once the dispatcher has answered: the text the model reads,
// the images it sees, the trace the conversation shows and the buttons that open a screen. The
// model never gets a local file path: an image path is replaced by the image's pixels, and a failed
// call reaches it as a small error object instead of the tool's raw answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_assistant/agent/provider_types.h"
#include "ai_assistant/conversations/messages.h"
#include "core/json.h"
#include "core/result.h"

namespace tova::ai_assistant {

inline constexpr std::string_view kToolUnavailableError =
    "This tool is unavailable for the current model, conversation mode, or permissions.";
inline constexpr std::string_view kToolRefusedSummary = "当前模型或会话未开放此工具，未执行操作";
inline constexpr std::string_view kToolCallErrorFallback = "Tool call error";
inline constexpr std::string_view kToolExecutionFailedFallback = "Tool execution failed";
inline constexpr std::string_view kImageAttachedNote =
    "Image pixels attached for visual inspection; local filesystem path redacted.";
inline constexpr std::string_view kAiPermissionDeniedMarker = "AI permission denied";
inline constexpr std::string_view kAiAccessTargetLabel = "AI 接入（开启对应权限）";
inline constexpr std::string_view kToolFailedSummary = "未通过或需要补充权限";

// Trace statuses an outcome carries ("running" belongs to the loop's start event only).
inline constexpr std::string_view kTraceCompleted = "completed";
inline constexpr std::string_view kTraceFailed = "failed";
inline constexpr std::string_view kTraceRejected = "rejected";

// Image limits for the model: bytes read from disk, and the longest side after scaling.
inline constexpr std::uint64_t kModelImageMaxBytes = 20ull * 1024 * 1024;
inline constexpr std::uint32_t kModelImageMaxSide = 1600;
inline constexpr std::string_view kModelImageMime = "image/png";
inline constexpr std::string_view kModelImageName = "record_image.png";

// Failure texts of the image load, in the order of its steps.
inline constexpr std::string_view kImageMetadataUnreadable = "无法读取目标图片文件";
inline constexpr std::string_view kImageSizeOutOfRange = "图片体积超出多模态读取上限（20 MiB）";
inline constexpr std::string_view kImageDataUnreadable = "无法读取目标图片数据";
inline constexpr std::string_view kImageUndecodable = "图片格式暂不支持多模态读取，请先运行内置 OCR";
inline constexpr std::string_view kImageDimensionsOutOfRange = "图片像素尺寸超出多模态读取上限";
inline constexpr std::string_view kImageConversionFailed = "转换多模态图片数据失败";

struct ToolOutcome {
  std::string content;                       // the answer for the model (compact JSON text)
  std::vector<StoredNavTarget> nav_targets;  // without duplicates
  StoredToolTrace trace;                     // call_id left empty: the loop sets the provider's id
  std::optional<std::string> operation_id;   // same value as trace.operation_id
  std::vector<ImageAttachment> images;       // for the model only; never stored
};

// The outcome of a call that reached the dispatcher (or whose arguments were not an object).
ToolOutcome shape_tool_outcome(std::string_view function_name, const json::Value& response,
                               std::optional<std::string> operation_id);

// The outcome of a call refused before any lock, audit or dispatch.
ToolOutcome refusal_outcome(std::string_view function_name);

// The buttons offered with an answer: the first three guide results' targets, or the AI-access
// page after a permission refusal.
std::vector<StoredNavTarget> build_tool_nav_targets(std::string_view function_name,
                                                    const json::Value& structured_content, bool failed,
                                                    std::string_view error_message);

// The short Chinese line the trace shows.
std::string summarize_tool_result(std::string_view function_name, const json::Value& structured_content,
                                  bool failed);

// All four fields compared.
bool same_nav_target(const StoredNavTarget& a, const StoredNavTarget& b);

struct ModelImage {
  ImageAttachment attachment;
  std::uint32_t width = 0;  // of the attached (possibly scaled) image
  std::uint32_t height = 0;
};

// The image at `path` as PNG for the model, scaled down to fit the side limit; the error is one of
// the Chinese failure texts above.
Result<ModelImage, std::string> load_image_for_model(const std::filesystem::path& path);

}  // namespace tova::ai_assistant
