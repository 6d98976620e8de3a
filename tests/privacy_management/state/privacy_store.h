// A scratch store for the record privacy tests: a fresh database with plain-SQL seeding of the
// three record kinds, tags and text versions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/scratch_record_store.h"

namespace tova::testing {

class PrivacyStore : public ScratchRecordStore {
 public:
  std::int64_t add_paste(const std::string& id, const std::string& text, bool image = false,
                         const std::string& unknown_json = "{}") {
    return add_paste_item(id, text, image, asset_file(), unknown_json);
  }
  void add_version(std::int64_t item_pk, const std::string& id, std::int64_t ordinal, const std::string& text) {
    exec("INSERT INTO paste_text_versions(id, item_pk, ordinal, saved_at_ms, text_content) VALUES (?1, ?2, ?3, 1, ?4)",
         {id, item_pk, ordinal, text});
  }
  std::string unknown_json(std::string_view table, const std::string& id) {
    return query_text("SELECT unknown_json FROM " + std::string(table) + " WHERE id=?1", {id});
  }
  std::string state_text(std::string_view table, const std::string& id) {
    return query_text("SELECT COALESCE(json_extract(unknown_json,'$.privacyManagement'),'') FROM " +
                          std::string(table) + " WHERE id=?1",
                      {id});
  }
};

}  // namespace tova::testing
