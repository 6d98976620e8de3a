// Global shortcuts as passive key grabs on the root window. One thread owns the connection: it
// polls the connection's descriptor and a wake-up pipe, runs the registrations handed to it (the
// caller waits for the answer) and turns the grabbed key events into presses and releases.
#include "platform/linux/x11/x11_global_shortcuts.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11/x11_errors.h"

// Last: Xlib defines Status, None and Bool as macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace tova {

namespace {

// The X key symbol name of a key code name.
std::optional<std::string> keysym_name(const std::string& code) {
  const auto digits_after = [&](std::size_t at) {
    if (code.size() <= at) return false;
    for (std::size_t i = at; i < code.size(); ++i)
      if (!std::isdigit(static_cast<unsigned char>(code[i]))) return false;
    return true;
  };
  if (code.size() == 4 && code.rfind("Key", 0) == 0)
    return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(code[3]))));
  if (code.size() == 6 && code.rfind("Digit", 0) == 0) return code.substr(5);
  if (code.size() == 7 && code.rfind("Numpad", 0) == 0 && digits_after(6)) return "KP_" + code.substr(6);
  if (code.size() >= 2 && code[0] == 'F' && digits_after(1)) return code;
  static const std::map<std::string, std::string> named = {
      {"Backquote", "grave"},
      {"Backslash", "backslash"},
      {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"},
      {"Comma", "comma"},
      {"Equal", "equal"},
      {"Minus", "minus"},
      {"Period", "period"},
      {"Quote", "apostrophe"},
      {"Semicolon", "semicolon"},
      {"Slash", "slash"},
      {"IntlBackslash", "less"},
      {"Backspace", "BackSpace"},
      {"Enter", "Return"},
      {"Space", "space"},
      {"Tab", "Tab"},
      {"Delete", "Delete"},
      {"End", "End"},
      {"Home", "Home"},
      {"Insert", "Insert"},
      {"PageDown", "Next"},
      {"PageUp", "Prior"},
      {"ArrowDown", "Down"},
      {"ArrowLeft", "Left"},
      {"ArrowRight", "Right"},
      {"ArrowUp", "Up"},
      {"Escape", "Escape"},
      {"PrintScreen", "Print"},
      {"ScrollLock", "Scroll_Lock"},
      {"Pause", "Pause"},
      {"ContextMenu", "Menu"},
      {"NumpadAdd", "KP_Add"},
      {"NumpadDecimal", "KP_Decimal"},
      {"NumpadDivide", "KP_Divide"},
      {"NumpadEnter", "KP_Enter"},
      {"NumpadEqual", "KP_Equal"},
      {"NumpadMultiply", "KP_Multiply"},
      {"NumpadSubtract", "KP_Subtract"},
      {"AudioVolumeDown", "XF86AudioLowerVolume"},
      {"AudioVolumeMute", "XF86AudioMute"},
      {"AudioVolumeUp", "XF86AudioRaiseVolume"},
      {"MediaPlayPause", "XF86AudioPlay"},
      {"MediaStop", "XF86AudioStop"},
      {"MediaTrackNext", "XF86AudioNext"},
      {"MediaTrackPrevious", "XF86AudioPrev"},
  };
  if (auto it = named.find(code); it != named.end()) return it->second;
  return std::nullopt;
}

// One registered shortcut and the key grab that stands for it.
struct Grab {
  ParsedShortcut shortcut;
  unsigned keycode = 0;  // 0: the key is not on the keyboard now (after a mapping change)
  unsigned modifiers = 0;
};

class X11GlobalShortcuts final : public GlobalShortcutBackend {
 public:
  X11GlobalShortcuts(Display* dpy, int wake_read, int wake_write)
      : dpy_(dpy), wake_read_(wake_read), wake_write_(wake_write) {
    // Refused grabs are expected: their codes are read after XSync.
    x11::ignore_errors_on(dpy_);
    XSetIOErrorExitHandler(
        dpy_, [](Display*, void* self) { static_cast<X11GlobalShortcuts*>(self)->dead_ = true; }, this);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    detectable_repeat_ = supported;
    read_modifier_masks();
    thread_ = std::thread([this] { run(); });
  }

