/*
 * Refuses changes whose parts do not fit together, stopping at the first broken rule and keeping
 * nothing between calls. validate_sync_change takes a whole change: it hands the organisation, the
 * transfer group and the file to their own validators, then tests the rules that span several
 * parts. Notes and tags are compared with their normal form, not corrected, so a sender has to
 * normalise them before building the change.
 */
#include "lan_sync/local/change_validation.h"

#include <unicode/uchar.h>

#include <set>
#include <string>
#include <string_view>

#include "core/text_util.h"
#include "lan_sync/codes.h"
#include "lan_sync/local/image_checks.h"
#include "lan_sync/local/transfer_file.h"
#include "lan_sync/model/receive_rule.h"
#include "lan_sync/model/change.h"
#include "records/history/notes.h"
#include "records/tags_pins/tag_catalogue.h"

namespace tova::lan_sync {
namespace {

// The first marker is searched for anywhere in a key, the second has to follow the key's first
// colon. In "a:b:transfer-1" the first is found and the second is not, so that key fits neither an
// organisation nor a transfer group.
constexpr std::string_view kTransferKeyMarker = ":transfer-";
constexpr std::string_view kTransferKeyRest = "transfer-";

Status<StorageError> invalid() { return err(sync_data_error(kSyncInvalidData)); }

// Decodes one scalar value of valid UTF-8 at `i` and moves past it; U+FFFD for a broken sequence.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // Bytes 0x80 to 0xBF cannot start a sequence, so a stray one gets length 1 and comes out as
  // U+FFFD.
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // The length test keeps the reads below inside the text, and moving on by one byte keeps a
  // caller's loop finite.
  if (length == 1 || i + length > text.size()) {
    ++i;
    return lead < 0x80 ? lead : 0xFFFD;
  }
  // Keeps the payload bits of the lead byte. For E2 80 8B the length is 3 and the mask 0x0F, which
  // leaves 2; the two following bytes then make 0x80 and 0x200B.
  char32_t c = lead & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return c;
}

// White space for names: Unicode White_Space plus the zero-width space and the byte-order mark,
// which look blank on screen as well.
bool is_name_white_space(char32_t c) {
  return c == 0x200B || c == 0xFEFF || u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

// A name that is not blank, at most 80 characters, without control characters.
bool valid_display_name(std::string_view name) {
  // Checked before the loop, so next_scalar meets only whole sequences and each step counts one
  // character.
  if (!is_valid_utf8(name) || has_sync_control_character(name)) return false;
  std::size_t characters = 0;
  bool blank = true;
  for (std::size_t i = 0; i < name.size();) {
    if (!is_name_white_space(next_scalar(name, i))) blank = false;
    ++characters;
  }
  // Characters are counted, not bytes: 80 characters of three bytes take 240 bytes and pass. An
  // empty name never enters the loop and is refused as blank.
  return !blank && characters <= kMaxSyncGroupNameChars;
}

// Takes either letter case, unlike the image digest in sync_image_payload_bytes, which has to be
// lower case.
bool is_hex_digits(std::string_view text, std::size_t count) {
  if (text.size() != count) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool carries_refused_part(const SyncChange& change) {
  // There is no default case: a value outside the listed kinds reaches the final return and is
  // refused. A path record takes a file only in a creating change.
  switch (change.record_kind) {
    case SyncRecordKind::Ocr: return change.text || change.file;
    case SyncRecordKind::PasteText: return change.image || change.content || change.file || change.annotation;
    case SyncRecordKind::PasteImage: return change.text || change.content || change.file || change.annotation;
    case SyncRecordKind::PathFile:
      return change.content || change.text || change.image || change.annotation || (change.file && !change.created);
  }
  return true;
}

Status<StorageError> validate_group(const SyncGroup& group) {
  const auto colon = group.key.find(':');
  // The npos test has to stay, because npos + 1 wraps to 0 and would pass the length comparison.
  // "a:b" passes; ":b" and "a:" do not.
  const bool key_ok = group.key.size() <= kMaxSyncGroupKeyBytes && colon != std::string::npos && colon != 0 &&
                      colon + 1 < group.key.size() && !has_sync_control_character(group.key);
  const bool created_ok = !group.created_at_ms || *group.created_at_ms > 0;
  if (!key_ok || !valid_display_name(group.name) || group.position > kMaxSyncGroupPosition || !created_ok)
    return invalid();
  return Unit{};
}

Status<StorageError> validate_tags(const std::vector<std::string>& tags) {
  std::set<std::string> keys;
  for (const auto& tag : tags) {
    TOVA_TRY(const NormalizedTagName normalized, normalize_tag_name(tag));
    // Duplicates are found by name_key, so two different spellings that share a key are refused
    // too.
    if (normalized.name != tag || !keys.insert(normalized.name_key).second) return invalid();
  }
  return Unit{};
}

}  // namespace

Status<StorageError> validate_sync_change(const SyncChange& change) {
  if (change.organization) {
    const SyncOrganization& organization = *change.organization;
    // A record that left the sender's rule says so and nothing else about its body.
    const bool carries_body =
        change.created || sync_change_has_main_part(change) || change.content || change.annotation;
    // Comparing the optional with false matches only an explicit deselection; an absent selection
    // goes on to the checks below.
    if (organization.selected == false && carries_body) return invalid();
    TOVA_CHECK(validate_sync_organization(organization));
    // A transfer group needs this very marker in its key, so no change can pass with both an
    // organisation and a transfer group.
    if (change.key.find(kTransferKeyMarker) != std::string::npos) return invalid();
  }
  if (change.group) {
    TOVA_CHECK(validate_transfer_group(*change.group));
    const auto colon = change.key.find(':');
    if (!change.created || colon == std::string::npos ||
        !std::string_view(change.key).substr(colon + 1).starts_with(kTransferKeyRest))
      return invalid();
  }
  if (change.file) {
    if (auto valid = validate_transfer_file(*change.file); !valid) return err(sync_data_error(valid.error()));
  }
  if (change.created && (!change.timestamp || !sync_change_has_main_part(change)))
    return err(sync_data_error("首次同步记录必须包含内容和创建时间"));
  if (carries_refused_part(change)) return err(sync_data_error("同步内容与记录类型不匹配"));
  // The kind check above has already refused text on the other kinds. The limit counts bytes, and
  // a text of exactly the limit passes.
  if (change.record_kind == SyncRecordKind::PasteText && change.text && change.text->size() > kMaxSyncPasteTextBytes)
    return err(sync_data_error("同步粘贴文字超过大小限制"));
  return Unit{};
}

Status<StorageError> validate_paste_sync_change(const SyncChange& change) { return validate_sync_change(change); }

Status<StorageError> validate_sync_organization(const SyncOrganization& organization) {
  if (organization.note) {
    TOVA_TRY(const std::string normalized, normalize_record_note(*organization.note));
    if (normalized != *organization.note) return invalid();
  } else if (!organization.group && !organization.pins && !organization.tags && !organization.selected) {
    // Presence counts here, not value: a selection of false or an empty tag list is enough.
    return invalid();
  }
  // Both comparisons are against selected, so the three fields are present together or absent
  // together. An absent generation does not equal 0 and passes the last test.
  if (organization.selected.has_value() != organization.selection_rule.has_value() ||
      organization.selected.has_value() != organization.selection_generation.has_value() ||
      organization.selection_generation == std::uint64_t{0})
    return invalid();
  if (organization.selection_rule && !is_hex_digits(*organization.selection_rule, 64)) return invalid();
  // A group entry without a set value has nothing further to check and passes.
  if (organization.group && organization.group->set) TOVA_CHECK(validate_group(*organization.group->set));
  if (organization.tags) TOVA_CHECK(validate_tags(*organization.tags));
  return Unit{};
}

Status<StorageError> validate_transfer_group(const TransferGroup& group) {
  // Starting from the length makes an empty id fail although the loop never runs; the loop can
  // only turn the result to false.
  bool id_ok = !group.id.empty() && group.id.size() <= kMaxTransferGroupIdChars;
  for (char c : group.id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    id_ok = id_ok && allowed;
  }
  const bool source_ok = !group.source_id.empty() && group.source_id.size() <= kMaxTransferGroupSourceIdBytes;
  // Positions start at 0, so a count of 3 allows 0, 1 and 2. load_transfer_group_snapshot uses the
  // position as an index.
  const bool count_ok = group.count >= 1 && group.count <= kMaxTransferGroupCount && group.position < group.count;
  const bool created_ok = !group.created_at_ms || *group.created_at_ms >= 1;
  if (!id_ok || !source_ok || !valid_display_name(group.name) || !count_ok || !created_ok) return invalid();
  return Unit{};
}

}  // namespace tova::lan_sync
