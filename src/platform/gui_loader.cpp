/*
 * Drives the program's windows, tray, dialogs and page traffic through a GTK module that is loaded
 * at run time. load_gui_host opens the module, hands it the callbacks built by services() and
 * keeps the gui::Host it returns, through which the window and tray methods work. Those methods
 * may be called from other threads: on_gtk carries the work to the thread that owns the windows
 * and waits for its answer, while run_on_main only posts it. In the other direction the module
 * calls the callbacks, which copy the program's handler out under hooks_mutex_ and call it
 * unlocked, or pass the report to page_loads_ or calls_. Once the host has stopped, a waiting call
 * gets its fallback answer instead of hanging.
 */
#include "platform/gui_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <filesystem>

#include <fmt/format.h>

#include "app_config/app_context.h"
#include "app_config/labels.h"
#include "app_config/web_assets.h"
#include "app_config/window_definition.h"
#include "commands/command_table.h"
#include "commands/shell_utils.h"
#include "core/allocator.h"
#include "core/user_folders.h"
#include "core/events.h"
#include "core/json_record.h"
#include "platform/display_capture.h"
#include "platform/host_window_hides.h"
#include "platform/page_scripts.h"

namespace tova {

namespace {

// Rounds to the nearest whole number, halves away from zero: 10.5 gives 11 and -10.5 gives -11. An
// absent value stays absent, so "not set" is never confused with 0.
std::optional<int> whole(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return static_cast<int>(std::lround(*v));
}

// Translates the program's window request into the plain structure the module understands. Without
// a definition the defaults of WindowDefinition apply, apart from the title.
gui::WindowSpec window_spec(const WindowOpenRequest& request, std::string uri) {
  static const WindowDefinition kPlain;  // an ordinary, decorated, visible 800 x 600 window
  const WindowDefinition& d = request.definition ? *request.definition : kPlain;
  gui::WindowSpec s;
  s.label = request.label;
  s.uri = std::move(uri);
  s.document_start_scripts = document_start_scripts(request.label, request.init_script);
  // A window without a definition bears the product's name, not the default title of
  // WindowDefinition.
  s.title = request.definition ? d.title : std::string(kProductName);
  s.width = static_cast<int>(std::lround(d.width));
  s.height = static_cast<int>(std::lround(d.height));
  s.min_width = whole(d.min_width);
  s.min_height = whole(d.min_height);
  s.max_width = whole(d.max_width);
  s.max_height = whole(d.max_height);
  s.x = whole(d.x);
  s.y = whole(d.y);
  s.center = d.center;
  s.visible = d.visible;
  s.decorations = d.decorations;
  s.transparent = d.transparent;
  // Needs all three: a transparent window, a background colour that was given, and an alpha of 0
  // in it. A transparent window without a background colour is not marked.
  s.see_through = d.transparent && d.background_color && d.background_color->alpha == 0;
  s.resizable = d.resizable;
  s.maximized = d.maximized;
  s.fullscreen = d.fullscreen;
  s.always_on_top = d.always_on_top;
  s.skip_taskbar = d.skip_taskbar;
  s.focus = d.focus;
  s.focusable = d.focusable;
  s.sticky = d.visible_on_all_workspaces;
  s.user_agent = d.user_agent;
  // WebKitGTK takes no engine command line; of the browser arguments only the autoplay policy has a
  // counterpart, a web-view setting. Throttling and autofill have none.
  s.autoplay = d.additional_browser_args &&
               d.additional_browser_args->find("--autoplay-policy=no-user-gesture-required") != std::string::npos;
  return s;
}

// What a page hears of files dragged over it, sent as kFileDragEvent. Only "dropped" carries more
// than its phase, and then either paths or error is set, never both.
struct FileDragNotice {
  std::string phase;  // "over", "left", "dropped"
  std::optional<std::vector<std::string>> paths;
  std::optional<std::string> error;
};

const json::Record<FileDragNotice>& describe(json::Tag<FileDragNotice>) {
  static const auto& r = json::describe_record<FileDragNotice>("FileDragNotice", [](auto& r) {
    r.field("phase", &FileDragNotice::phase).required();
    r.field("paths", &FileDragNotice::paths).omit_empty();
    r.field("error", &FileDragNotice::error).omit_empty();
  });
  return r;
}

// What a page is told of a drop that carried these URIs; none when it names no file at all (links
// from a browser). One URI that is no local file refuses the whole drop, as a drop read by the
// command does.
std::optional<FileDragNotice> dropped_notice(const std::vector<std::string>& uris) {
  FileDragNotice notice{"dropped", std::vector<std::string>{}, std::nullopt};
  bool names_a_file = false;
  for (const auto& uri : uris) {
    if (uri.size() >= 5 && std::equal(uri.begin(), uri.begin() + 5, "file:", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      names_a_file = true;
    // The loop goes on after a refused URI, because a later one may still be the first that names
    // a file, and that decides whether the page is told at all.
    auto path = local_path_from_file_uri(uri);
    if (path) notice.paths->push_back(std::move(*path));
    else notice.error = std::string(kPathDropUnavailable);
  }
  if (!names_a_file) return std::nullopt;
  if (notice.error) notice.paths.reset();
  return notice;
}

}  // namespace

// The drop source over the module's host, cut loose when the host goes: a read still holding it
// then answers as a stopping shell.
class GuiDropSource final : public DropSource {
 public:
  explicit GuiDropSource(gui::Host* host) : host_(host) {}
  void read_last_drop(std::function<void(LastDrop)> done) override {
    // Held until the host has taken the request, so detach() cannot return while a read is still
    // entering the host. For a host already gone, `done` runs on this thread with the lock held
    // and must not read through this source again.
    std::lock_guard lock(mutex_);
    if (!host_) return done(LastDrop{true, std::nullopt});
    host_->read_last_drop([done = std::move(done)](gui::DropList list) {
      LastDrop drop;
      drop.shut_down = list.stopped;
      // "No list" stays none, while a list without entries becomes an empty vector; the two mean
      // different things to the reader.
      if (!list.stopped && list.has_list) drop.uris = std::move(list.uris);
      done(std::move(drop));
    });
  }
  // After this returns no read can reach the host any more, so the host may be destroyed.
  void detach() {
    std::lock_guard lock(mutex_);
    host_ = nullptr;
  }

 private:
  std::mutex mutex_;
  // Not owned; null once detached. Guarded by mutex_.
  gui::Host* host_;
};

// The body runs before the members are destroyed, so host_ is still alive while the source is cut
// loose. The source itself may live on in the hands of whoever installed it.
GuiWindowHost::~GuiWindowHost() {
  if (drops_) drops_->detach();
}

// Made on the first call and shared afterwards. It takes the bare host pointer, so host_ must be
// set by then, which load_gui_host sees to before it gives the object away.
std::shared_ptr<DropSource> GuiWindowHost::drop_source() {
  std::lock_guard lock(hooks_mutex_);
  if (!drops_) drops_ = std::make_shared<GuiDropSource>(host_.get());
  return drops_;
}

void GuiWindowHost::set_files_dropped_handler(
    std::function<void(const std::string&, const std::vector<std::string>&)> handler) {
  std::lock_guard lock(hooks_mutex_);
  files_dropped_ = std::move(handler);
}

template <typename R>
R GuiWindowHost::on_gtk(std::function<R()> work, R if_stopped) const {
  // On the windows' own thread the work runs at once; waiting there would block the very thread
  // that has to run it.
  if (host_->on_main_thread()) return work();
  // Shared between this call and the task, so the slot stays valid whichever of them lets go last.
  auto value = std::make_shared<std::optional<R>>();
  // The host's thread owns the windows; a host that has stopped drops the task unrun.
  const MainTaskEnd end =
      run_on_main_and_wait(const_cast<GuiWindowHost&>(*this), [value, work = std::move(work)] { *value = work(); });
  // The caller chooses what a stopped host reads as: an empty list for labels(), an error for the
  // methods that return a status or a result.
  if (end != MainTaskEnd::Ran || !*value) return if_stopped;
  return std::move(**value);
}

namespace {
// The error of calls that find the host stopped, also given to a script call whose task was
// dropped.
const char* const kStopped = "the desktop shell has stopped";

// What a page gets before the program has installed its handlers.
gui::HttpReply unavailable_reply(std::string_view text) {
  // Status 503 marks a passing state: the same request can succeed once the handler is installed.
  gui::HttpReply r;
  r.status = 503;
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body.assign(text.begin(), text.end());
  return r;
}
}  // namespace

// The label and the address are checked on the calling thread, so a bad request fails without
// waiting for the windows' thread.
Status<> GuiWindowHost::open_window(const WindowOpenRequest& request) {
  if (!is_valid_window_label(request.label)) return err(invalid_window_label_text(request.label));
  auto uri = app_page_address(request.url);
  if (!uri) return err(std::move(uri).error());
  gui::WindowSpec spec = window_spec(request, std::move(uri).value());
  return on_gtk<Status<>>(
      [this, spec = std::move(spec)]() -> Status<> {
        // Looked up in the same task that opens the window. Checked earlier, on the calling
        // thread, another open with the same label could slip in between.
        auto open = host_->labels();
        if (std::find(open.begin(), open.end(), spec.label) != open.end())
          return err(window_label_in_use_text(spec.label));
        // The host answers with a text when it failed and with nothing when the window is open, so
        // an engaged value is the error.
        if (auto failure = host_->open_window(spec)) return err(std::move(*failure));
        return ok_status();
      },
      err(std::string(kStopped)));
}

// A snapshot: the window may be gone by the time the caller acts on the answer. After the host has
// stopped this is false, since labels() is then empty.
bool GuiWindowHost::has_window(std::string_view label) const {
  auto all = labels();
  return std::find(all.begin(), all.end(), label) != all.end();
}

std::vector<std::string> GuiWindowHost::labels() const {
  return on_gtk<std::vector<std::string>>([this] { return host_->labels(); }, {});
}

// The shared path of the methods that only name a window. `action` is a member function of
// gui::Host that takes the label and returns false when no such window exists, which becomes the
// not-found error.
Status<> GuiWindowHost::act(std::string_view label, bool (gui::Host::*action)(const std::string&)) {
  return on_gtk<Status<>>(
      [this, label = std::string(label), action]() -> Status<> {
        if (!((*host_).*action)(label)) return err(window_not_found_text(label));
        return ok_status();
      },
      err(std::string(kStopped)));
}

Status<> GuiWindowHost::close(std::string_view label) { return act(label, &gui::Host::close); }
Status<> GuiWindowHost::hide(std::string_view label) {
  return on_gtk<Status<>>(
      [this, label = std::string(label)]() -> Status<> {
        // A window on screen may be one a screen grab has just unmapped: the hide is noted so the
        // grab leaves it hidden. A window not shown has no X window to ask for (and needs none).
        auto state = host_->state(label);
        if (!state) return err(window_not_found_text(label));
        // Stays none for a window that is not visible or has no X window; the hide then goes
        // straight to the host.
        std::optional<unsigned long> number;
        if (state->visible) number = host_->window_number(label);
        // The lambda writes to this local by reference, so it has to run before
        // host_window_hides().hide returns.
        bool found = true;
        auto hide_window = [&] { found = host_->hide(label); };
        // X window ids fit in 32 bits. A larger number must not be cut down, since the note would
        // then belong to another window: 0x100000001 would become 1.
        if (number && *number <= 0xFFFFFFFFul)
          host_window_hides().hide(static_cast<std::uint32_t>(*number), hide_window);
        else
          hide_window();
        if (!found) return err(window_not_found_text(label));
        return ok_status();
      },
      err(std::string(kStopped)));
}
Status<> GuiWindowHost::show(std::string_view label) { return act(label, &gui::Host::show); }
Status<> GuiWindowHost::minimize(std::string_view label) { return act(label, &gui::Host::minimize); }
Status<> GuiWindowHost::toggle_maximize(std::string_view label) { return act(label, &gui::Host::toggle_maximize); }
Status<> GuiWindowHost::unminimize(std::string_view label) { return act(label, &gui::Host::unminimize); }
Status<> GuiWindowHost::focus(std::string_view label) { return act(label, &gui::Host::focus); }
Status<> GuiWindowHost::show_behind(std::string_view label) { return act(label, &gui::Host::show_behind); }
Status<> GuiWindowHost::center(std::string_view label) { return act(label, &gui::Host::center); }

// Has its own task because the host's method takes a second argument, which act() cannot pass.
Status<> GuiWindowHost::set_keep_above(std::string_view label, bool above) {
  return on_gtk<Status<>>(
      [this, label = std::string(label), above]() -> Status<> {
        if (!host_->set_keep_above(label, above)) return err(window_not_found_text(label));
        return ok_status();
      },
      err(std::string(kStopped)));
}

// `flag` points to one bool field of gui::WindowState, so the four questions below share one
// lookup. An unknown window is an error rather than false.
Result<bool> GuiWindowHost::query(std::string_view label, bool gui::WindowState::*flag) const {
  return on_gtk<Result<bool>>(
      [this, label = std::string(label), flag]() -> Result<bool> {
        auto state = host_->state(label);
        if (!state) return err(window_not_found_text(label));
        return (*state).*flag;
      },
      err(std::string(kStopped)));
}

Result<bool> GuiWindowHost::is_visible(std::string_view label) const { return query(label, &gui::WindowState::visible); }
Result<bool> GuiWindowHost::is_minimized(std::string_view label) const {
  return query(label, &gui::WindowState::minimized);
}
Result<bool> GuiWindowHost::is_focused(std::string_view label) const { return query(label, &gui::WindowState::focused); }
Result<bool> GuiWindowHost::is_maximized(std::string_view label) const {
  return query(label, &gui::WindowState::maximized);
}

// Here the host returns a text of its own on failure, which is passed on as it is; a missing
// window is not told apart by this method.
Status<> GuiWindowHost::start_dragging(std::string_view label) {
  return on_gtk<Status<>>(
      [this, label = std::string(label)]() -> Status<> {
        if (auto failure = host_->start_dragging(label)) return err(std::move(*failure));
        return ok_status();
      },
      err(std::string(kStopped)));
}

// Nothing reports back: the caller learns neither the script's result nor that a stopped host
// dropped it. Use call_async_function where an answer matters.
void GuiWindowHost::evaluate_script(std::string_view label, std::string script) {
  if (host_->on_main_thread()) return host_->evaluate_script(std::string(label), script);
  // The label and script are owned by the task, since this call returns before it runs and the
  // caller's view may be gone by then.
  host_->post([this, label = std::string(label), script = std::move(script)] { host_->evaluate_script(label, script); });
}

void GuiWindowHost::call_async_function(std::string_view label, std::string body,
                                        std::function<void(Result<json::Value>)> done) {
  // `text` has two meanings: the error when `ok` is false, the value as JSON when it is true. Text
  // that does not parse also ends as an error, so `done` gets either a parsed value or a reason.
  auto finish = [done](bool ok, std::string text) {
    if (!ok) return done(err(std::move(text)));
    auto value = json::parse(text);
    if (!value) return done(err(fmt::format("the script's value is no JSON: {}", value.error().to_string())));
    done(std::move(value).value());
  };
  auto start = [this, label = std::string(label), body = std::move(body), finish]() {
    host_->call_async_function(label, body, finish);
  };
  if (host_->on_main_thread()) return start();
  // A dropped task still answers.
  struct Answer {
    // Tied to the posted task: when the last copy goes away without the task having run, its
    // destructor gives the answer the script never could.
    explicit Answer(std::function<void(Result<json::Value>)> d) : done(std::move(d)) {}
    std::function<void(Result<json::Value>)> done;
    bool started = false;
    // May run on whichever thread releases the task last, so `done` cannot count on the windows'
    // thread.
    ~Answer() {
      if (!started) done(err(std::string(kStopped)));
    }
  };
  // Shared because a std::function may be copied; with a plain member each copy would answer for
  // itself.
  auto answer = std::make_shared<Answer>(done);
  host_->post([start, answer] {
    // Set before start(), so that from here on only `finish` answers and `done` is not called a
    // second time by the destructor.
    answer->started = true;
    start();
  });
}

// On the windows' thread the task has finished when this returns; from any other thread it is only
// queued. An inline call can therefore overtake tasks posted earlier.
void GuiWindowHost::run_on_main(std::function<void()> task) {
  if (host_->on_main_thread()) return task();
  host_->post(std::move(task));
}

bool GuiWindowHost::on_main_thread() const { return host_->on_main_thread(); }

std::optional<std::string> GuiWindowHost::engine_version() const { return host_->engine_version(); }

Status<> GuiWindowHost::create_tray(const TraySpec& spec, std::function<void(const std::string& id)> on_item) {
  // The extension is compared exactly, so "tray.PNG" is refused too.
  if (spec.icon_file.extension() != ".png") return err(fmt::format("the tray icon is no PNG file: {}", spec.icon_file.string()));
  gui::TrayDescription d;
  d.id = spec.id;
  d.title = spec.title;
  // The tray takes its icon as a folder and a name without extension: "/opt/x/tray.png" is split
  // into "/opt/x" and "tray".
  d.icon_folder = spec.icon_file.parent_path().string();
  d.icon_name = spec.icon_file.stem().string();
  d.secondary_item = spec.secondary_item;
  for (const auto& e : spec.entries) {
    gui::TrayItem item;
    // Whatever is neither a separator nor a check item is passed as an ordinary item.
    item.kind = e.kind == TrayEntryKind::Separator   ? gui::TrayItem::Kind::Separator
                : e.kind == TrayEntryKind::CheckItem ? gui::TrayItem::Kind::Check
                                                     : gui::TrayItem::Kind::Item;
    item.id = e.id;
    item.label = e.label;
    item.checked = e.checked;
    item.enabled = e.enabled;
    d.items.push_back(std::move(item));
  }
  return on_gtk<Status<>>(
      [this, d = std::move(d), on_item = std::move(on_item)]() -> Status<> {
        if (auto failure = host_->create_tray(d, on_item)) return err(std::move(*failure));
        // Set only after the host has made the tray, and on the windows' thread, where the item
        // methods test it. A failed attempt leaves it as it was.
        has_tray_ = true;
        return ok_status();
      },
      err(std::string(kStopped)));
}

// Reads the atomic flag directly, so it does not wait for the windows' thread and still answers
// after the host has stopped.
bool GuiWindowHost::has_tray() const { return has_tray_.load(); }

Status<> GuiWindowHost::set_item_label(std::string_view id, std::string_view label) {
  return on_gtk<Status<>>(
      [this, id = std::string(id), label = std::string(label)]() -> Status<> {
        // Tested before the item, so the caller can tell a tray that was never made from an id the
        // tray does not know. The other item methods keep the same order.
        if (!has_tray_) return err(tray_not_created_text());
        if (!host_->set_tray_item_label(id, label)) return err(tray_item_not_found_text(id));
        return ok_status();
      },
      err(std::string(kStopped)));
}

Status<> GuiWindowHost::set_item_checked(std::string_view id, bool checked) {
  return on_gtk<Status<>>(
      [this, id = std::string(id), checked]() -> Status<> {
        if (!has_tray_) return err(tray_not_created_text());
        if (!host_->set_tray_item_checked(id, checked)) return err(tray_item_not_found_text(id));
        return ok_status();
      },
      err(std::string(kStopped)));
}

Result<bool> GuiWindowHost::item_checked(std::string_view id) const {
  return on_gtk<Result<bool>>(
      [this, id = std::string(id)]() -> Result<bool> {
        if (!has_tray_) return err(tray_not_created_text());
        auto mark = host_->tray_item_checked(id);
        // An empty mark means an unknown id; an unchecked item gives an engaged false, so the test
        // must be on the optional and not on its value.
        if (!mark) return err(tray_item_not_found_text(id));
        return *mark;
      },
      err(std::string(kStopped)));
}

Status<> GuiWindowHost::set_item_enabled(std::string_view id, bool enabled) {
  return on_gtk<Status<>>(
      [this, id = std::string(id), enabled]() -> Status<> {
        if (!has_tray_) return err(tray_not_created_text());
        if (!host_->set_tray_item_enabled(id, enabled)) return err(tray_item_not_found_text(id));
        return ok_status();
      },
      err(std::string(kStopped)));
}

// Every accelerator is parsed before the window is touched. One bad entry returns its error and
// leaves the window's accelerators as they were.
Status<> GuiWindowHost::install_accelerators(std::string_view window_label,
                                             const std::vector<WindowAccelerator>& accelerators,
                                             std::function<void(const std::string& id)> on_activate) {
  std::vector<gui::KeyBinding> bindings;
  for (const auto& a : accelerators) {
    auto keys = parse_accelerator(a.accelerator);
    if (!keys) return err(std::move(keys).error());
    bindings.push_back({a.id, gtk_accelerator_name(*keys)});
  }
  return on_gtk<Status<>>(
      [this, label = std::string(window_label), bindings = std::move(bindings),
       on_activate = std::move(on_activate)]() -> Status<> {
        if (auto failure = host_->set_window_accelerators(label, bindings, on_activate)) return err(std::move(*failure));
        return ok_status();
      },
      err(std::string(kStopped)));
}

// The handler's answer goes back to the module as it is; without a handler the answer is true. It
// runs on the module's calling thread, which waits for it.
void GuiWindowHost::set_close_request_handler(std::function<bool(const std::string&)> handler) {
  std::lock_guard lock(hooks_mutex_);
  close_requested_ = std::move(handler);
}

void GuiWindowHost::set_web_view_reset_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(hooks_mutex_);
  web_view_reset_ = std::move(handler);
}

void GuiWindowHost::set_focus_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(hooks_mutex_);
  focus_gained_ = std::move(handler);
}

void GuiWindowHost::set_page_load_handler(std::function<void(const std::string&, bool)> handler) {
  // Not a plain slot like its neighbours: page_loads_ also holds the loads reported before this
  // call.
  page_loads_.set(std::move(handler));
}

Status<> GuiWindowHost::request_close(std::string_view label) { return act(label, &gui::Host::request_close); }

void GuiWindowHost::set_window_destroyed_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(hooks_mutex_);
  destroyed_ = std::move(handler);
}

