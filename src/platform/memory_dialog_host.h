// The in-memory twin of the native dialogs: keeps every request and answers each at once with the
// next scripted answer of its kind, or as a cancelled dialog when none is left.
#pragma once

#include <deque>
#include <mutex>

#include "platform/dialog_host.h"

namespace tova {

class MemoryDialogHost : public DialogHost {
 public:
  void show_message(MessageDialogRequest request, std::function<void(std::optional<std::size_t>)> done) override;
  void show_open(OpenDialogRequest request, std::function<void(std::vector<std::string>)> done) override;
  void show_save(SaveDialogRequest request, std::function<void(std::optional<std::string>)> done) override;

  // The answers of the next dialogs of each kind, first in first out.
  void answer_message(std::optional<std::size_t> choice);
  void answer_open(std::vector<std::string> picked);
  void answer_save(std::optional<std::string> path);

  std::vector<MessageDialogRequest> messages() const;
  std::vector<OpenDialogRequest> opens() const;
  std::vector<SaveDialogRequest> saves() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<std::size_t>> message_answers_;
  std::deque<std::vector<std::string>> open_answers_;
  std::deque<std::optional<std::string>> save_answers_;
  std::vector<MessageDialogRequest> messages_;
  std::vector<OpenDialogRequest> opens_;
  std::vector<SaveDialogRequest> saves_;
};

}  // namespace tova
