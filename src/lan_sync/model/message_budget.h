// The byte budget of one request or response body's JSON while it is written. The record
// descriptions write into a plain string, so the lists of a message (where its size comes from)
// stop taking elements once the budget is passed: at most one element is written past it before
// the message is refused. Used by the request and response writers only.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "lan_sync/model/response.h"

namespace tova::lan_sync::message_budget {

// The JSON size the message being written on this thread may not pass (no limit outside
// write_budgeted_json, so encoding a message for any other purpose writes it whole).
std::size_t current_limit();

// Writes a body's JSON with `write` under the budget for an attachment of `attachment_size`
// bytes: SYNC_MESSAGE_TOO_LARGE when the text would pass kSyncJsonLimit - attachment_size.
Result<std::string> write_budgeted_json(std::size_t attachment_size, const std::function<void(std::string&)>& write);

// A message body: SYNC_FILE_INVALID for an attachment over kSyncAttachmentLimit, before anything
// is written; then the JSON under the budget that the attachment leaves.
Result<SyncMessageText> write_message_text(std::optional<std::span<const std::uint8_t>> attachment,
                                           const std::function<void(std::string&)>& write);

// A list field written element by element within the budget; read and built like any list.
template <typename T, typename C = json::Codec<T>>
struct BudgetedList {
  static Status<> read(const json::Value& v, std::vector<T>& out) {
    if (!v.is_array()) return err(json::invalid_type(v, "a sequence"));
    std::vector<T> list;
    list.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      T value{};
      TOVA_CHECK(C::read(e, value));
      list.push_back(std::move(value));
    }
    out = std::move(list);
    return ok_status();
  }
  static json::Value write(const std::vector<T>& list) {
    json::Array a;
    a.reserve(list.size());
    for (const auto& e : list) a.push_back(C::write(e));
    return json::Value(std::move(a));
  }
  static void append(std::string& out, const std::vector<T>& list) {
    const std::size_t limit = current_limit();
    out.push_back('[');
    for (std::size_t i = 0; i < list.size() && out.size() <= limit; ++i) {
      if (i) out.push_back(',');
      C::append(out, list[i]);
    }
    out.push_back(']');
  }
};

}  // namespace tova::lan_sync::message_budget
