// The request naming one change to one group of records. The record kind travels beside it: every
// group id and record id in it is read within that kind. Only the form is settled here; whether
// the values make sense (sizes, existing records, members) is the executor's business.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/json_record.h"

namespace tova {

// Read from one JSON object whose "action" names the alternative and whose other keys (camelCase)
// are its fields, or from an array of the action followed by the fields in order. Every field is
// required and null is refused; texts and lists are kept exactly as sent. The alternatives carry
// no default member initializers (see core/json_record.h), so build them with every field given.
struct GroupMutation {
  // A new group named `name` of the records `record_ids`, in that order.
  struct Create {
    std::string name;
    std::vector<std::string> record_ids;
    bool operator==(const Create&) const = default;
  };
  // The records join the group after its present members.
  struct Add {
    std::string group_id;
    std::vector<std::string> record_ids;
    bool operator==(const Add&) const = default;
  };
  struct Rename {
    std::string group_id;
    std::string name;
    bool operator==(const Rename&) const = default;
  };
  // One record leaves the group.
  struct Remove {
    std::string group_id;
    std::string record_id;
    bool operator==(const Remove&) const = default;
  };
  // The members take the order of `record_ids`.
  struct Reorder {
    std::string group_id;
    std::vector<std::string> record_ids;
    bool operator==(const Reorder&) const = default;
  };
  // The group ends; all its members leave it.
  struct Dissolve {
    std::string group_id;
    bool operator==(const Dissolve&) const = default;
  };
  // Every member becomes a favourite (true) or stops being one (false).
  struct Favorite {
    std::string group_id;
    bool favorite;
    bool operator==(const Favorite&) const = default;
  };
  // Every member gains `add_tag_ids` and loses `remove_tag_ids`, provided the group still has
  // exactly the members `expected_record_ids` (order and repetitions aside).
  struct Tags {
    std::string group_id;
    std::vector<std::string> expected_record_ids;
    std::vector<std::string> add_tag_ids;
    std::vector<std::string> remove_tag_ids;
    bool operator==(const Tags&) const = default;
  };

  std::variant<Create, Add, Rename, Remove, Reorder, Dissolve, Favorite, Tags> action;
  bool operator==(const GroupMutation&) const = default;
};
const json::Union<GroupMutation>& describe(json::Tag<GroupMutation>);

}  // namespace tova