namespace {
// Negative sizes become 0, because the cast alone would turn -1 into 4294967295. The position
// keeps its sign.
PixelRect pixel_rect(const gui::PixelArea& a) {
  return PixelRect{a.x, a.y, static_cast<std::uint32_t>(std::max(0, a.width)),
                   static_cast<std::uint32_t>(std::max(0, a.height))};
}
// Filled by position: the whole monitor, then its work area, then the scale. The first two have
// the same type, so a swap would still compile.
MonitorInfo monitor_info(const gui::MonitorArea& m) {
  return MonitorInfo{pixel_rect(m.bounds), pixel_rect(m.work_area), static_cast<double>(m.scale)};
}
// Rounds, then limits to the range of int before the cast, since casting a double that does not
// fit is undefined. 1e12 gives 2147483647.
int saturate(double v) { return static_cast<int>(std::clamp(std::round(v), -2147483648.0, 2147483647.0)); }
}  // namespace

Result<double> GuiWindowHost::scale_factor(std::string_view label) const {
  return on_gtk<Result<double>>(
      [this, label = std::string(label)]() -> Result<double> {
        auto placement = host_->placement(label);
        if (!placement) return err(window_not_found_text(label));
        return static_cast<double>(placement->scale);
      },
      err(std::string(kStopped)));
}

