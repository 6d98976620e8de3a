#include "records/record_groups/mutation.h"

namespace tova {

const json::Union<GroupMutation>& describe(json::Tag<GroupMutation>) {
  using M = GroupMutation;
  static const auto& u = json::describe_union<M>("GroupMutation", "action", &M::action, [](auto& u) {
    u.alternative(json::Tag<M::Create>{}, "create", "Create", [](auto& r) {
      r.field("name", &M::Create::name).required();
      r.field("recordIds", &M::Create::record_ids).required();
    });
    u.alternative(json::Tag<M::Add>{}, "add", "Add", [](auto& r) {
      r.field("groupId", &M::Add::group_id).required();
      r.field("recordIds", &M::Add::record_ids).required();
    });
    u.alternative(json::Tag<M::Rename>{}, "rename", "Rename", [](auto& r) {
      r.field("groupId", &M::Rename::group_id).required();
      r.field("name", &M::Rename::name).required();
    });
    u.alternative(json::Tag<M::Remove>{}, "remove", "Remove", [](auto& r) {
      r.field("groupId", &M::Remove::group_id).required();
      r.field("recordId", &M::Remove::record_id).required();
    });
    u.alternative(json::Tag<M::Reorder>{}, "reorder", "Reorder", [](auto& r) {
      r.field("groupId", &M::Reorder::group_id).required();
      r.field("recordIds", &M::Reorder::record_ids).required();
    });
    u.alternative(json::Tag<M::Dissolve>{}, "dissolve", "Dissolve", [](auto& r) {
      r.field("groupId", &M::Dissolve::group_id).required();
    });
    u.alternative(json::Tag<M::Favorite>{}, "favorite", "Favorite", [](auto& r) {
      r.field("groupId", &M::Favorite::group_id).required();
      r.field("favorite", &M::Favorite::favorite).required();
    });
    u.alternative(json::Tag<M::Tags>{}, "tags", "Tags", [](auto& r) {
      r.field("groupId", &M::Tags::group_id).required();
      r.field("expectedRecordIds", &M::Tags::expected_record_ids).required();
      r.field("addTagIds", &M::Tags::add_tag_ids).required();
      r.field("removeTagIds", &M::Tags::remove_tag_ids).required();
    });
  });
  return u;
}

}  // namespace tova
