/*
 * Stands in for a user at message, open and save dialogs by pairing each request with a queued
 * answer. A show call records the request and takes its answer under one lock, then calls done on
 * the caller's own thread before returning. Answers must therefore be queued before the dialog is
 * shown.
 */
#include "platform/memory_dialog_host.h"

namespace tova {

namespace {

// Needs mutex_ held by the caller. T{} is the cancelled answer: nullopt for messages and saves, an
// empty list for opens. A queued nullopt reads the same but uses up its place in the queue.
template <typename T>
T next_or_cancelled(std::deque<T>& answers) {
  if (answers.empty()) return T{};
  T out = std::move(answers.front());
  answers.pop_front();
  return out;
}

}  // namespace

void MemoryDialogHost::show_message(MessageDialogRequest request,
                                    std::function<void(std::optional<std::size_t>)> done) {
  std::optional<std::size_t> answer;
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(request));
    answer = next_or_cancelled(message_answers_);
  }
  // Called after the lock is released, so the callback may show another dialog or queue an answer
  // without deadlocking. The other two kinds follow the same order.
  done(answer);
}

void MemoryDialogHost::show_open(OpenDialogRequest request, std::function<void(std::vector<std::string>)> done) {
  std::vector<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    opens_.push_back(std::move(request));
    answer = next_or_cancelled(open_answers_);
  }
  done(std::move(answer));
}

void MemoryDialogHost::show_save(SaveDialogRequest request, std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    saves_.push_back(std::move(request));
    answer = next_or_cancelled(save_answers_);
  }
  done(std::move(answer));
}

void MemoryDialogHost::answer_message(std::optional<std::size_t> choice) {
  std::lock_guard lock(mutex_);
  message_answers_.push_back(choice);
}

void MemoryDialogHost::answer_open(std::vector<std::string> picked) {
  std::lock_guard lock(mutex_);
  open_answers_.push_back(std::move(picked));
}

void MemoryDialogHost::answer_save(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(path));
}

std::vector<MessageDialogRequest> MemoryDialogHost::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<OpenDialogRequest> MemoryDialogHost::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::vector<SaveDialogRequest> MemoryDialogHost::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

}  // namespace tova
