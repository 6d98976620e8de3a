/*
 * Describes the JSON forms of content groups and their mutations, and runs the reads and the write
 * behind them. Both reads use one read transaction each and expect the caller to hold the storage
 * guard. The mutation takes the guard itself, after setting up the thread's write context, and
 * applies the change in one write transaction. Reads hand back a StorageError, while the mutation
 * turns it into text for the UI.
 */
#include "records/content_browser/groups.h"

#include <utility>

#include "records/history/record_services.h"
#include "records/record_groups/listing.h"
#include "storage/ai_write_context.h"
#include "storage/assets.h"

namespace tova {

// The description is built on the first call and shared by later ones, as a static local is
// initialised once even with several threads calling. Id, name and members are marked required;
// the remaining fields are not.
const json::Record<ContentGroup>& describe(json::Tag<ContentGroup>) {
  static const auto& r = json::describe_record<ContentGroup>("ContentGroupSummary", [](auto& r) {
    r.field("id", &ContentGroup::id).required();
    r.field("name", &ContentGroup::name).required();
    r.field("members", &ContentGroup::members).required();
    r.field("createdAtMs", &ContentGroup::created_at_ms);
    r.field("favoriteCount", &ContentGroup::favorite_count);
    r.field("revision", &ContentGroup::revision);
    r.field("legacyKind", &ContentGroup::legacy_kind);
    r.field("legacyId", &ContentGroup::legacy_id);
  });
  return r;
}

// The action text picks the alternative. The order of the field calls matters as well, because the
// array form is read by position: ["rename","g1","Trips",null] is a rename of g1 to Trips with the
// revision guard off. Moving or inserting a field changes what such an array means.
const json::Union<ContentGroupMutation>& describe(json::Tag<ContentGroupMutation>) {
  using M = ContentGroupMutation;
  static const auto& u = json::describe_union<M>("ContentGroupMutation", "action", &M::action, [](auto& u) {
    // Create is the one alternative without a group id and a revision, since there is no earlier
    // group to compare with.
    u.alternative(json::Tag<M::Create>{}, "create", "Create", [](auto& r) {
      r.field("name", &M::Create::name).required();
      r.field("members", &M::Create::members).required();
    });
    u.alternative(json::Tag<M::Add>{}, "add", "Add", [](auto& r) {
      r.field("groupId", &M::Add::group_id).required();
      r.field("members", &M::Add::members).required();
      r.field("revision", &M::Add::revision);
    });
    u.alternative(json::Tag<M::Rename>{}, "rename", "Rename", [](auto& r) {
      r.field("groupId", &M::Rename::group_id).required();
      r.field("name", &M::Rename::name).required();
      r.field("revision", &M::Rename::revision);
    });
    u.alternative(json::Tag<M::Remove>{}, "remove", "Remove", [](auto& r) {
      r.field("groupId", &M::Remove::group_id).required();
      r.field("member", &M::Remove::member).required();
      r.field("revision", &M::Remove::revision);
    });
    u.alternative(json::Tag<M::Reorder>{}, "reorder", "Reorder", [](auto& r) {
      r.field("groupId", &M::Reorder::group_id).required();
      r.field("members", &M::Reorder::members).required();
      r.field("revision", &M::Reorder::revision);
    });
    u.alternative(json::Tag<M::Dissolve>{}, "dissolve", "Dissolve", [](auto& r) {
      r.field("groupId", &M::Dissolve::group_id).required();
      r.field("revision", &M::Dissolve::revision);
    });
    u.alternative(json::Tag<M::Favorite>{}, "favorite", "Favorite", [](auto& r) {
      r.field("groupId", &M::Favorite::group_id).required();
      r.field("favorite", &M::Favorite::favorite).required();
      r.field("revision", &M::Favorite::revision);
    });
    u.alternative(json::Tag<M::Tags>{}, "tags", "Tags", [](auto& r) {
      r.field("groupId", &M::Tags::group_id).required();
      r.field("addTagIds", &M::Tags::add_tag_ids).required();
      r.field("removeTagIds", &M::Tags::remove_tag_ids).required();
      r.field("revision", &M::Tags::revision);
    });
  });
  return u;
}

const json::Record<ContentGroupMutationResult>& describe(json::Tag<ContentGroupMutationResult>) {
  static const auto& r = json::describe_record<ContentGroupMutationResult>("ContentGroupMutationResult", [](auto& r) {
    r.field("groupId", &ContentGroupMutationResult::group_id).required();
    r.field("groups", &ContentGroupMutationResult::groups).required();
  });
  return r;
}

const json::Record<ContentGroupRecords>& describe(json::Tag<ContentGroupRecords>) {
  static const auto& r = json::describe_record<ContentGroupRecords>("ContentGroupRecords", [](auto& r) {
    r.field("group", &ContentGroupRecords::group).required();
    r.field("records", &ContentGroupRecords::records).required();
  });
  return r;
}

// The list comes from a single read transaction, so all groups in it belong to the same state of
// the database.
Result<std::vector<ContentGroupSummary>, StorageError> fetch_content_groups(Storage& storage) {
  return run_read_transaction(storage, [](db::Connection& conn) { return list_unified_groups(conn); });
}

Result<ContentGroupRecords, StorageError> read_content_group_records(Storage& storage, const std::string& group_id,
                                                                     std::optional<RecordKind> kind) {
  return run_read_transaction(storage, [&](db::Connection& conn) -> Result<ContentGroupRecords, StorageError> {
    // The members and their items are read on the same connection inside one transaction, so a
    // write in between cannot make the two disagree.
    TOVA_TRY(std::optional<ContentGroup> group, load_group_member_records(conn, group_id, kind));
    if (!group) return err(coded_storage_error("image_group_not_found"));
    // Only a group that exists asks for the data folder.
    TOVA_CHECK(require_data_dir(storage));
    // The last argument asks for summary items. A repeated reference gives its item once, so
    // members a, b, a yield two items against three members and the size test below refuses the
    // group.
    TOVA_TRY(std::vector<ContentItem> items, load_content_items(storage, conn, group->members, true));
    // A member without its item (a repeat, or a record gone from its kind) would show a group
    // that the list does not describe.
    if (items.size() != group->members.size()) return err(coded_storage_error("image_group_members_changed"));
    return ContentGroupRecords{std::move(*group), std::move(items)};
  });
}

Result<ContentGroupMutationResult, std::string> run_content_group_mutation(const StorageState& state,
                                                                           const ContentGroupMutation& mutation,
                                                                           std::vector<std::string> approved) {
  // Declared in this order so that the LAN flag goes back first, then the write context.
  AiWriteContext manual;
  manual.source = kWriteSourceManual;
  manual.approved = std::move(approved);
  // The write context and the LAN scope stand before the guard because locals are destroyed in
  // reverse order: the storage guard is released first, and only then are the thread's settings
  // put back.
  const AiWriteContextGuard write_context{std::move(manual)};
  const LanMarkIntentScope lan_marks;
  auto guard = read_storage_state(state);
  if (!guard) return err(std::move(guard).error());
  // The mutation's result is built inside the transaction, so the groups it lists already include
  // this change.
  auto result = run_write_transaction(
      **guard, [&](db::Connection& conn) { return apply_content_group_mutation(conn, mutation); });
  // A failed guard above already carries text, while a transaction error is still a StorageError
  // and needs display().
  if (!result) return err(result.error().display());
  return std::move(result).value();
}

}  // namespace tova
