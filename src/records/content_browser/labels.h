// The labels the Markdown mirror writes for one record: its content group name, its user tags'
// names, its source application's name, a one-line title and a hashed key that stands in for the
// id of a private record. The readers run on the caller's connection and never write.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

// The readers answer nullopt when the row does not exist (the record has no content group, the
// tag is gone, no application is known); every other failure, a non-text value among them, is the
// storage error.
Result<std::optional<std::string>, StorageError> record_content_group_name(const db::Connection& conn,
                                                                           std::string_view kind_name,
                                                                           std::string_view record_id);
Result<std::optional<std::string>, StorageError> tag_name_by_id(const db::Connection& conn, std::string_view tag_id);
Result<std::optional<std::string>, StorageError> record_source_app_name(const db::Connection& conn,
                                                                        std::string_view kind_name,
                                                                        std::string_view record_id);

// The content group's name when there is one, else the `name` text of the legacy group object that
// the record's own JSON keeps under its kind's key.
std::optional<std::string> legacy_group_name(const std::optional<std::string>& content_group_name,
                                             const json::Value& unknown_json, RecordKind kind);

// The next id at or after `cursor` that is no system tag (byte prefix "system:", case-sensitive);
// the cursor moves past it. Nothing once the list is used up.
std::optional<std::string_view> next_user_tag(std::span<const std::string> tag_ids, std::size_t& cursor);

// SHA-256 of "<kind name>:<id>" as 64 lower-case hex digits. Unsalted on purpose: it is a stable
// pseudonym for a note's file name and links, not a secret.
std::string hashed_record_key(RecordKind kind, std::string_view record_id);

// A one-line title from the record's export fields: the first line that holds a letter or digit
// once Markdown markers, control and markup characters are cleaned away, at most 60 characters
// and then "…". Path references and non-text paste items are titled by their file name.
std::optional<std::string> record_title_line(RecordKind kind, const std::optional<std::string>& content,
                                             const std::optional<std::string>& paste_kind,
                                             const std::optional<std::string>& filename);

}  // namespace tova
