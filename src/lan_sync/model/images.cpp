#include "lan_sync/model/images.h"

#include "core/base64.h"
#include "core/crypto.h"
#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/model/leaf_text.h"
#include "lan_sync/model/organization.h"

namespace tova::lan_sync {

namespace {

// The first key given twice in any object of `v`: the parser keeps one value of such a key, so a
// document holding one would be stored other than it was sent.
const std::string* images_first_repeated_key(const json::Value& v) {
  if (v.is_array()) {
    for (const auto& e : v.as_array())
      if (const auto* key = images_first_repeated_key(e)) return key;
  } else if (v.is_object()) {
    const auto& o = v.as_object();
    if (!o.repeats().empty()) return &o.repeats().front().key;
    for (const auto& [key, member] : o)
      if (const auto* repeated = images_first_repeated_key(member)) return repeated;
  }
  return nullptr;
}

Status<> images_read_document(const json::Value& v, json::Value& out) {
  if (const auto* key = images_first_repeated_key(v)) return err(json::duplicate_field(*key));
  out = v;
  return ok_status();
}

}  // namespace

const json::Record<SyncImage>& describe(json::Tag<SyncImage>) {
  static const auto& r = json::describe_record<SyncImage>("SyncImage", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("sha256", &SyncImage::sha256).required();
    r.field("data", &SyncImage::data).required();
  });
  return r;
}

const json::Record<SyncAnnotation>& describe(json::Tag<SyncAnnotation>) {
  static const auto& r = json::describe_record<SyncAnnotation>("SyncAnnotation", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    // Any value, null included, but present: whether it is a usable document is decided later.
    r.field("document", &SyncAnnotation::document).required().read_with(images_read_document);
    r.field("rendered", &SyncAnnotation::rendered).required();
    r.field("sourceWidth", &SyncAnnotation::source_width).required();
    r.field("sourceHeight", &SyncAnnotation::source_height).required();
    r.field("outputWidth", &SyncAnnotation::output_width).required();
    r.field("outputHeight", &SyncAnnotation::output_height).required();
  });
  return r;
}

SyncImage make_sync_image(std::span<const std::uint8_t> bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return SyncImage{hex_lower(digest.finish()), base64::encode(bytes)};
}

Result<std::vector<std::uint8_t>> decode_sync_image_data(const SyncImage& image) {
  auto bytes = base64::decode(image.data, base64::DecodeOptions{base64::Alphabet::Standard, false});
  if (!bytes) return err(std::string(kSyncInvalidData));
  return bytes;
}

Result<SyncImage> read_sync_image(const json::Value& value) { return json::decode<SyncImage>(value); }
Result<SyncAnnotation> read_sync_annotation(const json::Value& value) { return json::decode<SyncAnnotation>(value); }
Result<AnnotationChange> read_annotation_change(const json::Value& value) {
  return json::decode<AnnotationChange>(value);
}
Result<SyncImage> read_sync_image_text(std::string_view text) { return read_leaf_message_text<SyncImage>(text); }
Result<AnnotationChange> read_annotation_change_text(std::string_view text) {
  return read_leaf_message_text<AnnotationChange>(text);
}

void write_sync_image(std::string& out, const SyncImage& image) { json::encode_into(out, image); }
void write_annotation_change(std::string& out, const AnnotationChange& change) { json::encode_into(out, change); }

}  // namespace tova::lan_sync

namespace tova::json {

Status<> Codec<lan_sync::AnnotationChange, void>::read(const Value& v, lan_sync::AnnotationChange& out) {
  lan_sync::SyncAnnotation annotation;
  TOVA_TRY(const bool sets, lan_sync::read_clear_set(v, [&annotation](const Value& set) {
             return Codec<lan_sync::SyncAnnotation>::read(set, annotation);
           }));
  out.set = sets ? std::optional<lan_sync::SyncAnnotation>(std::move(annotation)) : std::nullopt;
  return ok_status();
}

Value Codec<lan_sync::AnnotationChange, void>::write(const lan_sync::AnnotationChange& change) {
  return lan_sync::write_clear_set(change.set ? std::optional<Value>(encode(*change.set)) : std::nullopt);
}

// The envelope's text written straight from the annotation: a rendered picture runs to megabytes,
// and going through write() would copy it into a value first. The same bytes as write().
void Codec<lan_sync::AnnotationChange, void>::append(std::string& out, const lan_sync::AnnotationChange& change) {
  const auto kind = change.set ? lan_sync::ClearSetKind::Set : lan_sync::ClearSetKind::Clear;
  out += "{\"kind\":";
  lan_sync::describe(Tag<lan_sync::ClearSetKind>{}).append(out, kind);
  if (change.set) {
    out += ",\"value\":";
    encode_into(out, *change.set);
  }
  out.push_back('}');
}

}  // namespace tova::json
