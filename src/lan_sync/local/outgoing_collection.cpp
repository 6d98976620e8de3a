#include "lan_sync/local/outgoing_collection.h"

#include <utility>

namespace tova::lan_sync {

void split_first_image_change(std::vector<SyncChange>& out, SyncChange change, const SelectionRule& rule) {
  if (!change.created || !change.annotation || change.annotation->is_clear()) {
    out.push_back(std::move(change));
    return;
  }
  SyncChange annotation;
  annotation.collected = change.collected;
  annotation.key = change.key;
  annotation.record_kind = change.record_kind;
  annotation.created = false;
  annotation.annotation = std::move(change.annotation);
  if (rule.marked_only) {
    SyncOrganization mark;
    if (change.organization) mark.selection_generation = change.organization->selection_generation;
    mark.selection_rule = selection_rule_hash(rule);
    mark.selected = true;
    annotation.organization = std::move(mark);
  }
  // The annotation's stamp goes with the annotation: the record's cleared one stands for nothing.
  if (change.stamps) {
    annotation.stamps = SyncStamps{};
    annotation.stamps->annotation = std::exchange(change.stamps->annotation, std::nullopt);
  }
  change.annotation = AnnotationChange{};
  out.push_back(std::move(change));
  out.push_back(std::move(annotation));
}

}  // namespace tova::lan_sync
