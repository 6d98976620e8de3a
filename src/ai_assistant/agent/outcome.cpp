#include "ai_assistant/agent/outcome.h"

#include <fstream>
#include <system_error>

#include "core/base64.h"
#include "core/json_record.h"
#include "image_codec/image_codec.h"

namespace tova::ai_assistant {

namespace outcome_detail {

// The objects the model reads; key order is the wire order.
struct ToolErrorContent {
  bool is_error = true;
  std::string error;
};

struct ImageAttachedContent {
  std::string status = "ok";
  bool image_attached = true;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string note;
};

struct ImageFailedContent {
  std::string status = "failed";
  std::string error;
};

const json::Record<ToolErrorContent>& describe(json::Tag<ToolErrorContent>) {
  static const auto& r = json::describe_record<ToolErrorContent>("ToolErrorContent", [](auto& r) {
    r.field("isError", &ToolErrorContent::is_error);
    r.field("error", &ToolErrorContent::error);
  });
  return r;
}

const json::Record<ImageAttachedContent>& describe(json::Tag<ImageAttachedContent>) {
  static const auto& r = json::describe_record<ImageAttachedContent>("ImageAttachedContent", [](auto& r) {
    r.field("status", &ImageAttachedContent::status);
    r.field("imageAttached", &ImageAttachedContent::image_attached);
    r.field("width", &ImageAttachedContent::width);
    r.field("height", &ImageAttachedContent::height);
    r.field("note", &ImageAttachedContent::note);
  });
  return r;
}

const json::Record<ImageFailedContent>& describe(json::Tag<ImageFailedContent>) {
  static const auto& r = json::describe_record<ImageFailedContent>("ImageFailedContent", [](auto& r) {
    r.field("status", &ImageFailedContent::status);
    r.field("error", &ImageFailedContent::error);
  });
  return r;
}

// A guide search returns many entries; only the best few become buttons.
constexpr std::size_t kGuideTargetsConsidered = 3;

// A decoded image may be far larger than its file; this keeps one image's pixels bounded.
constexpr std::uint64_t kModelImageDecodeAllocLimit = 512ull * 1024 * 1024;

const std::string* text_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

std::size_t array_count(const json::Value& structured, std::string_view key) {
  const json::Value* member = structured.get(key);
  return member != nullptr && member->is_array() ? member->as_array().size() : 0;
}

std::string counted(std::string_view before, std::size_t count, std::string_view after) {
  std::string out(before);
  out += std::to_string(count);
  out += after;
  return out;
}

void add_unique_target(std::vector<StoredNavTarget>& targets, StoredNavTarget target) {
  for (const StoredNavTarget& listed : targets)
    if (same_nav_target(listed, target)) return;
  targets.push_back(std::move(target));
}

// Reads at most `limit` + 1 bytes, so a file that grew after its size was checked is still caught.
std::optional<std::vector<std::uint8_t>> read_capped(const std::filesystem::path& path, std::uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  constexpr std::size_t kChunk = 1 << 16;
  while (bytes.size() <= limit) {
    const std::size_t before = bytes.size();
    bytes.resize(before + kChunk);
    in.read(reinterpret_cast<char*>(bytes.data() + before), static_cast<std::streamsize>(kChunk));
    bytes.resize(before + static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    if (!in) break;  // end of file
  }
  return bytes;
}

}  // namespace outcome_detail

bool same_nav_target(const StoredNavTarget& a, const StoredNavTarget& b) {
  return a.kind == b.kind && a.label == b.label && a.tab == b.tab && a.subtab == b.subtab;
}

std::vector<StoredNavTarget> build_tool_nav_targets(std::string_view function_name,
                                                    const json::Value& structured_content, bool failed,
                                                    std::string_view error_message) {
  using namespace outcome_detail;
  std::vector<StoredNavTarget> targets;
  if (function_name == "search_app_guide" && !failed) {
    const json::Value* items = structured_content.get("items");
    if (items == nullptr || !items->is_array()) return targets;
    const json::Array& list = items->as_array();
    for (std::size_t i = 0; i < list.size() && i < kGuideTargetsConsidered; ++i) {
      const json::Value* nav = list[i].get("navigationTarget");
      if (nav == nullptr || !nav->is_object()) continue;
      const std::string* kind = text_member(*nav, "kind");
      const std::string* label = text_member(*nav, "label");
      if (kind == nullptr || label == nullptr) continue;
      StoredNavTarget target;
      target.kind = *kind;
      target.label = *label;
      if (const std::string* tab = text_member(*nav, "tab")) target.tab = *tab;
      if (const std::string* subtab = text_member(*nav, "subtab")) target.subtab = *subtab;
      add_unique_target(targets, std::move(target));
    }
    return targets;
  }
  if (failed && error_message.find(kAiPermissionDeniedMarker) != std::string_view::npos) {
    StoredNavTarget target;
    target.kind = "ai_access";
    target.label = std::string(kAiAccessTargetLabel);
    target.tab = "settings";
    targets.push_back(std::move(target));
  }
  return targets;
}

std::string summarize_tool_result(std::string_view function_name, const json::Value& structured_content,
                                  bool failed) {
  using namespace outcome_detail;
  if (failed) return std::string(kToolFailedSummary);
  const json::Value& s = structured_content;
  if (function_name == "list_tags") return counted("已获取 ", array_count(s, "tags"), " 个标签");
  if (function_name == "list_groups") return counted("已获取 ", array_count(s, "groups"), " 个分组");
  if (function_name == "list_records") return counted("已检索到 ", array_count(s, "records"), " 条记录摘要");
  if (function_name == "list_devices") return counted("已查看 ", array_count(s, "devices"), " 台连接设备");
  if (function_name == "search_app_guide") return counted("已检索 ", array_count(s, "items"), " 条设置与功能说明");
  if (function_name == "get_ai_access") return "已核对当前 AI 授权范围";
  if (function_name == "read_record_text") return "已读取记录文本";
  if (function_name == "read_record_note") return "已读取记录备注";
  if (function_name == "get_record_image_path") return "已按需读取图片画面";
  if (function_name == "get_settings_diagnosis") return "已读取脱敏功能开关状态";
  return "已执行操作";
}

Result<ModelImage, std::string> load_image_for_model(const std::filesystem::path& path) {
  using namespace outcome_detail;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return err(std::string(kImageMetadataUnreadable));
  if (size == 0 || size > kModelImageMaxBytes) return err(std::string(kImageSizeOutOfRange));

  std::optional<std::vector<std::uint8_t>> bytes = read_capped(path, kModelImageMaxBytes);
  if (!bytes) return err(std::string(kImageDataUnreadable));
  if (bytes->empty() || bytes->size() > kModelImageMaxBytes) return err(std::string(kImageSizeOutOfRange));

  image::Limits limits;
  limits.max_alloc = kModelImageDecodeAllocLimit;
  image::ImageResult<image::Image> decoded = image::decode_any_bounded(*bytes, limits);
  if (!decoded) return err(std::string(decoded.error().is_limit() ? kImageDimensionsOutOfRange : kImageUndecodable));
  image::Image picture = std::move(decoded).value();
  bytes.reset();

  if (picture.width > kModelImageMaxSide || picture.height > kModelImageMaxSide) {
    const auto [width, height] = image::fit_within(picture.width, picture.height, kModelImageMaxSide, kModelImageMaxSide);
    picture = image::resize_box(picture, width, height);
  }

  image::ImageResult<std::vector<std::uint8_t>> png = image::encode_png(picture);
  if (!png) return err(std::string(kImageConversionFailed));

  ModelImage out;
  out.attachment.mime_type = std::string(kModelImageMime);
  out.attachment.base64 = base64::encode(std::span<const std::uint8_t>(*png));
  out.attachment.name = std::string(kModelImageName);
  out.width = picture.width;
  out.height = picture.height;
  return out;
}

ToolOutcome shape_tool_outcome(std::string_view function_name, const json::Value& response,
                               std::optional<std::string> operation_id) {
  using namespace outcome_detail;
  // A null "error" counts as no error, as it does for the failed flag and the write check.
  const json::Value* error = response.get("error");
  if (error != nullptr && error->is_null()) error = nullptr;
  const json::Value* result = response.get("result");
  const json::Value* is_error = result != nullptr ? result->get("isError") : nullptr;
  const bool failed = error != nullptr || (is_error != nullptr && is_error->is_bool() && is_error->as_bool());

  std::string error_message;
  if (error != nullptr) {
    const std::string* message = text_member(*error, "message");
    error_message = message != nullptr ? *message : std::string(kToolCallErrorFallback);
  } else if (failed) {
    const json::Value* content = result->get("content");
    const std::string* text = nullptr;
    if (content != nullptr && content->is_array() && !content->as_array().empty())
      text = text_member(content->as_array().front(), "text");
    error_message = text != nullptr ? *text : std::string(kToolExecutionFailedFallback);
  }

  static const json::Value kNoContent;
  const json::Value* structured_member = result != nullptr ? result->get("structuredContent") : nullptr;
  const json::Value& structured = structured_member != nullptr ? *structured_member : kNoContent;

  ToolOutcome outcome;
  outcome.nav_targets = build_tool_nav_targets(function_name, structured, failed, error_message);

  if (failed) {
    ToolErrorContent body;
    body.error = error_message;
    outcome.content = json::encode_text(body);
  } else if (const std::string* path = function_name == "get_record_image_path" ? text_member(structured, "path")
                                                                                  : nullptr) {
    // Only the pixels and their size go back: neither the path nor any other field of the answer.
    Result<ModelImage, std::string> image = load_image_for_model(std::filesystem::path(*path));
    if (image) {
      ImageAttachedContent body;
      body.width = image->width;
      body.height = image->height;
      body.note = std::string(kImageAttachedNote);
      outcome.content = json::encode_text(body);
      outcome.images.push_back(std::move(image->attachment));
    } else {
      ImageFailedContent body;
      body.error = std::move(image).error();
      outcome.content = json::encode_text(body);
    }
  } else {
    outcome.content = json::to_compact(structured);
  }

  outcome.trace.tool_name = std::string(function_name);
  outcome.trace.status = std::string(failed ? kTraceFailed : kTraceCompleted);
  outcome.trace.summary = summarize_tool_result(function_name, structured, failed);
  outcome.trace.operation_id = operation_id;
  outcome.operation_id = std::move(operation_id);
  return outcome;
}

ToolOutcome refusal_outcome(std::string_view function_name) {
  using namespace outcome_detail;
  ToolOutcome outcome;
  ToolErrorContent body;
  body.error = std::string(kToolUnavailableError);
  outcome.content = json::encode_text(body);
  outcome.trace.tool_name = std::string(function_name);
  outcome.trace.status = std::string(kTraceRejected);
  outcome.trace.summary = std::string(kToolRefusedSummary);
  return outcome;
}

}  // namespace tova::ai_assistant
