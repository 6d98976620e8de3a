// Native dialogs as the dialog plug-in asks for them: a message with buttons, a file or folder
// pick, a save location. The GTK module implements it; MemoryDialogHost (memory_dialog_host.h)
// answers from a script for tests and for runs without a display.
//
// Every request answers exactly once through its `done`, on any thread, possibly after the call
// has returned (a native dialog stays open while the loop runs).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tova {

enum class MessageDialogKind { Info, Warning, Error };

struct MessageDialogRequest {
  std::string parent_label;  // the calling window
  std::string title;         // empty: none
  std::string message;
  MessageDialogKind kind = MessageDialogKind::Info;
  // The button labels in the order shown; never empty. Closing the dialog without a choice counts
  // as the last one (Cancel, No, or the only Ok).
  std::vector<std::string> buttons;
};

struct DialogFileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "png"
};

struct OpenDialogRequest {
  std::string parent_label;
  std::string title;
  std::vector<DialogFileFilter> filters;
  bool multiple = false;   // several picks
  bool directory = false;  // folders instead of files
  std::optional<std::string> default_path;
  bool can_create_directories = false;
};

struct SaveDialogRequest {
  std::string parent_label;
  std::string title;
  std::vector<DialogFileFilter> filters;
  std::optional<std::string> default_path;
  bool can_create_directories = true;
};

class DialogHost {
 public:
  virtual ~DialogHost() = default;
  // The index of the chosen button, or none when the dialog was closed without a choice.
  virtual void show_message(MessageDialogRequest request, std::function<void(std::optional<std::size_t>)> done) = 0;
  // The absolute paths picked, in order; empty when cancelled.
  virtual void show_open(OpenDialogRequest request, std::function<void(std::vector<std::string>)> done) = 0;
  // The absolute path chosen, or none when cancelled.
  virtual void show_save(SaveDialogRequest request, std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace tova
