#include "lan_sync/model/receive_rule.h"

namespace tova::lan_sync {
namespace {

struct OrganizationSwitches {
  bool groups = false;
  bool pins = false;
  bool tags = false;
  bool notes = false;
};

// A kind that the scope does not take at all takes none of its organisation either.
OrganizationSwitches organization_switches(const SyncScope& scope, SyncRecordKind kind) {
  switch (kind) {
    case SyncRecordKind::Ocr:
      if (!scope.images) return {};
      return {scope.groups, scope.pins, scope.tags, scope.notes};
    case SyncRecordKind::PasteText:
      if (!scope.paste || !scope.paste_text) return {};
      return {scope.paste_groups, scope.paste_pins, scope.paste_tags, scope.paste_notes};
    case SyncRecordKind::PasteImage:
      if (!scope.paste || !scope.paste_images) return {};
      return {scope.paste_groups, scope.paste_pins, scope.paste_tags, scope.paste_notes};
    case SyncRecordKind::PathFile:
      if (!scope.files) return {};
      return {scope.file_groups, scope.file_pins, scope.file_tags, scope.file_notes};
  }
  return {};
}

void trim_organization(SyncChange& change, const OrganizationSwitches& on) {
  if (!change.organization) return;
  SyncOrganization& org = *change.organization;
  if (!on.groups) org.group.reset();
  if (!on.pins) org.pins.reset();
  if (!on.tags) org.tags.reset();
  if (!on.notes) org.note.reset();
  // A selection generation or rule fingerprint alone carries nothing to apply.
  if (!org.group && !org.pins && !org.tags && !org.note && !org.selected) change.organization.reset();
}

bool kind_parts_present(const SyncChange& change) {
  switch (change.record_kind) {
    case SyncRecordKind::Ocr:
      return change.image || change.content || change.favorite || change.annotation;
    case SyncRecordKind::PasteText:
    case SyncRecordKind::PasteImage: return change.text || change.image || change.favorite;
    case SyncRecordKind::PathFile: return change.file || change.favorite;
  }
  return false;
}

}  // namespace

bool sync_change_has_main_part(const SyncChange& change) {
  switch (change.record_kind) {
    case SyncRecordKind::Ocr:
    case SyncRecordKind::PasteImage: return change.image.has_value();
    case SyncRecordKind::PasteText: return change.text.has_value();
    case SyncRecordKind::PathFile: return change.file.has_value();
  }
  return false;
}

bool apply_receive_rule_to_change(const SyncScope& scope, SyncChange& change, bool allowed) {
  if (!allowed) {
    change.content.reset();
    change.text.reset();
    change.image.reset();
    change.file.reset();
    change.annotation.reset();
    change.favorite.reset();
    change.organization.reset();
    return false;
  }
  trim_organization(change, organization_switches(scope, change.record_kind));
  switch (change.record_kind) {
    case SyncRecordKind::Ocr:
      if (!scope.images) {
        change.image.reset();
        change.content.reset();
        change.annotation.reset();
        change.favorite.reset();
        return false;
      }
      if (!scope.ocr) change.content.reset();
      if (!scope.favorites) change.favorite.reset();
      if (!scope.annotations) change.annotation.reset();
      break;
    case SyncRecordKind::PathFile:
      if (!scope.files) {
        change.file.reset();
        change.favorite.reset();
        return false;
      }
      if (!scope.file_favorites) change.favorite.reset();
      break;
    case SyncRecordKind::PasteText:
    case SyncRecordKind::PasteImage: {
      change.content.reset();
      change.annotation.reset();
      if (!scope.paste_favorites) change.favorite.reset();
      const bool own = change.record_kind == SyncRecordKind::PasteText ? scope.paste_text : scope.paste_images;
      if (!scope.paste || !own) {
        change.image.reset();
        change.text.reset();
        change.favorite.reset();
        return false;
      }
      break;
    }
  }
  if (change.created && !sync_change_has_main_part(change)) return false;
  return kind_parts_present(change) || change.organization.has_value();
}

}  // namespace tova::lan_sync
