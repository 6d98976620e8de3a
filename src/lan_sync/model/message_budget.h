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
// bytes: SYNC_MESSAGE_TOO_LARGE when the text would pass kSyncWriterJsonBudget - attachment_size.
Result<std::string> write_budgeted_json(std::size_t attachment_size, const std::function<void(std::string&)>& write);

// A message body: SYNC_FILE_INVALID for an attachment over kMaxFrameAttachmentSize, before anything
// is written; then the JSON under the budget that the attachment leaves.
Result<SyncMessageText> write_message_text(std::optional<std::span<const std::uint8_t>> attachment,
                                           const std::function<void(std::string&)>& write);

// A list field written element by element within the budget; read and built like any list.
template <typename T>
struct BudgetedList {
  using Whole = json::Codec<std::vector<T>>;
  static Status<> read(const json::Value& v, std::vector<T>& out) { return Whole::read(v, out); }
  static json::Value write(const std::vector<T>& list) { return Whole::write(list); }
  static void append(std::string& out, const std::vector<T>& list) {
    const std::size_t limit = current_limit();
    out.push_back('[');
    for (std::size_t i = 0; i < list.size() && out.size() <= limit; ++i) {
      if (i) out.push_back(',');
      json::Codec<T>::append(out, list[i]);
    }
    out.push_back(']');
  }
};

}  // namespace tova::lan_sync::message_budget
