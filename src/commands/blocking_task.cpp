#include "commands/blocking_task.h"

#include <memory>
#include <utility>

#include "core/runtime.h"

namespace tova {

CommandResult run_blocking_or_fail(CallContext& ctx, std::function<CommandResult()> work, std::string failure) {
  auto task = [work = std::move(work), failure]() -> CommandResult {
    try {
      return work();
    } catch (...) {
      return err(failure);
    }
  };
  Runtime* runtime = ctx.runtime();
  if (!runtime) return task();
  // The task's last copy answers when the pool drops it unrun; a reply already sent makes that
  // later send a no-op.
  struct AnswerIfDropped {
    AnswerIfDropped(LateReply late, std::string text) : reply(std::move(late)), failure(std::move(text)) {}
    AnswerIfDropped(const AnswerIfDropped&) = delete;
    AnswerIfDropped& operator=(const AnswerIfDropped&) = delete;
    ~AnswerIfDropped() { reply.send(err(failure)); }
    LateReply reply;
    std::string failure;
  };
  auto answer = std::make_shared<AnswerIfDropped>(ctx.take_reply(), std::move(failure));
  runtime->spawn_blocking([answer, task = std::move(task)] { answer->reply.send(task()); });
  return LateReply::pending();
}

}  // namespace tova
