/*
 * Checks an annotation document from its outer shape inwards: schema and objects array, compact
 * size, canvas numbers, then a recursive walk over the nested values. The walk spends one budget
 * shared by its branches, so a wide document is bounded as well as a deep one, and it decodes
 * embedded images as it meets them. The first failed rule ends the check with its error.
 */
#include "lan_sync/local/annotation_document.h"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/text_util.h"
#include "lan_sync/local/image_checks.h"

namespace tova::lan_sync {
namespace {

// Names in this table and the next must stay in lower case, because the walk lowers a member name
// before looking it up: imagePath is found as imagepath.
constexpr std::array<std::string_view, 3> kPrototypeNames = {"__proto__", "prototype", "constructor"};
constexpr std::array<std::string_view, 6> kImageReferenceNames = {"src", "url", "href", "path", "source", "imagepath"};
// Compared exactly: a data URL in another case is treated like any other reference.
constexpr std::array<std::string_view, 2> kEmbeddedImagePrefixes = {"data:image/png;base64,", "data:image/jpeg;base64,"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto candidate : names)
    if (candidate == name) return true;
  return false;
}

// Takes integers as well as floats, since a JSON value holds 800 and 800.5 as different kinds.
// None means the member is missing or not a number.
std::optional<double> number_member(const json::Value& document, std::string_view key) {
  const json::Value* value = document.get(key);
  if (!value || !value->is_number()) return std::nullopt;
  if (value->is_uint()) return static_cast<double>(value->as_uint());
  if (value->is_neg_int()) return static_cast<double>(value->as_neg_int());
  return value->as_float();
}

Status<StorageError> check_embedded_image(const std::string& text) {
  std::optional<std::string_view> base64_text;
  for (auto prefix : kEmbeddedImagePrefixes) {
    if (std::string_view(text).starts_with(prefix)) base64_text = std::string_view(text).substr(prefix.size());
  }
  if (!base64_text) return err(sync_data_error("同步标注不允许引用外部图片或路径"));
  const std::string_view rest = *base64_text;
  // Tested before decoding, so an oversized text is never turned into bytes; at the limit,
  // 2,097,152 characters decode to at most 1,572,864 bytes.
  if (utf8_scalar_count(rest) > kMaxAnnotationEmbeddedImageChars) return err(sync_data_error("标注内嵌图片过大"));
  auto bytes = base64::decode(rest, base64::DecodeOptions{base64::Alphabet::Standard, false});
  if (!bytes) return err(sync_data_error("标注内嵌图片无效"));
  auto decoded = decode_sync_image_bytes(*bytes);
  if (!decoded) return err(std::move(decoded).error());
  return Unit{};
}

}  // namespace

Status<StorageError> validate_sync_annotation_document(const json::Value& document) {
  if (!document.is_object()) return err(sync_data_error("同步标注文档必须是对象"));
  const json::Value* schema = document.get("schemaVersion");
  const json::Value* objects = document.get("objects");
  // The integer 1 only: 1.0 is a float here and does not count.
  const bool schema_one = schema && schema->is_uint() && schema->as_uint() == 1;
  if (!schema_one || !objects || !objects->is_array()) return err(sync_data_error("同步标注文档格式或大小不受支持"));
  // Embedded images count towards this size too, since they are strings inside the document.
  if (json::to_compact(document).size() > kMaxAnnotationDocumentBytes)
    return err(sync_data_error("同步标注文档格式或大小不受支持"));

  // Sides and area are bounded separately below: 32,768 by 2,048 is exactly 67,108,864 and passes,
  // while 32,768 by 2,049 fails although each side is in range. The offsets may be negative, so
  // their magnitude is compared.
  const auto width = number_member(document, "artboardWidth");
  const auto height = number_member(document, "artboardHeight");
  const auto left = number_member(document, "sourceLeft");
  const auto top = number_member(document, "sourceTop");
  if (!width || !height || !left || !top) return err(sync_data_error("同步标注文档缺少有效画布尺寸"));
  // Written so that a value that is not a number at all (none comes from the parser) fails too.
  const bool canvas_ok = *width > 0 && *width <= kMaxAnnotationArtboardSide && *height > 0 &&
                         *height <= kMaxAnnotationArtboardSide && *width * *height <= kMaxAnnotationArtboardArea &&
                         std::fabs(*left) <= kMaxAnnotationSourceOffset && std::fabs(*top) <= kMaxAnnotationSourceOffset;
  if (!canvas_ok) return err(sync_data_error("同步标注画布超过支持范围"));

  std::size_t budget = kAnnotationVisitBudget;
  return check_annotation_references(document, 0, budget);
}

Status<StorageError> check_annotation_references(const json::Value& value, std::size_t depth, std::size_t& budget) {
  // Depth 64 is accepted and 65 is not. The budget is tested for zero before it is lowered, so it
  // cannot wrap: the 200,000th value passes and the next one fails.
  if (depth > kMaxAnnotationDepth || budget == 0) return err(sync_data_error("同步标注文档过于复杂"));
  --budget;
  if (value.is_array()) {
    for (const auto& element : value.as_array()) TOVA_CHECK(check_annotation_references(element, depth + 1, budget));
    return Unit{};
  }
  if (!value.is_object()) return Unit{};
  for (const auto& [name, member] : value.as_object()) {
    const std::string lower = ascii_lower(name);
    if (one_of(kPrototypeNames, lower)) return err(sync_data_error("同步标注文档包含不支持的属性"));
    // An empty string refers to nothing and passes. A string checked here is still visited below
    // and spends one unit of the budget.
    if (one_of(kImageReferenceNames, lower) && member.is_string() && !member.as_string().empty())
      TOVA_CHECK(check_embedded_image(member.as_string()));
    TOVA_CHECK(check_annotation_references(member, depth + 1, budget));
  }
  return Unit{};
}

}  // namespace tova::lan_sync