Result<PixelRect> GuiWindowHost::geometry(std::string_view label) const {
  return on_gtk<Result<PixelRect>>(
      [this, label = std::string(label)]() -> Result<PixelRect> {
        auto placement = host_->placement(label);
        if (!placement) return err(window_not_found_text(label));
        return pixel_rect(placement->area);
      },
      err(std::string(kStopped)));
}

Status<> GuiWindowHost::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
  return on_gtk<Status<>>(
      [this, label = std::string(label), x, y]() -> Status<> {
        if (!host_->move_to(label, x, y)) return err(window_not_found_text(label));
        return ok_status();
      },
      err(std::string(kStopped)));
}

Status<> GuiWindowHost::set_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
  // The host takes signed sizes. The cap of 1073741824 keeps the cast positive: 4000000000 would
  // otherwise turn negative.
  const int w = static_cast<int>(std::min<std::uint32_t>(width, 1u << 30));
  const int h = static_cast<int>(std::min<std::uint32_t>(height, 1u << 30));
  return on_gtk<Status<>>(
      [this, label = std::string(label), w, h]() -> Status<> {
        if (!host_->resize_to(label, w, h)) return err(window_not_found_text(label));
        return ok_status();
      },
      err(std::string(kStopped)));
}

Status<> GuiWindowHost::set_size_points(std::string_view label, double width, double height) {
  return on_gtk<Status<>>(
      [this, label = std::string(label), width, height]() -> Status<> {
        // The scale is read in the task that resizes, so both belong to the same state of the
        // window. At scale 2, a size of 400.5 by 300 points becomes 801 by 600 pixels.
        auto placement = host_->placement(label);
        if (!placement) return err(window_not_found_text(label));
        const double scale = placement->scale;
        if (!host_->resize_to(label, saturate(width * scale), saturate(height * scale)))
          return err(window_not_found_text(label));
        return ok_status();
      },
      err(std::string(kStopped)));
}

