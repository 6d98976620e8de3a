#include "lan_sync/hub/change_checks.h"

#include <utility>

#include "core/json_record.h"
#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/local/annotation_document.h"
#include "lan_sync/local/builders.h"
#include "lan_sync/local/change_validation.h"
#include "lan_sync/local/image_checks.h"
#include "lan_sync/local/path_reference.h"
#include "lan_sync/model/receive_rule.h"

namespace tova::lan_sync {
namespace {

constexpr std::uint32_t kMaxAnnotationSourceSide = 32'768;
constexpr std::uint64_t kMaxAnnotationSourcePixels = 67'108'864;

// Keys are compared and stored byte for byte, so a key that is not UTF-8 (the encoder would
// rewrite it) or that carries C0/C1 control characters is never taken.
bool key_characters_allowed(std::string_view key) {
  if (!is_valid_utf8(key)) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// The encoding holds every byte of these texts at least once, so their sum alone can show that a
// change is too large without building its JSON.
std::size_t encoding_lower_bound(const SyncChange& change) {
  std::size_t bytes = change.key.size();
  if (change.text) bytes += change.text->size();
  if (change.image) bytes += change.image->data.size();
  if (change.annotation && change.annotation->set) bytes += change.annotation->set->rendered.data.size();
  if (change.content) {
    bytes += change.content->result.size();
    for (const auto& version : change.content->versions) bytes += version.result.size();
  }
  return bytes;
}

std::string data_format_error(std::string message) {
  return storage_error_display(StorageError::invalid_data(std::move(message)));
}

// The hub hands these texts to its callers: a LAN code bare, anything else as its display text.
template <typename T>
Status<> as_text(const Result<T, StorageError>& status) {
  if (!status) return err(lan_storage_error_text(status.error()));
  return ok_status();
}

}  // namespace

std::size_t sync_change_json_size(const SyncChange& change) {
  std::string text;
  write_sync_change(text, change);
  return text.size();
}

Status<StorageError> check_sync_record_key(std::string_view key) {
  const auto colon = key.find(':');
  const bool ok = key.size() <= kMaxSyncRecordKeyBytes && key_characters_allowed(key) &&
                  colon != std::string_view::npos && colon != 0 && colon + 1 != key.size();
  if (!ok) return err(StorageError::invalid_data("同步记录标识无效"));
  return Unit{};
}

namespace {

// The shape check; `json_size` receives the encoding's length once it has been measured.
Status<> check_shape(const SyncChange& change, std::size_t& json_size) {
  const auto invalid = [] { return err(std::string(kSyncInvalidData)); };
  if (change.key.empty() || change.key.size() > kMaxSyncChangeKeyBytes || !key_characters_allowed(change.key))
    return invalid();
  if (change.created && (!change.timestamp || !sync_change_has_main_part(change))) return invalid();
  if (change.content) {
    if (change.content->result.size() > kMaxSyncContentResultBytes) return invalid();
    if (change.content->versions.size() > kMaxSyncContentVersions) return invalid();
    for (const auto& version : change.content->versions)
      if (version.result.size() > kMaxSyncContentResultBytes) return invalid();
  }
  if (encoding_lower_bound(change) > kMaxSyncChangeJsonBytes) return err(std::string(kSyncMessageTooLarge));
  json_size = sync_change_json_size(change);
  if (json_size > kMaxSyncChangeJsonBytes) return err(std::string(kSyncMessageTooLarge));
  return ok_status();
}

}  // namespace

Status<> check_sync_change_shape(const SyncChange& change) {
  std::size_t json_size = 0;
  return check_shape(change, json_size);
}

Status<> check_sync_change_content(const SyncChange& change) {
  if (auto key = check_sync_record_key(change.key); !key) return err(storage_error_display(key.error()));
  // The whole-change check also checks the file and says whether it fits the change's kind.
  TOVA_CHECK(as_text(validate_paste_sync_change(change)));
  if (!change.content && !change.file && !change.text && !change.image && !change.annotation && !change.favorite &&
      !change.organization)
    return err(data_format_error("同步事件没有可应用的内容"));

  std::size_t estimate = change.key.size() + 1'024;
  if (change.organization) estimate += json::encode_text(*change.organization).size();
  if (change.text) {
    std::string quoted;
    json::append_quoted(quoted, *change.text);
    estimate += quoted.size();
  }
  if (change.content) {
    TOVA_CHECK(as_text(encode_sync_versions_json(*change.content)));
    std::string content;
    write_sync_content(content, *change.content);
    estimate += content.size();
  }
  // Only the image's sides are kept: its pixels are not needed past the decode.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> image_sides;
  if (change.image) {
    estimate += change.image->data.size();
    auto decoded = decode_sync_image_payload(*change.image);
    if (!decoded) return err(lan_storage_error_text(decoded.error()));
    image_sides.emplace(decoded->width, decoded->height);
  }
  if (change.annotation && change.annotation->set) {
    const SyncAnnotation& annotation = *change.annotation->set;
    TOVA_CHECK(as_text(validate_sync_annotation_document(annotation.document)));
    std::string document;
    json::append_compact(document, annotation.document);
    estimate += document.size() + annotation.rendered.data.size();
    auto rendered = decode_sync_image_payload(annotation.rendered);
    if (!rendered) return err(lan_storage_error_text(rendered.error()));
    if (rendered->format != image::Format::Png || rendered->width != annotation.output_width ||
        rendered->height != annotation.output_height)
      return err(data_format_error("同步标注渲染图的格式或尺寸不匹配"));
    const bool source_in_range =
        annotation.source_width >= 1 && annotation.source_width <= kMaxAnnotationSourceSide &&
        annotation.source_height >= 1 && annotation.source_height <= kMaxAnnotationSourceSide &&
        std::uint64_t{annotation.source_width} * annotation.source_height <= kMaxAnnotationSourcePixels;
    const bool source_matches_image =
        !image_sides ||
        (image_sides->first == annotation.source_width && image_sides->second == annotation.source_height);
    if (!source_in_range || !source_matches_image) return err(data_format_error("同步标注文档与原图尺寸不匹配"));
  }
  if (estimate > kMaxSyncChangeEstimateBytes) return err(data_format_error("同步事件超过消息大小限制"));
  return ok_status();
}

SyncChangeCheck check_sync_change(const SyncChange& change) {
  SyncChangeCheck check;
  if (auto shape = check_shape(change, check.json_size); !shape) {
    check.json_size = 0;
    check.shape_error = std::move(shape).error();
  } else if (auto content = check_sync_change_content(change); !content) {
    check.content_error = std::move(content).error();
  }
  return check;
}

std::vector<SyncChangeCheck> check_sync_changes(const std::vector<SyncChange>& changes) {
  std::vector<SyncChangeCheck> out;
  out.reserve(changes.size());
  for (const auto& change : changes) out.push_back(check_sync_change(change));
  return out;
}

}  // namespace tova::lan_sync
