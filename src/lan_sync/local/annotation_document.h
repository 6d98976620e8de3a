// The check of an annotation document before it travels or is applied: an object of schema 1
// with an objects array, at most 2 MiB as compact JSON, a bounded canvas, and a bounded walk that
// refuses prototype-like names and any image reference but an embedded PNG or JPEG that itself
// passes the image checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/json.h"
#include "core/result.h"
#include "storage/errors.h"

namespace tova::lan_sync {

inline constexpr std::size_t kMaxAnnotationDocumentBytes = 2'097'152;
inline constexpr double kMaxAnnotationArtboardSide = 32'768;
inline constexpr double kMaxAnnotationArtboardArea = 67'108'864;
inline constexpr double kMaxAnnotationSourceOffset = 32'768;
inline constexpr std::size_t kMaxAnnotationDepth = 64;
inline constexpr std::size_t kAnnotationVisitBudget = 200'000;
inline constexpr std::size_t kMaxAnnotationEmbeddedImageChars = 2'097'152;

// Success or the data-format error of the first failed rule: "同步标注文档必须是对象",
// "同步标注文档格式或大小不受支持", "同步标注文档缺少有效画布尺寸", "同步标注画布超过支持范围",
// then the walk's texts. An encoding failure is the JSON kind of StorageError.
Status<StorageError> validate_sync_annotation_document(const json::Value& document);

// One step of the walk: `value` at `depth`, `budget` shared by the whole walk and decreased once
// per value visited. "同步标注文档过于复杂" past depth 64 or budget; "同步标注文档包含不支持的属性"
// for __proto__, prototype or constructor (any ASCII case); for a non-empty string under src,
// url, href, path, source or imagepath (any ASCII case): "同步标注不允许引用外部图片或路径" unless
// it begins with "data:image/png;base64," or "data:image/jpeg;base64,", "标注内嵌图片过大" over
// 2,097,152 base64 characters, "标注内嵌图片无效" for text that is not padded standard base64,
// then decode_sync_image_bytes' own error.
Status<StorageError> check_annotation_references(const json::Value& value, std::size_t depth, std::size_t& budget);

}  // namespace tova::lan_sync
