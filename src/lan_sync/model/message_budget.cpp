#include "lan_sync/model/message_budget.h"

#include <limits>

#include "lan_sync/codes.h"
#include "lan_sync/model/request.h"

namespace tova::lan_sync::message_budget {

namespace {
// Set only while write_budgeted_json runs on this thread.
thread_local std::size_t message_budget_limit = std::numeric_limits<std::size_t>::max();
}  // namespace

std::size_t current_limit() { return message_budget_limit; }

Result<std::string> write_budgeted_json(std::size_t attachment_size, const std::function<void(std::string&)>& write) {
  const std::size_t limit = attachment_size <= kSyncJsonLimit ? kSyncJsonLimit - attachment_size : 0;
  struct Restore {
    std::size_t saved;
    ~Restore() { message_budget_limit = saved; }
  } restore{message_budget_limit};
  message_budget_limit = limit;
  std::string out;
  write(out);
  if (out.size() > limit) return err(std::string(kSyncMessageTooLarge));
  return out;
}

Result<SyncMessageText> write_message_text(std::optional<std::span<const std::uint8_t>> attachment,
                                           const std::function<void(std::string&)>& write) {
  if (attachment && attachment->size() > kSyncAttachmentLimit) return err(std::string(kSyncFileInvalid));
  auto json = write_budgeted_json(attachment ? attachment->size() : 0, write);
  if (!json) return err(std::move(json).error());
  return SyncMessageText{std::move(*json), attachment};
}

}  // namespace tova::lan_sync::message_budget