  ~X11GlobalShortcuts() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    x11::stop_ignoring_errors_on(dpy_);
    XCloseDisplay(dpy_);
    close(wake_read_);
    close(wake_write_);
  }

  Result<Unit> register_shortcut(const ParsedShortcut& shortcut) override {
    return on_thread([&] { return do_register(shortcut); });
  }

  Result<Unit> unregister_shortcut(const ParsedShortcut& shortcut) override {
    return on_thread([&] { return do_unregister(shortcut); });
  }

  bool is_registered(const ParsedShortcut& shortcut) const override {
    std::lock_guard lock(mutex_);
    return registered_ids_.count(shortcut.identity) > 0;
  }

  void set_handler(Handler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

 private:
  // Runs `body` on the connection's thread (in place when already there) and waits for its answer.
  template <typename F>
  auto on_thread(F body) -> decltype(body()) {
    using T = decltype(body());
    if (std::this_thread::get_id() == thread_id_.load()) return body();
    std::promise<T> promise;
    auto answer = promise.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back([&] { promise.set_value(body()); });
    }
    wake();
    return answer.get();
  }

  void wake() {
    const char byte = 1;
    (void)!write(wake_write_, &byte, 1);
  }

  void run() {
    thread_id_ = std::this_thread::get_id();
    while (true) {
      std::deque<std::function<void()>> tasks;
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
        stopping = stopping_;
      }
      for (auto& task : tasks) task();
      if (stopping) return;
      // Events that an earlier XSync already read sit in Xlib's queue, where poll does not see them.
      while (!dead_ && XPending(dpy_) > 0) {
        XEvent event;
        XNextEvent(dpy_, &event);
        handle(event);
      }
      pollfd fds[2] = {{wake_read_, POLLIN, 0}, {dead_ ? -1 : ConnectionNumber(dpy_), POLLIN, 0}};
      (void)poll(fds, 2, -1);
      if (fds[0].revents & POLLIN) {
        char bytes[64];
        while (read(wake_read_, bytes, sizeof bytes) > 0) {
        }
      }
    }
  }

  void handle(XEvent& event) {
    if (event.type == KeyPress) {
      on_press(event.xkey);
    } else if (event.type == KeyRelease) {
      on_release(event.xkey);
    } else if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      if (event.xmapping.request == MappingKeyboard || event.xmapping.request == MappingModifier) regrab_all();
    }
  }

  void on_press(const XKeyEvent& key) {
    // A key held down repeats its press; the shortcut was pressed once.
    if (held_.count(key.keycode)) return;
    const unsigned relevant = key.state & (ShiftMask | ControlMask | alt_mask_ | super_mask_);
    for (const auto& [id, grab] : grabs_) {
      if (grab.keycode == key.keycode && grab.modifiers == relevant) {
        held_[key.keycode] = grab.shortcut;
        deliver(grab.shortcut, true);
        return;
      }
    }
  }

  void on_release(const XKeyEvent& key) {
    if (!detectable_repeat_ && XEventsQueued(dpy_, QueuedAfterReading) > 0) {
      // Without detectable auto-repeat a held key sends release and press at the same time.
      XEvent next;
      XPeekEvent(dpy_, &next);
      if (next.type == KeyPress && next.xkey.keycode == key.keycode && next.xkey.time == key.time) {
        XNextEvent(dpy_, &next);
        return;
      }
    }
    // The release ends the press of the same key, whatever modifiers went up before it.
    auto it = held_.find(key.keycode);
    if (it == held_.end()) return;
    const ParsedShortcut shortcut = it->second;
    held_.erase(it);
    deliver(shortcut, false);
  }

  void deliver(const ParsedShortcut& shortcut, bool pressed) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(shortcut, pressed);
  }

  Result<Unit> do_register(const ParsedShortcut& shortcut) {
    const std::string text = canonical_shortcut_text(shortcut);
    if (dead_) return err("the X display connection was lost");
    if (grabs_.count(shortcut.identity)) return err(fmt::format("shortcut {} is already registered", text));
    TOVA_TRY(Grab grab, resolve(shortcut));
    TOVA_CHECK(grab_key(grab));
    grabs_[shortcut.identity] = grab;
    std::lock_guard lock(mutex_);
    registered_ids_.insert(shortcut.identity);
    return ok_status();
  }

  Result<Unit> do_unregister(const ParsedShortcut& shortcut) {
    auto it = grabs_.find(shortcut.identity);
    if (it == grabs_.end())
      return err(fmt::format("shortcut {} is not registered", canonical_shortcut_text(shortcut)));
    if (!dead_) ungrab_key(it->second);
    grabs_.erase(it);
    std::erase_if(held_, [&](const auto& entry) { return entry.second.identity == shortcut.identity; });
    std::lock_guard lock(mutex_);
    registered_ids_.erase(shortcut.identity);
    return ok_status();
  }

  // The key and modifier masks of this keyboard for a shortcut.
  Result<Grab> resolve(const ParsedShortcut& shortcut) const {
    const auto name = keysym_name(shortcut.key);
    const KeySym symbol = name ? XStringToKeysym(name->c_str()) : NoSymbol;
    if (symbol == NoSymbol) return err(fmt::format("key {} has no X11 key symbol", shortcut.key));
    Grab grab;
    grab.shortcut = shortcut;
    grab.keycode = XKeysymToKeycode(dpy_, symbol);
    if (grab.keycode == 0) return err(fmt::format("key {} is not on this keyboard", shortcut.key));
    if (shortcut.modifiers & kShortcutShift) grab.modifiers |= ShiftMask;
    if (shortcut.modifiers & kShortcutControl) grab.modifiers |= ControlMask;
    if (shortcut.modifiers & kShortcutAlt) {
      if (!alt_mask_) return err("no modifier of this keyboard holds Alt");
      grab.modifiers |= alt_mask_;
    }
    if (shortcut.modifiers & kShortcutSuper) {
      if (!super_mask_) return err("no modifier of this keyboard holds Super");
      grab.modifiers |= super_mask_;
    }
    return grab;
  }

  // The shortcut must fire with CapsLock and NumLock on or off: one grab per combination of both.
  std::vector<unsigned> lock_variants() const {
    std::set<unsigned> variants{0u, static_cast<unsigned>(LockMask), num_lock_mask_,
                                static_cast<unsigned>(LockMask) | num_lock_mask_};
    return {variants.begin(), variants.end()};
  }

  Result<Unit> grab_key(const Grab& grab) {
    const Window root = DefaultRootWindow(dpy_);
    (void)x11::take_error(dpy_);
    for (unsigned variant : lock_variants())
      XGrabKey(dpy_, static_cast<int>(grab.keycode), grab.modifiers | variant, root, False, GrabModeAsync,
               GrabModeAsync);
    XSync(dpy_, False);
    const int code = x11::take_error(dpy_);
    if (code == 0) return ok_status();
    // Give back the variants that were granted: the server releases only this client's grabs.
    ungrab_key(grab);
    const std::string text = canonical_shortcut_text(grab.shortcut);
    if (code == BadAccess) return err(fmt::format("shortcut {} is already registered by another application", text));
    return err(fmt::format("the X server refused the grab of shortcut {} (error code {})", text, code));
  }

  void ungrab_key(const Grab& grab) {
    if (grab.keycode == 0) return;
    const Window root = DefaultRootWindow(dpy_);
    for (unsigned variant : lock_variants())
      XUngrabKey(dpy_, static_cast<int>(grab.keycode), grab.modifiers | variant, root);
    XSync(dpy_, False);
    (void)x11::take_error(dpy_);
  }

  // The modifiers that hold Alt, Super and NumLock on this keyboard.
  void read_modifier_masks() {
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    const auto mask_of = [&](std::initializer_list<KeySym> symbols) -> unsigned {
      if (!map) return 0;
      for (KeySym symbol : symbols) {
        const KeyCode keycode = XKeysymToKeycode(dpy_, symbol);
        if (keycode == 0) continue;
        for (int modifier = 0; modifier < 8; ++modifier)
          for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[modifier * map->max_keypermod + k] == keycode) return 1u << modifier;
      }
      return 0;
    };
    alt_mask_ = mask_of({XStringToKeysym("Alt_L"), XStringToKeysym("Alt_R")});
    super_mask_ = mask_of({XStringToKeysym("Super_L"), XStringToKeysym("Super_R")});
    num_lock_mask_ = mask_of({XStringToKeysym("Num_Lock")});
    if (map) XFreeModifiermap(map);
  }

  // After the keyboard's mapping changed (also when another keyboard becomes the active one), the
  // key and masks of every registration are looked up again; only a grab that changed is released
  // and taken anew, so a press meanwhile is not lost. A key that left the keyboard stays registered
  // without a grab.
  void regrab_all() {
    const unsigned old_num_lock = num_lock_mask_;
    read_modifier_masks();
    const unsigned new_num_lock = num_lock_mask_;
    for (auto& [id, grab] : grabs_) {
      auto resolved = resolve(grab.shortcut);
      if (resolved && resolved->keycode == grab.keycode && resolved->modifiers == grab.modifiers &&
          old_num_lock == new_num_lock)
        continue;
      num_lock_mask_ = old_num_lock;  // the variants that were grabbed
      ungrab_key(grab);
      num_lock_mask_ = new_num_lock;
      held_.erase(grab.keycode);
      if (!resolved) {
        grab.keycode = 0;
        continue;
      }
      grab = *resolved;
      if (!grab_key(grab)) grab.keycode = 0;
    }
  }

  // The connection and everything below belong to the connection's thread after construction.
  Display* dpy_;
  const int wake_read_;
  const int wake_write_;
  std::atomic<bool> dead_{false};
  bool detectable_repeat_ = false;
  unsigned alt_mask_ = 0;
  unsigned super_mask_ = 0;
  unsigned num_lock_mask_ = 0;
  std::map<std::uint32_t, Grab> grabs_;                 // by shortcut id
  std::map<unsigned, ParsedShortcut> held_;             // pressed shortcuts by keycode

  // Shared with other threads.
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::set<std::uint32_t> registered_ids_;
  Handler handler_;
  std::atomic<std::thread::id> thread_id_{};
  std::thread thread_;
};

}  // namespace

std::shared_ptr<GlobalShortcutBackend> make_x11_global_shortcuts() {
  XInitThreads();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return nullptr;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(dpy);
    return nullptr;
  }
  return std::make_shared<X11GlobalShortcuts>(dpy, fds[0], fds[1]);
}

}  // namespace tova
