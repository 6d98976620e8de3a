#include "lan_sync/hub/change_checks.h"

#include <memory>
#include <utility>

#include "core/hook_slot.h"
#include "core/json_record.h"
#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/local/transfer_file.h"
#include "lan_sync/model/receive_rule.h"

namespace tova::lan_sync {
namespace {

constexpr std::uint32_t kMaxAnnotationSourceSide = 32'768;
constexpr std::uint64_t kMaxAnnotationSourcePixels = 67'108'864;

HookSlot<std::shared_ptr<const SyncChangeDataChecks>>& data_checks_slot() {
  static HookSlot<std::shared_ptr<const SyncChangeDataChecks>> slot;
  return slot;
}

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

Status<> refused_without_data_checks() { return err(std::string(kSyncInvalidData)); }

}  // namespace

std::size_t sync_change_json_size(const SyncChange& change) {
  std::string text;
  write_sync_change(text, change);
  return text.size();
}

void set_sync_change_data_checks(std::optional<SyncChangeDataChecks> checks) {
  data_checks_slot().set(checks ? std::make_shared<const SyncChangeDataChecks>(std::move(*checks)) : nullptr);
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
  const auto checks = data_checks_slot().get();
  if (auto key = check_sync_record_key(change.key); !key) return err(storage_error_display(key.error()));
  if (checks && checks->validate_change) TOVA_CHECK(checks->validate_change(change));
  if (!change.content && !change.file && !change.text && !change.image && !change.annotation && !change.favorite &&
      !change.organization)
    return err(data_format_error("同步事件没有可应用的内容"));

  std::size_t estimate = change.key.size() + 1'024;
  if (change.organization) estimate += json::encode_text(*change.organization).size();
  if (change.file) {
    // Whether a file fits the change's kind is the whole-change check's to say.
    if (!checks || !checks->validate_change) return refused_without_data_checks();
    if (auto valid = validate_transfer_file(*change.file); !valid) return err(data_format_error(valid.error()));
  }
  if (change.text) {
    std::string quoted;
    json::append_quoted(quoted, *change.text);
    estimate += quoted.size();
  }
  if (change.content) {
    if (!checks || !checks->check_content) return refused_without_data_checks();
    TOVA_CHECK(checks->check_content(*change.content));
    std::string content;
    write_sync_content(content, *change.content);
    estimate += content.size();
  }
  std::optional<SyncImageInfo> image;
  if (change.image) {
    if (!checks || !checks->decode_image) return refused_without_data_checks();
    estimate += change.image->data.size();
    TOVA_TRY(image, checks->decode_image(*change.image));
  }
  if (change.annotation && change.annotation->set) {
    if (!checks || !checks->decode_image || !checks->check_annotation_document) return refused_without_data_checks();
    const SyncAnnotation& annotation = *change.annotation->set;
    TOVA_CHECK(checks->check_annotation_document(annotation.document));
    std::string document;
    json::append_compact(document, annotation.document);
    estimate += document.size() + annotation.rendered.data.size();
    TOVA_TRY(const SyncImageInfo rendered, checks->decode_image(annotation.rendered));
    if (!rendered.png || rendered.width != annotation.output_width || rendered.height != annotation.output_height)
      return err(data_format_error("同步标注渲染图的格式或尺寸不匹配"));
    const bool source_in_range =
        annotation.source_width >= 1 && annotation.source_width <= kMaxAnnotationSourceSide &&
        annotation.source_height >= 1 && annotation.source_height <= kMaxAnnotationSourceSide &&
        std::uint64_t{annotation.source_width} * annotation.source_height <= kMaxAnnotationSourcePixels;
    const bool source_matches_image =
        !image || (image->width == annotation.source_width && image->height == annotation.source_height);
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