Result<std::optional<MonitorInfo>> GuiWindowHost::monitor_of(std::string_view label) const {
  return on_gtk<Result<std::optional<MonitorInfo>>>(
      [this, label = std::string(label)]() -> Result<std::optional<MonitorInfo>> {
        std::optional<gui::MonitorArea> monitor;
        // There are two answers in one call: the returned bool says whether the window exists, the
        // out parameter which monitor it is on, if any.
        if (!host_->monitor_of(label, &monitor)) return err(window_not_found_text(label));
        // A window on no known monitor is a success with an empty value. The type is spelled out
        // so that the Result holds an empty optional and not an error.
        if (!monitor) return std::optional<MonitorInfo>();
        return std::optional<MonitorInfo>(monitor_info(*monitor));
      },
      err(std::string(kStopped)));
}

// Without a label nothing can be missing: no primary monitor gives an empty value, and the only
// error is a stopped host.
Result<std::optional<MonitorInfo>> GuiWindowHost::primary_monitor() const {
  return on_gtk<Result<std::optional<MonitorInfo>>>(
      [this]() -> Result<std::optional<MonitorInfo>> {
        auto monitor = host_->primary_monitor();
        if (!monitor) return std::optional<MonitorInfo>();
        return std::optional<MonitorInfo>(monitor_info(*monitor));
      },
      err(std::string(kStopped)));
}

