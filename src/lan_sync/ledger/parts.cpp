/*
 * Reduces each part of a record to a short text, so that two states can be compared part by part
 * for equality. The image, paste and path functions each fill a PartDigests and share
 * add_organization for the note, tags, group and pins. Flags are kept as plain "0" and "1"
 * characters, while the other parts are hashed from text built by PartText. The carried and
 * default digests must be built exactly as the record functions build theirs, or equal values
 * would look different.
 */
#include "lan_sync/ledger/parts.h"

#include <algorithm>
#include <vector>

#include "core/crypto.h"
#include "core/json_record.h"

namespace tova::lan_sync {

namespace {

// A digest of the pieces of one part, each ended by a line feed and preceded by its length so that
// no two different lists of pieces give the same text.
class PartText {
 public:
  PartText& add(std::string_view piece) {
    // The pieces "ab" and "c" give "2:ab" and "1:c" on two lines, while "a" and "bc" give "1:a"
    // and "2:bc", so the two lists do not collide.
    text_ += std::to_string(piece.size());
    text_ += ':';
    text_ += piece;
    text_ += '\n';
    return *this;
  }
  PartText& add(std::int64_t number) { return add(std::to_string(number)); }
  PartText& add_optional(const std::optional<std::string>& piece) {
    // A missing piece is written as "1:-" and a present piece "-" as "+1:-", so the two stay
    // apart.
    if (!piece) return add(std::string_view("-"));
    text_ += '+';
    return add(*piece);
  }
  // 64 bits: a digest only tells a local edit from the value the ledger stamped last.
  std::string digest() const { return sha256_hex_of(text_).substr(0, 16); }

 private:
  std::string text_;
};

std::string flag_digest(bool value) { return value ? "1" : "0"; }

std::string note_digest(const RecordOrganizationPart& organization) {
  // A missing note and an empty one give the same digest, so clearing a note brings the part back
  // to its default.
  return PartText().add(organization.note.value_or("")).digest();
}

std::string tags_digest(const RecordOrganizationPart& organization) {
  // A sorted copy is used so that the order of the tags does not count. A repeated name still
  // does.
  std::vector<std::string> names = organization.tags;
  std::sort(names.begin(), names.end());
  PartText text;
  for (const std::string& name : names) text.add(name);
  return text.digest();
}

std::string group_digest(const RecordOrganizationPart& organization) {
  PartText text;
  // Without a group the text stays empty, which no group can produce. The group's name and
  // position count too, so a rename moves the digest even when the record stays in its group.
  if (organization.group) {
    const RecordGroupPart& group = *organization.group;
    text.add(group.group_id).add(group.name).add(static_cast<std::int64_t>(group.position));
    text.add_optional(group.created_at_ms ? std::optional<std::string>(std::to_string(*group.created_at_ms)) : std::nullopt);
  }
  return text.digest();
}

std::string pins_digest(const RecordOrganizationPart& organization) {
  // The order is fixed as history, favorites, archive: "010" means pinned in favorites only.
  return flag_digest(organization.pinned_history) + flag_digest(organization.pinned_favorites) +
         flag_digest(organization.pinned_archive);
}

void add_organization(PartDigests& digests, const RecordOrganizationPart& organization) {
  digests.collected = organization.clipboard_collected;
  digests[SyncPart::Note] = note_digest(organization);
  digests[SyncPart::Tags] = tags_digest(organization);
  digests[SyncPart::Group] = group_digest(organization);
  digests[SyncPart::Pins] = pins_digest(organization);
}


}  // namespace

std::optional<std::string> carried_part_digest(const SyncChange& change, SyncPart part) {
  switch (part) {
    case SyncPart::Favorite:
      // A carried false gives "0", not none; none means the change says nothing about the flag.
      if (change.favorite) return flag_digest(*change.favorite);
      return std::nullopt;
    case SyncPart::Note:
      if (change.organization && change.organization->note) return PartText().add(*change.organization->note).digest();
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> default_part_digest(SyncPart part) {
  // Built once, on the first call. Content and image are left unset here, which is how they come
  // to have no default.
  static const PartDigests defaults = [] {
    PartDigests d;
    add_organization(d, RecordOrganizationPart{});
    d[SyncPart::Favorite] = flag_digest(false);
    d[SyncPart::Annotation] = PartText().add_optional(std::nullopt).digest();
    return d;
  }();
  return defaults[part];
}

std::string versions_digest(const std::vector<SyncVersion>& versions) {
  std::vector<const SyncVersion*> sorted;
  for (const SyncVersion& version : versions) sorted.push_back(&version);
  // Pointers are sorted rather than the versions, so the caller's list keeps its order and no text
  // is copied.
  std::sort(sorted.begin(), sorted.end(), [](const SyncVersion* a, const SyncVersion* b) { return a->id < b->id; });
  PartText text;
  // The result and timestamp count beside the id, so a version altered under the same id also
  // moves the digest.
  for (const SyncVersion* version : sorted) text.add(version->id).add(version->result).add(version->timestamp);
  return text.digest();
}

PartDigests image_record_digests(const ImageRecordState& state) {
  PartDigests digests;
  SyncContent content;
  std::optional<std::string> image;
  std::optional<std::string> annotation;
  // Without content the digests below would describe an empty record, and every filled content
  // part would look changed. That is why stamp_record leaves such a state out.
  if (state.content) {
    content = state.content->ocr;
    image = state.content->image_sha256;
    if (state.content->annotation)
      annotation = PartText()
                       .add(state.content->annotation->rendered_sha256)
                       .add(json::to_compact(state.content->annotation->document))
                       .digest();
  }
  // The versions are digested first and then removed from the copy, so that a new version moves
  // only this field and not the content digest. Swapping these two steps would lose the version
  // set.
  digests.versions = versions_digest(content.versions);
  content.versions.clear();
  digests[SyncPart::Content] = PartText().add(json::encode_text(content)).digest();
  digests[SyncPart::Image] = PartText().add_optional(image).digest();
  digests[SyncPart::Annotation] = PartText().add_optional(annotation).digest();
  digests[SyncPart::Favorite] = flag_digest(state.favorite);
  add_organization(digests, state.organization);
  return digests;
}

PartDigests paste_item_digests(const SyncPasteItem& item) {
  PartDigests digests;
  // The modification time is part of the content, so a new time alone counts as an edit. The image
  // hash is included here because a paste item leaves the separate image part unset.
  digests[SyncPart::Content] = PartText().add_optional(item.text).add_optional(item.image_sha256).add(item.modified_at_ms).digest();
  digests[SyncPart::Favorite] = flag_digest(item.favorite);
  add_organization(digests, item.organization);
  return digests;
}

PartDigests path_reference_digests(const SyncPathReference& reference) {
  PartDigests digests;
  // The filename is the only content that counts for a path reference.
  digests[SyncPart::Content] = PartText().add(reference.filename).digest();
  digests[SyncPart::Favorite] = flag_digest(reference.favorite);
  // A reference without an organization gets the same digests as one with nothing set.
  add_organization(digests, reference.organization.value_or(RecordOrganizationPart{}));
  return digests;
}

}  // namespace tova::lan_sync
