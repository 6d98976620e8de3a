// The state of one local record as LAN sync reads it at one moment (a record snapshot): what the
// outgoing side compares with the state it sent last, and what the appliers of received changes
// keep as the base of their three-way merge. Only the loaders (local/loaders.h) fill these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "lan_sync/local/path_reference.h"
#include "lan_sync/local/record_organization.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/content.h"

namespace tova::lan_sync {

// A record's organisation in comparable form (group, pins, tags, note, collected flag). The
// loaders always fill `note` ("" when the record has none), so two states compare by value.
using OrganizationState = RecordOrganizationPart;

// One row of asset_files as the loaders read it (the image file facts of a record).
struct SyncAssetFile {
  std::int64_t asset_file_pk = 0;
  std::optional<std::string> managed_path;   // relative to the data folder, "/"-separated
  std::optional<std::string> external_path;  // an absolute local path
  std::optional<std::string> sha256;         // as stored; not necessarily canonical
  std::optional<std::int64_t> byte_size;
  bool is_present = false;
  bool operator==(const SyncAssetFile&) const = default;
};

// Equal in every fact; an absent file equals only an absent file.
bool same_image_file_facts(const SyncAssetFile& a, const SyncAssetFile& b);
bool same_image_file_facts(const std::optional<SyncAssetFile>& a, const std::optional<SyncAssetFile>& b);

// The row half of a record's annotation: present only when its rendered file row exists.
struct AnnotationFacts {
  SyncAssetFile rendered;
  std::int64_t updated_at_ms = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  bool operator==(const AnnotationFacts&) const = default;
};

// The heavy half of an annotation, read by load_sync_record_content.
struct AnnotationContent {
  json::Value document;  // parsed, member order kept
  // The rendered file's stored sha256, else "asset:<asset_file_pk>:<updated_at_ms>".
  std::string rendered_sha256;
  bool operator==(const AnnotationContent&) const = default;
};

// The heavy parts of an image record; each is re-read only when its inputs changed.
struct ImageRecordContent {
  SyncContent ocr;                          // result, its details and the versions
  std::optional<std::string> image_sha256;  // 64 lower-case hex digits; none without an image file
  std::optional<AnnotationContent> annotation;  // present exactly when the row has an annotation
  bool operator==(const ImageRecordContent&) const = default;
};

// One image (OCR) record. load_sync_ocr_record fills everything but `content`;
// load_sync_record_content completes it.
struct ImageRecordState {
  std::int64_t record_pk = 0;
  std::string id;
  std::int64_t row_version = 0;
  bool favorite = false;  // $.favoriteAtMs is an integer above 0
  std::optional<SyncAssetFile> image_file;  // none: the record has no image to send
  std::optional<AnnotationFacts> annotation;
  OrganizationState organization;
  std::optional<ImageRecordContent> content;
  bool operator==(const ImageRecordState&) const = default;
};

// One paste item (always with its asset file row).
struct SyncPasteItem {
  std::int64_t item_pk = 0;
  std::string id;
  SyncRecordKind kind = SyncRecordKind::PasteText;  // PasteText or PasteImage
  std::optional<std::string> text;                  // always present for text items
  std::int64_t modified_at_ms = 0;
  bool favorite = false;
  SyncAssetFile file;
  std::optional<std::string> image_sha256;  // image items: 64 lower-case hex digits
  OrganizationState organization;
  bool operator==(const SyncPasteItem&) const = default;
};

// A path reference's state is SyncPathReference (local/path_reference.h); its loader fills the
// organisation as well.
using PathReferenceState = SyncPathReference;

}  // namespace tova::lan_sync