Status<> GuiWindowHost::set_focusable(std::string_view label, bool focusable) {
  return on_gtk<Status<>>(
      [this, label = std::string(label), focusable]() -> Status<> {
        if (!host_->set_focusable(label, focusable)) return err(window_not_found_text(label));
        return ok_status();
      },
      err(std::string(kStopped)));
}

Status<> GuiWindowHost::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return on_gtk<Status<>>(
      [this, label = std::string(label), ignore]() -> Status<> {
        if (!host_->set_pass_through(label, ignore)) return err(window_not_found_text(label));
        return ok_status();
      },
      err(std::string(kStopped)));
}

Status<> GuiWindowHost::lower(std::string_view label) { return act(label, &gui::Host::lower); }

Result<std::uint32_t> GuiWindowHost::native_window_number(std::string_view label) const {
  return on_gtk<Result<std::uint32_t>>(
      [this, label = std::string(label)]() -> Result<std::uint32_t> {
        // Asked first so that an unknown label and a window that has no X11 window yet give
        // different errors; window_number alone is empty in the second case.
        if (!host_->placement(label)) return err(window_not_found_text(label));
        auto number = host_->window_number(label);
        if (!number) return err(fmt::format("the window {} has no X11 window", label));
        if (*number > 0xFFFFFFFFul) return err(std::string("out of range integral type conversion attempted"));
        return static_cast<std::uint32_t>(*number);
      },
      err(std::string(kStopped)));
}

