/*
 * Compares a record's snapshot part by part with the previous one and puts what differs into a
 * change; without a previous snapshot, the parts the scope shares are taken as they are. Both
 * record builders follow one path: the scope's gate, the parts of the kind, the organisation
 * parts, a return of nothing if no part was set, and only then the key and kind. Images are read,
 * converted if they are WebP and decoded as a test before they enter a change. An error in one
 * part fails the whole change.
 */
#include "lan_sync/local/builders.h"

#include <set>
#include <utility>

#include "image_codec/containers.h"
#include "image_codec/image_codec.h"
#include "lan_sync/local/annotation_document.h"
#include "lan_sync/local/change_validation.h"
#include "lan_sync/local/image_checks.h"
#include "lan_sync/local/group_keys.h"
#include "lan_sync/local/loaders.h"
#include "lan_sync/local/sync_images.h"

namespace tova::lan_sync {
namespace builders_detail {

constexpr std::size_t kMaxSyncVersions = 128;
constexpr std::size_t kMaxSyncContentJsonBytes = 4'194'304;
constexpr std::size_t kMaxSyncVersionIdBytes = 1'024;

// The switches of one record kind: its gate and its four organisation parts.
struct OrganizationSwitches {
  bool group = false;
  bool pins = false;
  bool tags = false;
  bool note = false;
};

// A closed gate returns all four switches off, so tags switched on for images still send nothing
// while images are off. A paste item needs two gates open: paste itself and the one for its text
// or image kind.
OrganizationSwitches organization_switches(SyncRecordKind kind, const SyncScope& scope) {
  switch (kind) {
    case SyncRecordKind::Ocr:
      if (!scope.images) return {};
      return {scope.groups, scope.pins, scope.tags, scope.notes};
    case SyncRecordKind::PasteText:
    case SyncRecordKind::PasteImage:
      if (!scope.paste || !(kind == SyncRecordKind::PasteText ? scope.paste_text : scope.paste_images)) return {};
      return {scope.paste_groups, scope.paste_pins, scope.paste_tags, scope.paste_notes};
    case SyncRecordKind::PathFile:
      if (!scope.files) return {};
      return {scope.file_groups, scope.file_pins, scope.file_tags, scope.file_notes};
  }
  return {};
}

// Holds the same gates as organization_switches; the two must agree, or a kind could pass here and
// silently lose its group, pins, tags and note.
bool kind_enabled(SyncRecordKind kind, const SyncScope& scope) {
  switch (kind) {
    case SyncRecordKind::Ocr:
      return scope.images;
    case SyncRecordKind::PasteText:
      return scope.paste && scope.paste_text;
    case SyncRecordKind::PasteImage:
      return scope.paste && scope.paste_images;
    case SyncRecordKind::PathFile:
      return scope.files;
  }
  return false;
}

// Changed unless both digests are known and equal or both unknown.
bool digest_changed(const std::optional<std::string>& current, const std::optional<std::string>& previous) {
  return current != previous;
}

// A favourite flag to send: the current one, unless the previous snapshot already had it.
std::optional<bool> favorite_part(bool enabled, bool current, const bool* previous) {
  if (!enabled) return std::nullopt;
  // None means nothing to send, while false is a real value that removes the mark: previous true
  // and current false gives false, true and true gives none.
  if (previous && *previous == current) return std::nullopt;
  return current;
}

// An annotation counts as present only when its facts, the loaded content and the document in it
// are all there, so a snapshot whose content was not read compares as having none. The rendered
// picture is compared by hash, without reading the image.
bool same_annotation(const ImageRecordState& a, const ImageRecordState& b) {
  const bool a_has = a.annotation && a.content && a.content->annotation;
  const bool b_has = b.annotation && b.content && b.content->annotation;
  if (a_has != b_has) return false;
  if (!a_has) return true;
  const AnnotationFacts& fa = *a.annotation;
  const AnnotationFacts& fb = *b.annotation;
  return fa.source_width == fb.source_width && fa.source_height == fb.source_height &&
         fa.output_width == fb.output_width && fa.output_height == fb.output_height &&
         a.content->annotation->document == b.content->annotation->document &&
         a.content->annotation->rendered_sha256 == b.content->annotation->rendered_sha256;
}

StorageError too_large() { return sync_data_error(kSyncImageTooLargeForRecordText); }

// A WebP travels as a PNG snapshot of its pixels that keeps its colour profile and EXIF block
// (and so its orientation).
Result<std::vector<std::uint8_t>, StorageError> webp_as_png(const std::vector<std::uint8_t>& bytes) {
  // Size is tested before the bytes are parsed, and animation before the pixels are decoded, since
  // the snapshot holds a single picture.
  if (bytes.empty() || bytes.size() > kMaxSyncImageBytes) return err(too_large());
  if (!image::read_info(bytes, image::Format::WebP)) return err(sync_data_error("同步图片格式无法识别"));
  auto animated = image::is_animated(bytes, image::Format::WebP);
  if (!animated) return err(sync_data_error("同步图片格式无法识别"));
  if (*animated) return err(sync_data_error("动画 WebP 请在「设备传输」中选择原文件发送"));
  // An empty outer result means the block could not be read and stops the send; an empty inner one
  // means the picture has no such block, and the PNG is made without it. The same holds for EXIF
  // below.
  auto icc = image::webp_icc_profile(bytes);
  if (!icc) return err(sync_data_error("无法读取图片色彩配置"));
  auto exif = image::webp_exif(bytes);
  if (!exif) return err(sync_data_error("无法读取图片方向信息"));
  TOVA_TRY(DecodedSyncImage decoded, decode_image_within_limits(bytes, image::Format::WebP));
  // The spans borrow from icc and exif, which must stay alive until the encoder returns.
  std::optional<std::span<const std::uint8_t>> icc_view;
  if (*icc) icc_view = std::span<const std::uint8_t>(**icc);
  std::optional<std::span<const std::uint8_t>> exif_view;
  if (*exif) exif_view = std::span<const std::uint8_t>(**exif);
  return encode_png_snapshot(decoded.pixels, icc_view, exif_view);
}

StorageError content_too_large() { return sync_data_error("同步识别内容超过大小限制"); }

}  // namespace builders_detail

void serialize_sync_versions(const SyncContent& content, std::string& out) { write_sync_content(out, content); }

Result<Unit, StorageError> encode_sync_versions_json(const SyncContent& content) {
  using namespace builders_detail;
  // Tested first, so that a list of 129 or more versions is refused without being serialised.
  if (content.versions.size() > kMaxSyncVersions) return err(content_too_large());
  std::string encoded;
  serialize_sync_versions(content, encoded);
  if (encoded.size() > kMaxSyncContentJsonBytes) return err(content_too_large());
  // The set holds views into the ids of content, which outlives it. An insert that reports false
  // has met an id already seen, which is how duplicates are caught.
  std::set<std::string_view> ids;
  for (const SyncVersion& version : content.versions) {
    if (version.id.empty() || version.id.size() > kMaxSyncVersionIdBytes || !ids.insert(version.id).second)
      return err(sync_data_error("同步识别版本标识为空或重复"));
  }
  return Unit{};
}

Result<SyncImage, StorageError> build_sync_image(const Storage& storage, const SyncAssetFile& file) {
  using namespace builders_detail;
  TOVA_TRY(std::vector<std::uint8_t> bytes, read_sync_image_file(storage, file));
  // Judged by the bytes, so a WebP stored under another file extension is converted too.
  if (image::guess_format(bytes) == image::Format::WebP) {
    TOVA_TRY(bytes, webp_as_png(bytes));
  }
  // Decoded only as a test: the pixels are dropped and the bytes travel. It runs after the
  // conversion, so a PNG snapshot must pass the same check as a file sent unchanged.
  TOVA_TRY([[maybe_unused]] const DecodedSyncImage decoded, decode_sync_image_bytes(bytes));
  return make_sync_image(bytes);
}

Result<std::optional<SyncOrganization>, StorageError> build_sync_organization(const db::Connection& conn,
                                                                              std::string_view source_label,
                                                                              SyncRecordKind kind,
                                                                              const OrganizationState& current,
                                                                              const OrganizationState* previous,
                                                                              const SyncScope& scope) {
  using namespace builders_detail;
  const OrganizationSwitches on = organization_switches(kind, scope);
  SyncOrganization organization;
  bool group_changed = false;

  if (on.group) {
    if (previous) {
      group_changed = previous->group != current.group;
    } else {
      // On a first send the group part is present even for a record without a group; its set is
      // then left empty, which means clear.
      group_changed = true;
    }
    if (group_changed) {
      GroupChange change;
      if (current.group) {
        const RecordGroupPart& group = *current.group;
        // Asked for only when the group is about to be sent, because the call may write a new key
        // to the database.
        TOVA_TRY(std::string wire_key, group_wire_key(conn, group_key_kind(kind), group.group_id, source_label));
        change.set = SyncGroup{std::move(wire_key), group.name, group.position, group.created_at_ms};
      }
      organization.group = std::move(change);
    }
  }
  if (on.pins) {
    // The three pins travel as one value: when one moves, all three are sent.
    const SyncPins pins{current.pinned_history, current.pinned_favorites, current.pinned_archive};
    if (!previous ||
        SyncPins{previous->pinned_history, previous->pinned_favorites, previous->pinned_archive} != pins)
      organization.pins = pins;
  }
  if (on.tags && (!previous || previous->tags != current.tags)) organization.tags = current.tags;
  if (on.note) {
    // A missing note equals an empty one, so going from none to empty sends nothing, while
    // removing a note sends an empty text.
    const std::string note = current.note.value_or("");
    if (!previous || previous->note.value_or("") != note) organization.note = note;
  }
  if (!group_changed && !organization.pins && !organization.tags && !organization.note) return std::nullopt;
  return std::optional<SyncOrganization>{std::move(organization)};
}

Result<std::optional<SyncChange>, StorageError> build_record_sync_change(const db::Connection& conn,
                                                                         std::string_view source_label,
                                                                         const Storage& storage,
                                                                         const std::string& record_key,
                                                                         const ImageRecordState& snapshot,
                                                                         const ImageRecordState* previous,
                                                                         const SyncScope& scope) {
  using namespace builders_detail;
  if (!scope.images) return std::optional<SyncChange>{};
  // The comparison needs the content; a bare row gets it read here (the previous as cache).
  std::optional<ImageRecordState> completed;
  if (!snapshot.content) {
    TOVA_TRY(completed, load_sync_record_content(conn, storage, snapshot, previous));
  }
  const ImageRecordState& current = completed ? *completed : snapshot;
  const ImageRecordContent& content = *current.content;
  // Null also when the previous snapshot was taken without its content; the recognised content is
  // then sent again, since nothing shows that it is unchanged.
  const ImageRecordContent* previous_content = previous && previous->content ? &*previous->content : nullptr;

  SyncChange change;
  if (scope.ocr && (!previous_content || previous_content->ocr != content.ocr)) change.content = content.ocr;
  change.favorite = favorite_part(scope.favorites, current.favorite, previous ? &previous->favorite : nullptr);

  const std::optional<std::string> previous_sha = previous_content ? previous_content->image_sha256 : std::nullopt;
  // The image depends on the images gate alone. Comparing hashes avoids reading an unchanged file:
  // equal known hashes skip it, while an unknown previous hash and a known current one send it.
  const bool image_changed = !previous || digest_changed(content.image_sha256, previous_sha);
  if (image_changed && current.image_file) {
    TOVA_TRY(change.image, build_sync_image(storage, *current.image_file));
  }

  // A changed image brings its annotation along even when the annotation is the same. If the
  // record has none, the part goes out with nothing set, so a removal is sent too, and a first
  // send always has this part when annotations are shared.
  if (scope.annotations && (!previous || image_changed || !same_annotation(current, *previous))) {
    AnnotationChange annotation;
    if (current.annotation && content.annotation) {
      // Checked before the rendered picture is read, so a refused document costs no image work.
      TOVA_CHECK(validate_sync_annotation_document(content.annotation->document));
      TOVA_TRY(SyncImage rendered, build_sync_image(storage, current.annotation->rendered));
      annotation.set = SyncAnnotation{content.annotation->document,  std::move(rendered),
                                      current.annotation->source_width, current.annotation->source_height,
                                      current.annotation->output_width, current.annotation->output_height};
    }
    change.annotation = std::move(annotation);
  }

  // Only content that travels is measured; content over the limits but unchanged does not stop a
  // change of tags.
  if (change.content) TOVA_CHECK(encode_sync_versions_json(*change.content));
  TOVA_TRY(change.organization, build_sync_organization(conn, source_label, SyncRecordKind::Ocr, current.organization,
                                                        previous ? &previous->organization : nullptr, scope));
  // Key, kind, timestamp and flags are set after this test, because they describe a change and are
  // no reason to send one.
  if (!change.organization && !change.favorite && !change.content && !change.image && !change.annotation)
    return std::optional<SyncChange>{};

  // Unlike a paste item, an image record gives its timestamp only on the first send; a later edit
  // of its content carries none here.
  if (!previous) change.timestamp = content.ocr.timestamp;
  change.created = !previous;
  change.collected = current.organization.clipboard_collected;
  change.key = record_key;
  change.record_kind = SyncRecordKind::Ocr;
  return std::optional<SyncChange>{std::move(change)};
}

Result<std::optional<SyncChange>, StorageError> build_paste_sync_change(const db::Connection& conn,
                                                                        std::string_view source_label,
                                                                        const Storage& storage,
                                                                        const std::string& record_key,
                                                                        const SyncPasteItem& snapshot,
                                                                        const SyncPasteItem* previous,
                                                                        const SyncScope& scope) {
  using namespace builders_detail;
  if (!kind_enabled(snapshot.kind, scope)) return std::optional<SyncChange>{};

  SyncChange change;
  if (snapshot.kind == SyncRecordKind::PasteImage) {
    // The file is read only when its hash moved. Image and text are filled in separate branches,
    // so one item never carries both.
    if (!previous || digest_changed(snapshot.image_sha256, previous->image_sha256)) {
      TOVA_TRY(change.image, build_sync_image(storage, snapshot.file));
    }
  } else if (snapshot.kind == SyncRecordKind::PasteText) {
    if (!previous || snapshot.text != previous->text) change.text = snapshot.text;
  }
  change.favorite = favorite_part(scope.paste_favorites, snapshot.favorite, previous ? &previous->favorite : nullptr);
  change.created = !previous;
  TOVA_TRY(change.organization, build_sync_organization(conn, source_label, snapshot.kind, snapshot.organization,
                                                        previous ? &previous->organization : nullptr, scope));
  if (!change.organization && !change.text && !change.image && !change.favorite) return std::optional<SyncChange>{};

  // A new favourite mark, pin or tag alone leaves the timestamp out; new text or a new image
  // brings the item's modification time.
  if (change.created || change.text || change.image) change.timestamp = snapshot.modified_at_ms;
  change.collected = snapshot.organization.clipboard_collected;
  change.key = record_key;
  change.record_kind = snapshot.kind;
  // Runs last, on the finished change with its key and kind. A refusal is returned as an error,
  // not as an empty result.
  TOVA_CHECK(validate_paste_sync_change(change));
  return std::optional<SyncChange>{std::move(change)};
}

}  // namespace tova::lan_sync
