/*
 * Describes RecordRef's JSON form once, on first use, with kind before id and both members
 * required.
 */
#include "records/content_groups/record_ref.h"

namespace tova {

const json::Record<RecordRef>& describe(json::Tag<RecordRef>) {
  static const auto& r = json::describe_record<RecordRef>("RecordRef", [](auto& r) {
    r.field("kind", &RecordRef::kind).required();
    r.field("id", &RecordRef::id).required();
  });
  return r;
}

}  // namespace tova