Status<> GuiWindowHost::set_backdrop(std::string_view label, std::shared_ptr<const CapturedFrame> frame) {
  if (!frame) return err(std::string(kBackdropLayoutInvalid));
  // The host takes the sizes as int, so anything above 2147483647 would change its value in the
  // cast below.
  if (frame->width > 0x7FFFFFFFu || frame->height > 0x7FFFFFFFu) return err(std::string(kBackdropLayoutInvalid));
  // The task holds its own share of the frame, which keeps the pixels alive while the host reads
  // them through the bare pointer.
  return on_gtk<Status<>>(
      [this, label = std::string(label), frame]() -> Status<> {
        auto failure = host_->set_backdrop(label, frame->pixels.data(), frame->pixels.size(),
                                           static_cast<int>(frame->width), static_cast<int>(frame->height));
        if (!failure) return ok_status();
        // This exact text is an agreement with the module. If it changes on one side only, a
        // missing window shows up as the module's raw text instead of the usual not-found error.
        if (*failure == "no window") return err(window_not_found_text(label));
        return err(std::move(*failure));
      },
      err(std::string(kStopped)));
}

Status<> GuiWindowHost::choose_item(std::string_view id) {
  return on_gtk<Status<>>(
      [this, id = std::string(id)]() -> Status<> {
        if (!has_tray_) return err(tray_not_created_text());
        if (!host_->choose_tray_item(id)) return err(tray_item_not_found_text(id));
        return ok_status();
      },
      err(std::string(kStopped)));
}

Status<> GuiWindowHost::show_sign(std::string_view text, std::chrono::milliseconds duration) {
  return on_gtk<Status<>>(
      [this, text = std::string(text), duration]() -> Status<> {
        // Both a tray never made and a host that cannot show the sign end in the same error.
        if (!has_tray_ || !host_->show_tray_sign(text, static_cast<int>(duration.count())))
          return err(tray_not_created_text());
        return ok_status();
      },
      err(std::string(kStopped)));
}

Result<TrayLook> GuiWindowHost::look() const {
  return on_gtk<Result<TrayLook>>(
      [this]() -> Result<TrayLook> {
        if (!has_tray_) return err(tray_not_created_text());
        // Asked again although has_tray_ is set: the host can still have no look to give, and
        // dereferencing an empty answer would be undefined.
        auto now = host_->tray_look();
        if (!now) return err(tray_not_created_text());
        return TrayLook{now->tooltip, now->attention};
      },
      err(std::string(kStopped)));
}

void GuiWindowHost::set_open_link_handler(std::function<void(const std::string&, const std::string&)> handler) {
  std::lock_guard lock(hooks_mutex_);
  open_link_ = std::move(handler);
}

namespace {

// The dialog plug-in's requests as GTK dialogs; each is shown on the GTK thread and answers once.
class GuiDialogHost final : public DialogHost {
 public:
  // Keeps references only, so this object must not be used after the window host is gone.
  explicit GuiDialogHost(GuiWindowHost& windows, gui::Host& host) : windows_(windows), host_(host) {}

  void show_message(MessageDialogRequest request, std::function<void(std::optional<std::size_t>)> done) override {
    gui::MessageDialogSpec spec;
    spec.parent_label = request.parent_label;
    spec.title = request.title;
    spec.message = request.message;
    spec.kind = request.kind == MessageDialogKind::Error     ? gui::MessageDialogSpec::Kind::Error
                : request.kind == MessageDialogKind::Warning ? gui::MessageDialogSpec::Kind::Warning
                                                             : gui::MessageDialogSpec::Kind::Info;
    spec.buttons = request.buttons;
    // The dialog is only queued when called from another thread. The task captures `this`, so the
    // caller must keep the dialog host alive until it has run. It is mutable so that `done` can be
    // moved out of it.
    windows_.run_on_main([this, spec = std::move(spec), done = std::move(done)]() mutable {
      host_.show_message_dialog(spec, [done = std::move(done)](int chosen) {
        // A negative number means that no button was chosen and becomes none; 0 is the first
        // button and must stay a real answer.
        done(chosen < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(chosen)));
      });
    });
  }

