/*
 * Decides whether a change may pass a scope, and how two scopes combine into one no wider than
 * either in its switches. change_matches_scope asks the record kind's switch first, then takes one
 * of two separate paths: a marked-only rule admits only changes marked under that same rule, any
 * other rule only unmarked ones.
 */
#include "lan_sync/hub/scope_rules.h"

#include <utility>

#include "lan_sync/status/scope_check.h"
#include "lan_sync/status/sending_rules.h"

namespace tova::lan_sync {

// Paste kinds need two switches: with paste on and paste_text off, text is refused. A kind outside
// the enumeration is refused too.
bool kind_gate_open(const SyncScope& scope, SyncRecordKind kind) {
  switch (kind) {
    case SyncRecordKind::Ocr: return scope.images;
    case SyncRecordKind::PasteText: return scope.paste && scope.paste_text;
    case SyncRecordKind::PasteImage: return scope.paste && scope.paste_images;
    case SyncRecordKind::PathFile: return scope.files;
  }
  return false;
}

bool collected_switch(const SyncScope& scope, SyncRecordKind kind) {
  switch (kind) {
    case SyncRecordKind::Ocr: return scope.clipboard_collected;
    case SyncRecordKind::PasteText:
    case SyncRecordKind::PasteImage: return scope.paste_clipboard_collected;
    case SyncRecordKind::PathFile: return scope.file_clipboard_collected;
  }
  return false;
}

namespace {

// A marked-only rule with none of these criteria selects nothing at all.
bool rule_can_select(const SelectionRule& rule) {
  // A criterion that is on but names nothing does not count: groups on, all_groups off and
  // group_keys empty leaves only the tags to decide.
  if (rule.favorites || rule.notes || rule.pins) return true;
  if (rule.groups && (rule.all_groups || !rule.group_keys.empty())) return true;
  return rule.tags_enabled && (rule.all_tags || !rule.tag_names.empty());
}

bool has_selection_mark(const SyncChange& change) {
  // Tests that the value is present, not that it is true: `selected` set to false is a mark as
  // well.
  return change.organization && change.organization->selected.has_value();
}

}  // namespace

bool change_matches_scope(const SyncScope& scope, const SyncChange& change) {
  if (!kind_gate_open(scope, change.record_kind)) return false;
  const SelectionRule& rule = scope.selection;
  if (rule.marked_only) {
    if (!is_valid_sync_scope(rule) || !rule_can_select(rule)) return false;
    if (!has_selection_mark(change)) return false;
    const auto& fingerprint = change.organization->selection_rule;
    // The mark must carry the hash of the rule in force, so a change marked under an earlier rule
    // stops matching once the rule is edited.
    return fingerprint && *fingerprint == selection_rule_hash(rule);
  }
  if (has_selection_mark(change)) return false;
  if (!change.collected) return true;
  // Reached only by collected, unmarked changes, which need their kind's own collected switch on
  // top of the gate above.
  return collected_switch(scope, change.record_kind);
}

// Two different rules are not merged but give way to the fallback, and combining that result with
// either rule again does not bring it back unless that rule equals the fallback.
SyncScope combine_sending_rules(const SyncScope& left, SyncScope right) {
  SyncScope out = std::move(right);
  // SelectionRule's equality compares all ten options and both lists in order.
  out.selection = left.selection == out.selection ? left.selection : fallback_selection_rule();
  // Each switch stays on only when both sides have it on. Since `out` began as `right`, a switch
  // missing from this list would keep the right side's value and ignore the left's.
  out.images = left.images && out.images;
  out.ocr = left.ocr && out.ocr;
  out.favorites = left.favorites && out.favorites;
  out.annotations = left.annotations && out.annotations;
  out.paste = left.paste && out.paste;
  out.paste_text = left.paste_text && out.paste_text;
  out.paste_images = left.paste_images && out.paste_images;
  out.paste_favorites = left.paste_favorites && out.paste_favorites;
  out.files = left.files && out.files;
  out.file_favorites = left.file_favorites && out.file_favorites;
  out.groups = left.groups && out.groups;
  out.pins = left.pins && out.pins;
  out.tags = left.tags && out.tags;
  out.notes = left.notes && out.notes;
  out.clipboard_collected = left.clipboard_collected && out.clipboard_collected;
  out.paste_groups = left.paste_groups && out.paste_groups;
  out.paste_pins = left.paste_pins && out.paste_pins;
  out.paste_tags = left.paste_tags && out.paste_tags;
  out.paste_notes = left.paste_notes && out.paste_notes;
  out.paste_clipboard_collected = left.paste_clipboard_collected && out.paste_clipboard_collected;
  out.file_groups = left.file_groups && out.file_groups;
  out.file_pins = left.file_pins && out.file_pins;
  out.file_tags = left.file_tags && out.file_tags;
  out.file_notes = left.file_notes && out.file_notes;
  out.file_clipboard_collected = left.file_clipboard_collected && out.file_clipboard_collected;
  return out;
}

}  // namespace tova::lan_sync