  void show_open(OpenDialogRequest request, std::function<void(std::vector<std::string>)> done) override {
    gui::FileDialogSpec spec;
    spec.parent_label = request.parent_label;
    spec.title = request.title;
    spec.multiple = request.multiple;
    spec.directory = request.directory;
    spec.can_create_directories = request.can_create_directories;
    spec.default_path = request.default_path.value_or("");
    for (const auto& f : request.filters) spec.filters.emplace_back(f.name, f.extensions);
    windows_.run_on_main([this, spec = std::move(spec), done = std::move(done)]() mutable {
      // The list goes to the caller unchanged; one with no paths stays an empty list here, unlike
      // in show_save.
      host_.show_file_dialog(spec, std::move(done));
    });
  }

  void show_save(SaveDialogRequest request, std::function<void(std::optional<std::string>)> done) override {
    gui::FileDialogSpec spec;
    spec.parent_label = request.parent_label;
    spec.title = request.title;
    spec.save = true;
    spec.can_create_directories = request.can_create_directories;
    spec.default_path = request.default_path.value_or("");
    for (const auto& f : request.filters) spec.filters.emplace_back(f.name, f.extensions);
    windows_.run_on_main([this, spec = std::move(spec), done = std::move(done)]() mutable {
      // The host answers open and save dialogs alike with a list. For a save the first path is the
      // answer, and an empty list becomes none.
      host_.show_file_dialog(spec, [done = std::move(done)](std::vector<std::string> paths) {
        done(paths.empty() ? std::nullopt : std::optional<std::string>(std::move(paths.front())));
      });
    });
  }

 private:
  GuiWindowHost& windows_;
  gui::Host& host_;
};

}  // namespace

// Each call makes a new adapter over the same host. It does not prolong the life of this object,
// so it has to be dropped first.
std::shared_ptr<DialogHost> GuiWindowHost::dialogs() { return std::make_shared<GuiDialogHost>(*this, *host_); }

void GuiWindowHost::set_asset_server(std::function<gui::HttpReply(const std::string&)> serve) {
  std::lock_guard lock(hooks_mutex_);
  serve_ = std::move(serve);
}

void GuiWindowHost::set_ipc_handler(std::function<void(gui::IpcRequest, std::function<void(gui::HttpReply)>)> handler) {
  calls_.set(std::move(handler));
}

// Any result other than 0 is a failure, described by the text the host wrote into `error`.
Status<> GuiWindowHost::run() {
  std::string error;
  if (host_->run(&error) != 0) return err(std::move(error));
  return ok_status();
}

void GuiWindowHost::quit() { host_->quit(); }

// Builds the callbacks through which the module reaches the program. Many capture `this`, so this
// object must stay at its address and outlive the module's use of them. None touches host_, which
// is still null while the module starts.
gui::Services GuiWindowHost::services(const GuiHostOptions& options) {
  gui::Services s;
  const Image* icon = options.icon;
  s.data_folder = options.data_folder;
  s.cache_folder = options.cache_folder;
  // The icon is handed over only when its buffer holds exactly four bytes per pixel, 4096 for 32
  // by 32, since the module gets a pointer without a length. Starting with std::size_t keeps the
  // product from wrapping at 32 bits. The pixels are borrowed from options.icon.
  if (icon && icon->pixels.size() == std::size_t{icon->pixel_width} * icon->pixel_height * 4) {
    s.icon_pixels = icon->pixels.data();
    s.icon_width = static_cast<int>(icon->pixel_width);
    s.icon_height = static_cast<int>(icon->pixel_height);
  }
  s.serve_asset = [this](const std::string& path) {
    // The pattern of the callbacks below: copy the handler under the lock, call it after. A slow
    // handler then blocks nobody who sets one, and a handler may itself replace handlers without
    // locking up.
    std::function<gui::HttpReply(const std::string&)> serve;
    {
      std::lock_guard lock(hooks_mutex_);
      serve = serve_;
    }
    if (!serve) return unavailable_reply("no assets are served yet");
    return serve(path);
  };
  // The decoder's kept blocks speed a page's burst of files, and a burst of calls leaves free pages
  // among the allocator's live blocks: between bursts both are idle memory.
  s.requests_quiet = [] {
    // The decoder goes first, so that the blocks it gives up are already free when the allocator
    // returns its free pages.
    release_kept_decoder_memory();
    release_free_memory();
  };
  s.call = [this](gui::IpcRequest request, std::function<void(gui::HttpReply)> done) {
    // A page that loads while the application finishes its start calls before anyone answers:
    // its call waits for the handler rather than failing.
    calls_.report(std::move(request), std::move(done));
  };
  s.emit = [](const std::string& event, const std::string& payload_json, const std::string& target) {
    // A payload that is no valid JSON is dropped without an event, as nobody here could receive
    // the error.
    auto payload = json::parse(payload_json);
    if (payload) events().emit_to(target, event, *payload);
  };
  s.open_link = [this](const std::string& label, const std::string& uri) {
    std::function<void(const std::string&, const std::string&)> open;
    {
      std::lock_guard lock(hooks_mutex_);
      open = open_link_;
    }
    // With no handler installed the link is simply not opened.
    if (open) open(label, uri);
  };
  s.close_requested = [this](const std::string& label) {
    std::function<bool(const std::string&)> ask;
    {
      std::lock_guard lock(hooks_mutex_);
      ask = close_requested_;
    }
    // Until the program installs a handler the module is told true.
    return ask ? ask(label) : true;
  };
  s.web_view_reset = [this](const std::string& label) {
    std::function<void(const std::string&)> reset;
    {
      std::lock_guard lock(hooks_mutex_);
      reset = web_view_reset_;
    }
    if (reset) reset(label);
  };
  s.focus_gained = [this](const std::string& label) {
    std::function<void(const std::string&)> told;
    {
      std::lock_guard lock(hooks_mutex_);
      told = focus_gained_;
    }
    if (told) told(label);
  };
  s.page_load = [this](const std::string& label, bool finished) {
    // Kept for the handler to come: the first finished load is what shows the main window.
    page_loads_.report(label, finished);
  };
  s.window_destroyed = [this](const std::string& label) {
    std::function<void(const std::string&)> told;
    {
      std::lock_guard lock(hooks_mutex_);
      told = destroyed_;
    }
    if (told) told(label);
  };
  s.files_dropped = [this](const std::string& label, const std::vector<std::string>& uris) {
    std::function<void(const std::string&, const std::vector<std::string>&)> told;
    {
      std::lock_guard lock(hooks_mutex_);
      told = files_dropped_;
    }
    // The handler gets the raw URIs of each drop, even one made only of links, for which the page
    // is told nothing.
    if (told) told(label, uris);
    // After the program's handler, which makes the dropped files readable by path.
    if (auto notice = dropped_notice(uris)) events().emit_to(label, kFileDragEvent, json::encode(*notice));
  };
  // Sent while files hover or leave. It carries no paths: the page gets those only with the drop.
  s.file_drag = [](const std::string& label, bool over) {
    events().emit_to(label, kFileDragEvent, json::encode(FileDragNotice{over ? "over" : "left", std::nullopt, std::nullopt}));
  };
  s.max_body_bytes = kMaxRawBodyBytes;
  return s;
}

std::string default_gui_module_path() {
  std::error_code ec;
  // Follows the link to the real executable, so a program started through a symbolic link still
  // finds the module beside its own file. If the link cannot be read, the bare file name is
  // returned.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return gui::kModuleFileName;
  return (exe.parent_path() / gui::kModuleFileName).string();
}

// Gives both folders or none, so a caller never ends up with a data folder but no cache folder.
// The first is for data, the second for cache; having the same type, they are easily swapped.
// Nothing is created here.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> web_view_folders() {
  auto data = user_base_folder("XDG_DATA_HOME", ".local/share");
  auto cache = user_base_folder("XDG_CACHE_HOME", ".cache");
  if (!data || !cache) return std::nullopt;
  return std::pair{*data / kApplicationIdentifier / "webview", *cache / kApplicationIdentifier / "webview"};
}

Result<std::unique_ptr<GuiWindowHost>> load_gui_host(const GuiHostOptions& options) {
  const std::string& module_path = options.module_path;
  std::error_code ec;
  if (!std::filesystem::exists(module_path, ec))
    return err(fmt::format("the GUI module is missing: {} does not exist", module_path));
  // Never unloaded: GTK and WebKit cannot be taken out of a running process.
  void* handle = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves the module's functions while loading, so a library that is missing or lacks
  // a function fails here and not in the middle of a run. dlerror() gives its text once and is
  // read before any other dl call.
  if (!handle) {
    const char* why = dlerror();
    return err(fmt::format("cannot load the GUI module {}: {}", module_path, why ? why : "unknown error"));
  }
  auto create = reinterpret_cast<gui::CreateFunction>(dlsym(handle, gui::kEntryPoint));
  if (!create) return err(fmt::format("the GUI module {} has no entry point {}", module_path, gui::kEntryPoint));
  // Made before the module starts, because services() binds its callbacks to this object. The
  // pointer can move to the caller later; the object keeps its address.
  std::unique_ptr<GuiWindowHost> host(new GuiWindowHost());
  // A local table: the module gets a pointer to it and must copy what it wants to keep after
  // create returns.
  gui::Services services = host->services(options);
  std::string error;
  gui::Host* made = create(gui::kModuleAbi, &services, &error);
  if (!made) return err(fmt::format("cannot start the windows: {}", error));
  // Until this line host_ is null, so no window method may be called while the module starts.
  host->host_.reset(made);
  return host;
}

// Needs no window host, so it also serves when the windows could not be started. False means that
// no alert was shown and the caller has to find another way to tell the user.
bool show_gui_alert(const std::string& title, const std::string& message, const std::string& module_path) {
  const char* display = std::getenv("DISPLAY");
  // An unset and an empty DISPLAY count the same; the module is then not even loaded.
  if (!display || !*display) return false;
  void* handle = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
  auto alert = reinterpret_cast<gui::AlertFunction>(dlsym(handle, gui::kAlertEntryPoint));
  // The entry point is tested before it is called, so a module without one gives false rather than
  // a crash.
  return alert && alert(title.c_str(), message.c_str());
}

}  // namespace tova
