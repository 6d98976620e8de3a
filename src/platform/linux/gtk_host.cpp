// The GTK 3 + WebKit2GTK 4.1 host: real windows, one web view each, the application's own URI scheme
// for pages and calls, and the GTK main loop. Built as the shared module libtovaline_gui.so; the
// executable loads it only for the runs that show windows.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/gui_module.h"
#include "platform/linux/gtk_tray.h"
#include "platform/linux/session_bus_env.h"
#include "platform/linux/web_engine_env.h"

namespace tova::gui {
namespace {

constexpr const char* kScheme = "tovaline";
constexpr const char* kOrigin = "tovaline://localhost";
// The world of call_async_function: the page's DOM without the page's own globals.
constexpr const char* kScriptWorld = "tovaline-test";

// The page addresses the windows may show: the application's origin, nothing else.
bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::size_t n = std::strlen(kOrigin);
  if (std::strncmp(uri, kOrigin, n) != 0) return false;
  return uri[n] == '\0' || uri[n] == '/' || uri[n] == '?' || uri[n] == '#';
}

// The engine's own menu on a right click keeps only what edits text: cutting, copying, pasting,
// selecting, the spelling suggestions and the input tools of a text field. Its page items (Back,
// Forward, Stop, Reload, which reloads the whole window, and the link, image and media items) are
// never offered: the pages are the application's, not documents to browse.
bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return true;
    default:
      return false;
  }
}

// Leaves the editing items of `menu` (separators only between kept items); true when none is left.
bool keep_editing_items(WebKitContextMenu* menu) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool kept_any = false;
  bool separator_due = false;
  for (GList* at = items; at; at = at->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
    if (webkit_context_menu_item_is_separator(item)) {
      webkit_context_menu_remove(menu, item);
      separator_due = kept_any;
      continue;
    }
    if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    if (separator_due) {
      // Put back in front of this item: the menu takes it in place of the one removed.
      webkit_context_menu_insert(menu, webkit_context_menu_item_new_separator(),
                                 g_list_index(webkit_context_menu_get_items(menu), item));
      separator_due = false;
    }
    kept_any = true;
  }
  g_list_free(items);
  return !kept_any;
}

bool iequals(const std::string& a, const char* b) {
  return g_ascii_strcasecmp(a.c_str(), b) == 0;
}

HttpReply text_reply(int status, const std::string& text) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body.assign(text.begin(), text.end());
  return r;
}

// Finishes a scheme request; GTK thread only.
void finish_request(WebKitURISchemeRequest* request, const HttpReply& reply) {
  GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (iequals(name, "Content-Type")) webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

struct PointerPress {
  guint button = 0;
  gdouble x_root = 0;
  gdouble y_root = 0;
  guint32 time = 0;
};

// GLib hands a source's data to the GTK thread under its own futex-based lock, which
// ThreadSanitizer cannot see: these mark that hand-off for it, and are nothing in other builds.
#if defined(__SANITIZE_THREAD__)
#define TOVA_TSAN_HANDOFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOVA_TSAN_HANDOFF 1
#endif
#endif
#ifdef TOVA_TSAN_HANDOFF
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void handed_to_gtk(void* data) { __tsan_release(data); }
void taken_on_gtk(void* data) { __tsan_acquire(data); }
#else
void handed_to_gtk(void*) {}
void taken_on_gtk(void*) {}
#endif
template <typename T>
T* handing_to_gtk(T* data) {
  handed_to_gtk(data);
  return data;
}

// Tasks for the GTK thread. Shared with replies still on their way, which may outlive the host.
class Mailbox {
 public:
  static std::shared_ptr<Mailbox> make() {
    auto m = std::make_shared<Mailbox>();
    m->self_ = m;
    return m;
  }

  bool post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return false;
      queue_.push_back(std::move(task));
      if (drain_scheduled_) return true;
      drain_scheduled_ = true;
    }
    // Default priority rather than idle: replies and events must not wait behind redraws.
    auto* keep = new std::shared_ptr<Mailbox>(self_.lock());
    handed_to_gtk(keep);
    g_idle_add_full(G_PRIORITY_DEFAULT, &Mailbox::drain, keep, [](gpointer data) {
      taken_on_gtk(data);
      delete static_cast<std::shared_ptr<Mailbox>*>(data);
    });
    return true;
  }
  // From now on tasks are destroyed unrun.
  void stop() {
    std::deque<std::function<void()>> dropped;  // destroyed after the lock: a task may tell a waiter
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  void set_main_thread() { main_thread_id_.store(std::this_thread::get_id()); }
  bool on_main_thread() const { return main_thread_id_.load() == std::this_thread::get_id(); }

 private:
  static gboolean drain(gpointer data) {
    taken_on_gtk(data);
    Mailbox& self = **static_cast<std::shared_ptr<Mailbox>*>(data);
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(self.mutex_);
      tasks.swap(self.queue_);
      self.drain_scheduled_ = false;
    }
    for (auto& task : tasks) {
      task();
      task = nullptr;  // whoever waits on the task's end is released now
    }
    return G_SOURCE_REMOVE;
  }

  std::weak_ptr<Mailbox> self_;
  std::atomic<std::thread::id> main_thread_id_{};
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  bool stopped_ = false;
};

// One read of the last drop: answered once, by the GTK loop or by the host's stop.
class DropRead {
 public:
  explicit DropRead(std::function<void(DropList)> done) : done_(std::move(done)) {}
  void answer(DropList list) {
    std::function<void(DropList)> done;
    {
      std::lock_guard lock(mutex_);
      done.swap(done_);
    }
    if (done) done(std::move(list));
  }

 private:
  std::mutex mutex_;
  std::function<void(DropList)> done_;
};

// The drops on the web views. The drop under way and the last drop are GTK-thread state; the reads
// still queued on the loop are answered as stopped when the host stops before they ran. Shared with
// those reads, which may outlive the host.
class DropBox {
 public:
  // GTK thread. WebKit asks for a drag's data when the drag enters, so the list may come before or
  // after the drop itself: the drop publishes whatever list its drag brought, now or when it comes.
  std::optional<std::vector<std::string>> pending;
  bool dropped = false;
  std::optional<std::vector<std::string>> last;

  // Makes `context`'s drag the one under way, unless it is already. A new drag's context commonly
  // takes the memory of an earlier one, so drags are told apart by a number kept on the context,
  // never by its address: a drag must not inherit the list or the drop of the one before.
  void enter(GdkDragContext* context) {
    static const GQuark key = g_quark_from_static_string("tovaline-drag-number");
    auto number = reinterpret_cast<std::uintptr_t>(g_object_get_qdata(G_OBJECT(context), key));
    if (number == 0) {
      number = ++drags_;
      g_object_set_qdata(G_OBJECT(context), key, reinterpret_cast<gpointer>(number));
    }
    if (number == drag_) return;
    drag_ = number;
    pending.reset();
    dropped = false;
  }
  // Whether the list of the drag under way names a file: a drag of links is no drag of files.
  bool pending_has_files() const {
    if (!pending) return false;
    for (const auto& uri : *pending)
      if (g_ascii_strncasecmp(uri.c_str(), "file:", 5) == 0) return true;
    return false;
  }
  DropList last_list() const {
    DropList out;
    out.has_list = last.has_value();
    if (last) out.uris = *last;
    return out;
  }

  // Any thread. False once stopped.
  bool enlist(const std::shared_ptr<DropRead>& read) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    std::erase_if(reads_, [](const std::weak_ptr<DropRead>& r) { return r.expired(); });
    reads_.push_back(read);
    return true;
  }
  void stop() {
    std::vector<std::weak_ptr<DropRead>> reads;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      reads.swap(reads_);
    }
    for (auto& weak : reads)
      if (auto read = weak.lock()) read->answer(DropList{true, false, {}});
  }

 private:
  // GTK thread.
  std::uintptr_t drags_ = 0;  // drags numbered so far
  std::uintptr_t drag_ = 0;   // the drag under way
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<DropRead>> reads_;
};

class GtkHost;

// One script call handed to the web process. Its answer can be lost: WebKit drops a call whose
// document is replaced or whose web process ends, so the window answers such calls itself and the
// slot makes sure each caller hears exactly once.
struct ScriptCall {
  std::function<void(bool, std::string)> done;
  void answer(bool ok, std::string text) {
    if (!done) return;
    auto d = std::move(done);
    done = nullptr;
    d(ok, std::move(text));
  }
};

struct WindowRecord {
  GtkHost* host = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool loaded = false;  // the first load has finished
  std::vector<std::pair<std::string, std::function<void(bool, std::string)>>> waiting_calls;
  std::vector<std::shared_ptr<ScriptCall>> running_calls;  // handed to the current document
  std::optional<PointerPress> last_press;
  // The button of `last_press` is still down (the view has seen no release since).
  bool button_held = false;
  // The page asked to move the window from `last_press`: the move starts once the pointer moves
  // with the button held. Started at the press itself, the window manager would take the pointer
  // and the release, and the second press of a double press (maximise) would never reach the page.
  bool drag_armed = false;
  // The program was told that the drag of files under way is over this view (Services::file_drag).
  bool file_drag_over = false;
  // From a press until the pointer moves on, the view shows no tooltip: a busy engine can still
  // report the hover it saw before the press, and its tooltip would come up over what the click
  // opened.
  bool tooltip_held = false;
  int width = -1;
  int height = -1;
  bool fixed_size = false;  // the user cannot resize it: held at the size the host gives it
  bool mapped_once = false;  // it was on screen at least once
  GtkAccelGroup* accelerators = nullptr;  // ours, also held by the window
  cairo_surface_t* backdrop = nullptr;    // painted beneath the web view
};

// Holds a window the user cannot resize at `width` x `height` by equal least and largest sizes, as
// the window manager is told of it. GTK's own fixed-size mode would take the size from what the
// page last laid out (the web view's natural size), which a hidden window never lays out again: a
// hidden window could grow but not shrink, nor a shown one shrink below its page.
void hold_size(GtkWindow* window, int width, int height) {
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = width;
  geometry.min_height = geometry.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// Where the window's top-left corner is. For a hidden window GTK answers with the place it last
// asked for itself, which moves made while the window was shown (they go straight to the window
// system) leave behind: a hidden window that was shown before is asked of the window system.
void window_position(const WindowRecord& r, int* x, int* y) {
  GdkWindow* gdk = gtk_widget_get_window(r.window);
  if (r.mapped_once && gdk && !gtk_widget_get_mapped(r.window)) {
    gdk_window_get_geometry(gdk, x, y, nullptr, nullptr);
    return;
  }
  gtk_window_get_position(GTK_WINDOW(r.window), x, y);
}

// Moves the window's top-left corner to (x, y). GTK keeps a move of a hidden window only for its
// first showing; one shown before would come back where it was. Such a window is moved in the
// window system at once, and keeps that place until it is shown.
void move_window(const WindowRecord& r, int x, int y) {
  gtk_window_move(GTK_WINDOW(r.window), x, y);
  GdkWindow* gdk = gtk_widget_get_window(r.window);
  if (r.mapped_once && gdk && !gtk_widget_get_mapped(r.window)) gdk_window_move(gdk, x, y);
}

// Physical pixels from GDK's application pixels, and back (flooring, so negative positions stay
// on their monitor).
int to_physical(int value, int scale) { return value * scale; }
int to_logical(int value, int scale) {
  if (scale <= 1) return value;
  return value >= 0 ? value / scale : -((-value + scale - 1) / scale);
}

MonitorArea monitor_area(GdkMonitor* monitor) {
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle bounds, work;
  gdk_monitor_get_geometry(monitor, &bounds);
  gdk_monitor_get_workarea(monitor, &work);
  auto physical = [scale](const GdkRectangle& r) {
    return PixelArea{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
  };
  return MonitorArea{physical(bounds), physical(work), scale};
}

// What one window accelerator calls.
struct AcceleratorTarget {
  std::function<void(const std::string&)> on_activate;
  std::string id;
};

class GtkHost final : public Host {
 public:
  explicit GtkHost(Services services) : services_(std::move(services)) {}

  ~GtkHost() override {
    if (requests_quiet_source_) g_source_remove(requests_quiet_source_);
    mailbox_->stop();
    drops_->stop();
    tray_.reset();
    // The web processes end with the context.
    if (context_) g_object_unref(context_);
  }

  // GTK starts on the creating thread, which then owns every window and runs the loop.
  bool start(std::string* error) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      *error = "no X display: DISPLAY is not set";
      return false;
    }
    keep_off_missing_session_bus();
    settle_web_engine_environment();
    // Only X11 is supported.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
      *error = std::string("cannot open the X display ") + display;
      return false;
    }
    mailbox_->set_main_thread();
    set_up_context();
    if (services_.icon_pixels && services_.icon_width > 0 && services_.icon_height > 0) {
      GdkPixbuf* icon = gdk_pixbuf_new_from_data(services_.icon_pixels, GDK_COLORSPACE_RGB, TRUE, 8,
                                                 services_.icon_width, services_.icon_height,
                                                 services_.icon_width * 4, nullptr, nullptr);
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
    return true;
  }

  int run(std::string* error) override {
    if (!on_main_thread()) {
      if (error) *error = "the window host runs on the thread that created it";
      return 1;
    }
    gtk_main();
    // The windows end with the loop, and their web processes with them.
    for (auto& label : labels()) close(label);
    stop();
    return 0;
  }

  void quit() override {
    post([] { gtk_main_quit(); });
  }

  bool post(std::function<void()> task) override { return mailbox_->post(std::move(task)); }

  bool on_main_thread() const override { return mailbox_->on_main_thread(); }

  std::string engine_version() const override {
    char text[48];
    std::snprintf(text, sizeof text, "%u.%u.%u", webkit_get_major_version(), webkit_get_minor_version(),
                  webkit_get_micro_version());
    return text;
  }

  void read_last_drop(std::function<void(DropList)> done) override {
    auto read = std::make_shared<DropRead>(std::move(done));
    if (!drops_->enlist(read)) {
      read->answer(DropList{true, false, {}});
      return;
    }
    struct Invocation {
      std::shared_ptr<DropBox> box;
      std::shared_ptr<DropRead> read;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          taken_on_gtk(data);
          auto* call = static_cast<Invocation*>(data);
          call->read->answer(call->box->last_list());
          return G_SOURCE_REMOVE;
        },
        handing_to_gtk(new Invocation{drops_, std::move(read)}), [](gpointer data) {
          taken_on_gtk(data);
          delete static_cast<Invocation*>(data);
        });
  }

  std::optional<std::string> open_window(const WindowSpec& spec) override {
    if (windows_.count(spec.label)) return "a window labelled " + spec.label + " is already open";
    auto record = std::make_unique<WindowRecord>();
    record->host = this;
    record->label = spec.label;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const auto& source : spec.document_start_scripts) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, spec.autoplay ? FALSE : TRUE);
    if (spec.user_agent) webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
    // An opaque page draws lists, forms and still images: composited layers buy it nothing, and on a
    // machine without a GPU (Mesa's software GL) they cost the web process ~95 MB and every frame
    // more time than the page's own work. ON_DEMAND enters compositing as soon as the page loads.
    // A see-through page keeps them: without them the backdrop beneath it does not show through.
    if (!spec.see_through)
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_object_unref(content);
    g_object_unref(settings);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The label as WM_WINDOW_ROLE lets tests and tools find a window by label.
    gtk_window_set_role(GTK_WINDOW(window), spec.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    GdkGeometry geometry{};
    int hints = 0;
    if (!spec.resizable) {
      record->fixed_size = true;
      hold_size(GTK_WINDOW(window), spec.width, spec.height);
    } else {
      if (spec.min_width || spec.min_height) {
        geometry.min_width = spec.min_width.value_or(0);
        geometry.min_height = spec.min_height.value_or(0);
        hints |= GDK_HINT_MIN_SIZE;
      }
      if (spec.max_width || spec.max_height) {
        geometry.max_width = spec.max_width.value_or(G_MAXINT);
        geometry.max_height = spec.max_height.value_or(G_MAXINT);
        hints |= GDK_HINT_MAX_SIZE;
      }
    }
    if (hints) gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
    if (spec.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (spec.x && spec.y) gtk_window_move(GTK_WINDOW(window), *spec.x, *spec.y);
    if (spec.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    if (spec.skip_taskbar) gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    if (!spec.focus) gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    if (!spec.focusable) gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    if (spec.sticky) gtk_window_stick(GTK_WINDOW(window));
    if (spec.transparent) {
      GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
      if (visual) gtk_widget_set_visual(window, visual);
      gtk_widget_set_app_paintable(window, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    }
    if (spec.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (spec.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), view);

    record->window = window;
    record->view = WEBKIT_WEB_VIEW(view);
    WindowRecord* r = record.get();
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkHost::on_decide_policy), r);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkHost::on_load_changed), r);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkHost::on_web_process_terminated), r);
    g_signal_connect(view, "button-press-event", G_CALLBACK(&GtkHost::on_button_press), r);
    g_signal_connect(view, "button-release-event", G_CALLBACK(&GtkHost::on_button_release), r);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(&GtkHost::on_motion), r);
    g_signal_connect(view, "notify::has-tooltip", G_CALLBACK(&GtkHost::on_has_tooltip), r);
    g_signal_connect(view, "context-menu", G_CALLBACK(&GtkHost::on_context_menu), r);
    // Ahead of WebKit's own handlers (connected after), which still see every drag and drop.
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&GtkHost::on_drag_data_received), r);
    g_signal_connect(view, "drag-drop", G_CALLBACK(&GtkHost::on_drag_drop), r);
    g_signal_connect(view, "drag-motion", G_CALLBACK(&GtkHost::on_drag_motion), r);
    g_signal_connect(view, "drag-leave", G_CALLBACK(&GtkHost::on_drag_leave), r);
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkHost::on_delete), r);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkHost::on_destroy), r);
    g_signal_connect(window, "configure-event", G_CALLBACK(&GtkHost::on_configure), r);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkHost::on_focus_in), r);
    g_signal_connect(window, "map", G_CALLBACK(&GtkHost::on_map), r);
    g_signal_connect(window, "draw", G_CALLBACK(&GtkHost::on_draw), r);
    views_[r->view] = r;
    windows_[spec.label] = std::move(record);

    gtk_widget_show(view);
    if (spec.visible) gtk_widget_show(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.uri.c_str());
    return std::nullopt;
  }

  std::vector<std::string> labels() const override {
    std::vector<std::string> out;
    for (const auto& [label, record] : windows_) out.push_back(label);
    return out;
  }

  bool close(const std::string& label) override {
    WindowRecord* r = find(label);
    if (!r) return false;
    gtk_widget_destroy(r->window);  // "destroy" removes the record
    return true;
  }

  bool request_close(const std::string& label) override {
    WindowRecord* r = find(label);
    if (!r) return false;
    // The same "delete-event" the window manager's close button brings.
    gtk_window_close(GTK_WINDOW(r->window));
    return true;
  }

  bool choose_tray_item(const std::string& id) override { return tray_ && tray_->choose(id); }
  bool show_tray_sign(const std::string& text, int duration_ms) override {
    if (!tray_) return false;
    tray_->show_sign(text, duration_ms);
    return true;
  }
  std::optional<TrayLook> tray_look() const override {
    if (!tray_) return std::nullopt;
    return tray_->look();
  }

  void show_message_dialog(const MessageDialogSpec& spec, std::function<void(int)> done) override {
    WindowRecord* parent = find(spec.parent_label);
    const GtkMessageType type = spec.kind == MessageDialogSpec::Kind::Error     ? GTK_MESSAGE_ERROR
                                : spec.kind == MessageDialogSpec::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                                : GTK_MESSAGE_INFO;
    // "%s" keeps the text plain: no markup, no format directives.
    GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent->window) : nullptr,
                                               GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                               spec.message.c_str());
    if (!spec.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    for (std::size_t i = 0; i < spec.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), spec.buttons[i].c_str(), static_cast<gint>(i));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    auto* slot = new std::function<void(int)>(std::move(done));
    g_signal_connect_data(dialog, "response", G_CALLBACK(&GtkHost::on_message_response), slot,
                          [](gpointer p, GClosure*) { delete static_cast<std::function<void(int)>*>(p); },
                          GConnectFlags{});
    gtk_widget_show(dialog);
  }

  void show_file_dialog(const FileDialogSpec& spec, std::function<void(std::vector<std::string>)> done) override {
    WindowRecord* parent = find(spec.parent_label);
    const GtkFileChooserAction action = spec.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : spec.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                         : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        spec.title.empty() ? nullptr : spec.title.c_str(), parent ? GTK_WINDOW(parent->window) : nullptr, action,
        nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, spec.multiple && !spec.save);
    gtk_file_chooser_set_create_folders(fc, spec.can_create_directories);
    if (spec.save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!spec.default_path.empty()) {
      if (spec.save) {
        gchar* dir = g_path_get_dirname(spec.default_path.c_str());
        gchar* base = g_path_get_basename(spec.default_path.c_str());
        if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(fc, dir);
        gtk_file_chooser_set_current_name(fc, base);
        g_free(dir);
        g_free(base);
      } else if (g_file_test(spec.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(fc, spec.default_path.c_str());
      } else {
        gtk_file_chooser_set_filename(fc, spec.default_path.c_str());
      }
    }
    for (const auto& [name, extensions] : spec.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      for (const auto& e : extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
      gtk_file_chooser_add_filter(fc, filter);
    }
    auto* slot = new std::function<void(std::vector<std::string>)>(std::move(done));
    g_signal_connect_data(chooser, "response", G_CALLBACK(&GtkHost::on_file_response), slot,
                          [](gpointer p, GClosure*) { delete static_cast<std::function<void(std::vector<std::string>)>*>(p); },
                          GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  bool hide(const std::string& label) override {
    WindowRecord* r = find(label);
    if (!r) return false;
    gtk_widget_hide(r->window);
    // Carried out by the X server before the answer: a screen grab that looks at the window next
    // must see it gone (see HostWindowHides).
    if (gtk_widget_get_realized(r->window)) gdk_display_sync(gtk_widget_get_display(r->window));
    return true;
  }

  bool show(const std::string& label) override {
    WindowRecord* r = find(label);
    if (!r) return false;
    gtk_widget_show(r->window);
    return true;
  }

  bool minimize(const std::string& label) override {
    WindowRecord* r = find(label);
    if (!r) return false;
    gtk_window_iconify(GTK_WINDOW(r->window));
    return true;
  }

  bool toggle_maximize(const std::string& label) override {
    WindowRecord* r = find(label);
    if (!r) return false;
    if (gtk_window_is_maximized(GTK_WINDOW(r->window)))
      gtk_window_unmaximize(GTK_WINDOW(r->window));
    else
      gtk_window_maximize(GTK_WINDOW(r->window));
    return true;
  }

  bool unminimize(const std::string& label) override {
    WindowRecord* r = find(label);
    if (!r) return false;
    gtk_window_deiconify(GTK_WINDOW(r->window));
    return true;
  }

  bool focus(const std::string& label) override {
    WindowRecord* r = find(label);
    if (!r) return false;
    gtk_window_present(GTK_WINDOW(r->window));
    // The keys go to the page, not to the window around it.
    gtk_widget_grab_focus(GTK_WIDGET(r->view));
    return true;
  }

  bool set_keep_above(const std::string& label, bool above) override {
    WindowRecord* r = find(label);
    if (!r) return false;
    gtk_window_set_keep_above(GTK_WINDOW(r->window), above);
    return true;
  }

  bool show_behind(const std::string& label) override {
    WindowRecord* r = find(label);
    if (!r) return false;
    GtkWindow* w = GTK_WINDOW(r->window);
    const gboolean focus_on_map = gtk_window_get_focus_on_map(w);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_widget_show(r->window);
    gtk_window_set_focus_on_map(w, focus_on_map);
    if (GdkWindow* gdk = gtk_widget_get_window(r->window)) gdk_window_lower(gdk);
    return true;
  }

  bool center(const std::string& label) override {
    WindowRecord* r = find(label);
    if (!r) return false;
    GtkWindow* w = GTK_WINDOW(r->window);
    GdkDisplay* display = gtk_widget_get_display(r->window);
    GdkWindow* gdk = gtk_widget_get_window(r->window);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) {
      gtk_window_set_position(w, GTK_WIN_POS_CENTER);
      return true;
    }
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    move_window(*r, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return true;
  }

  std::optional<WindowState> state(const std::string& label) const override {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    GtkWidget* w = it->second->window;
    WindowState s;
    s.visible = gtk_widget_get_visible(w);
    GdkWindow* gdk = gtk_widget_get_window(w);
    s.minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    s.maximized = gtk_window_is_maximized(GTK_WINDOW(w));
    s.focused = gtk_window_is_active(GTK_WINDOW(w));
    return s;
  }

  std::optional<std::string> start_dragging(const std::string& label) override {
    WindowRecord* r = find(label);
    if (!r) return "no window labelled " + label;
    if (!r->last_press) return "no pointer press to start dragging from";
    // Released already: it was a click, with nothing to move.
    r->drag_armed = r->button_held;
    return std::nullopt;
  }

  void evaluate_script(const std::string& label, const std::string& script) override {
    WindowRecord* r = find(label);
    if (!r) return;
    webkit_web_view_evaluate_javascript(r->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  void call_async_function(const std::string& label, const std::string& body,
                           std::function<void(bool, std::string)> done) override {
    WindowRecord* r = find(label);
    if (!r) {
      done(false, "no window labelled " + label);
      return;
    }
    if (!r->loaded) {
      r->waiting_calls.emplace_back(body, std::move(done));
      return;
    }
    start_call(r, body, std::move(done));
  }

  std::optional<std::string> create_tray(const TrayDescription& tray,
                                         std::function<void(const std::string& id)> on_item) override {
    if (tray_) return std::string("the tray already exists");
    std::string error;
    tray_ = make_indicator_tray(tray, std::move(on_item), &error);
    if (!tray_) return error;
    return std::nullopt;
  }

  bool set_tray_item_label(const std::string& id, const std::string& label) override {
    return tray_ && tray_->set_label(id, label);
  }

  bool set_tray_item_checked(const std::string& id, bool checked) override {
    return tray_ && tray_->set_checked(id, checked);
  }

  std::optional<bool> tray_item_checked(const std::string& id) const override {
    if (!tray_) return std::nullopt;
    return tray_->checked(id);
  }

  bool set_tray_item_enabled(const std::string& id, bool enabled) override {
    return tray_ && tray_->set_enabled(id, enabled);
  }

  std::optional<std::string> set_window_accelerators(const std::string& label, const std::vector<KeyBinding>& bindings,
                                                     std::function<void(const std::string& id)> on_activate) override {
    WindowRecord* r = find(label);
    if (!r) return "no window labelled " + label;
    std::vector<std::pair<guint, GdkModifierType>> keys;
    for (const auto& b : bindings) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(b.accelerator.c_str(), &key, &mods);
      if (key == 0) return "invalid accelerator: " + b.accelerator;
      keys.emplace_back(key, mods);
    }
    GtkAccelGroup* group = gtk_accel_group_new();
    for (std::size_t i = 0; i < bindings.size(); ++i) {
      auto* target = new AcceleratorTarget{on_activate, bindings[i].id};
      GClosure* closure = g_cclosure_new(G_CALLBACK(&GtkHost::on_accelerator), target,
                                         [](gpointer data, GClosure*) { delete static_cast<AcceleratorTarget*>(data); });
      gtk_accel_group_connect(group, keys[i].first, keys[i].second, GTK_ACCEL_VISIBLE, closure);
    }
    if (r->accelerators) {
      gtk_window_remove_accel_group(GTK_WINDOW(r->window), r->accelerators);
      g_object_unref(r->accelerators);
    }
    gtk_window_add_accel_group(GTK_WINDOW(r->window), group);
    r->accelerators = group;
    return std::nullopt;
  }

  std::optional<WindowPlacement> placement(const std::string& label) const override {
    WindowRecord* r = find(label);
    if (!r) return std::nullopt;
    GtkWindow* w = GTK_WINDOW(r->window);
    const int scale = std::max(1, gtk_widget_get_scale_factor(r->window));
    int x = 0, y = 0, width = 0, height = 0;
    window_position(*r, &x, &y);
    gtk_window_get_size(w, &width, &height);
    return WindowPlacement{{to_physical(x, scale), to_physical(y, scale), to_physical(width, scale),
                            to_physical(height, scale)},
                           scale};
  }

  bool move_to(const std::string& label, int x, int y) override {
    WindowRecord* r = find(label);
    if (!r) return false;
    const int scale = std::max(1, gtk_widget_get_scale_factor(r->window));
    move_window(*r, to_logical(x, scale), to_logical(y, scale));
    return true;
  }

  bool resize_to(const std::string& label, int width, int height) override {
    WindowRecord* r = find(label);
    if (!r) return false;
    const int scale = std::max(1, gtk_widget_get_scale_factor(r->window));
    const int w = std::max(1, to_logical(width, scale));
    const int h = std::max(1, to_logical(height, scale));
    if (r->fixed_size) hold_size(GTK_WINDOW(r->window), w, h);
    gtk_window_resize(GTK_WINDOW(r->window), w, h);
    return true;
  }

  bool monitor_of(const std::string& label, std::optional<MonitorArea>* monitor) const override {
    WindowRecord* r = find(label);
    if (!r) return false;
    // By the window's centre: a hidden window has no place on the screen but the one GTK keeps.
    int x = 0, y = 0, width = 0, height = 0;
    window_position(*r, &x, &y);
    gtk_window_get_size(GTK_WINDOW(r->window), &width, &height);
    GdkMonitor* found = gdk_display_get_monitor_at_point(gtk_widget_get_display(r->window), x + width / 2,
                                                         y + height / 2);
    if (found) *monitor = monitor_area(found);
    return true;
  }

  std::optional<MonitorArea> primary_monitor() const override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    return monitor_area(monitor);
  }

  bool set_focusable(const std::string& label, bool focusable) override {
    WindowRecord* r = find(label);
    if (!r) return false;
    gtk_window_set_accept_focus(GTK_WINDOW(r->window), focusable);
    return true;
  }

  bool set_pass_through(const std::string& label, bool pass_through) override {
    WindowRecord* r = find(label);
    if (!r) return false;
    if (pass_through) {
      cairo_region_t* nothing = cairo_region_create();
      gtk_widget_input_shape_combine_region(r->window, nothing);
      cairo_region_destroy(nothing);
    } else {
      gtk_widget_input_shape_combine_region(r->window, nullptr);
    }
    return true;
  }

  bool lower(const std::string& label) override {
    WindowRecord* r = find(label);
    if (!r) return false;
    if (GdkWindow* gdk = gtk_widget_get_window(r->window)) gdk_window_lower(gdk);
    return true;
  }

  std::optional<unsigned long> window_number(const std::string& label) override {
    WindowRecord* r = find(label);
    if (!r) return std::nullopt;
    gtk_widget_realize(r->window);
    GdkWindow* gdk = gtk_widget_get_window(r->window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
    return static_cast<unsigned long>(GDK_WINDOW_XID(gdk));
  }

  std::optional<std::string> set_backdrop(const std::string& label, const std::uint8_t* rgba, std::size_t byte_length,
                                          int width, int height) override {
    WindowRecord* r = find(label);
    if (!r) return std::string("no window");
    if (!gtk_widget_get_parent(GTK_WIDGET(r->view))) return std::string("FROZEN_CAPTURE_PREVIEW_PARENT_UNAVAILABLE");
    if (width <= 0 || height <= 0) return std::string("FROZEN_CAPTURE_BITMAP_LAYOUT_INVALID");
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      return std::string("FROZEN_CAPTURE_BITMAP_ALLOCATION_FAILED");
    }
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    if (!data || static_cast<std::size_t>(stride) < row) {
      cairo_surface_destroy(surface);
      return std::string("FROZEN_CAPTURE_BITMAP_LAYOUT_INVALID");
    }
    // Whole rows only; cairo keeps a pixel as one native-endian word 0x00RRGGBB.
    const std::size_t rows = std::min<std::size_t>(byte_length / row, static_cast<std::size_t>(height));
    for (std::size_t y = 0; y < rows; ++y) {
      const std::uint8_t* from = rgba + y * row;
      auto* to = reinterpret_cast<std::uint32_t*>(data + y * static_cast<std::size_t>(stride));
      for (int x = 0; x < width; ++x, from += 4)
        to[x] = (std::uint32_t{from[0]} << 16) | (std::uint32_t{from[1]} << 8) | std::uint32_t{from[2]};
    }
    cairo_surface_mark_dirty(surface);
    if (r->backdrop) cairo_surface_destroy(r->backdrop);
    r->backdrop = surface;
    gtk_widget_queue_draw(r->window);
    return std::nullopt;
  }

 private:
  // Paints the backdrop before the window's default handler draws the (transparent) web view.
  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    if (!r->backdrop) return FALSE;
    const int fw = cairo_image_surface_get_width(r->backdrop);
    const int fh = cairo_image_surface_get_height(r->backdrop);
    const int aw = gtk_widget_get_allocated_width(widget);
    const int ah = gtk_widget_get_allocated_height(widget);
    if (fw <= 0 || fh <= 0 || aw <= 0 || ah <= 0) return FALSE;
    cairo_save(cr);
    cairo_scale(cr, static_cast<double>(aw) / fw, static_cast<double>(ah) / fh);
    cairo_set_source_surface(cr, r->backdrop, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
  }

  static gboolean on_accelerator(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    auto* target = static_cast<AcceleratorTarget*>(data);
    if (target->on_activate) target->on_activate(target->id);
    return TRUE;
  }

  void set_up_context() {
    if (services_.data_folder.empty()) {
      context_ = webkit_web_context_new_ephemeral();
    } else {
      WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
          "base-data-directory", services_.data_folder.c_str(), "base-cache-directory",
          services_.cache_folder.empty() ? nullptr : services_.cache_folder.c_str(), nullptr);
      context_ = webkit_web_context_new_with_website_data_manager(data);
      g_object_unref(data);
    }
    webkit_web_context_register_uri_scheme(context_, kScheme, &GtkHost::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  }

  void stop() {
    mailbox_->stop();
    drops_->stop();
  }

  // Tells the program a drag of files came over `r`'s view or left it, once each way.
  void tell_file_drag(WindowRecord* r, bool over) {
    if (over && (r->file_drag_over || drops_->dropped || !drops_->pending_has_files())) return;
    if (!over && !r->file_drag_over) return;
    r->file_drag_over = over;
    if (services_.file_drag) services_.file_drag(r->label, over);
  }

  // The drop's list becomes the last drop, and the program hears of its files.
  void publish_drop(const std::string& label) {
    drops_->last = drops_->pending;
    if (drops_->last && services_.files_dropped) services_.files_dropped(label, *drops_->last);
  }

  WindowRecord* find(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  void start_call(WindowRecord* r, const std::string& body, std::function<void(bool, std::string)> done) {
    // The page writes the JSON itself: a value handed over from the web process loses the order of
    // its members.
    const std::string wrapped = "return JSON.stringify(await (async () => {\n" + body + "\n})());";
    std::erase_if(r->running_calls, [](const auto& c) { return !c->done; });
    auto call = std::make_shared<ScriptCall>(ScriptCall{std::move(done)});
    r->running_calls.push_back(call);
    webkit_web_view_call_async_javascript_function(
        r->view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, kScriptWorld, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<ScriptCall>> call(static_cast<std::shared_ptr<ScriptCall>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            std::string text = error ? error->message : "the script failed";
            if (error) g_error_free(error);
            (*call)->answer(false, std::move(text));
            return;
          }
          std::string text = "null";  // undefined and functions have no JSON form
          if (jsc_value_is_string(value)) {
            char* json = jsc_value_to_string(value);
            text = json;
            g_free(json);
          }
          g_object_unref(value);
          (*call)->answer(true, std::move(text));
        },
        new std::shared_ptr<ScriptCall>(std::move(call)));
  }

  // Answers every call the current document (or its ended web process) will never answer.
  static void end_running_calls(WindowRecord* r, const std::string& why) {
    auto calls = std::move(r->running_calls);
    r->running_calls.clear();
    for (auto& c : calls) c->answer(false, why);
  }

  // --- the URI scheme ------------------------------------------------------------------------

  // A page's start asks for some thirty files and makes its first calls, each within a few tens of
  // milliseconds of the last.
  static constexpr guint kRequestsQuietMs = 1000;

  void arm_requests_quiet() {
    if (!services_.requests_quiet) return;
    if (requests_quiet_source_) g_source_remove(requests_quiet_source_);
    requests_quiet_source_ = g_timeout_add(kRequestsQuietMs, &GtkHost::on_requests_quiet, this);
  }

  static gboolean on_requests_quiet(gpointer data) {
    auto* self = static_cast<GtkHost*>(data);
    self->requests_quiet_source_ = 0;
    self->services_.requests_quiet();
    return G_SOURCE_REMOVE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkHost*>(data)->handle_request(request);
  }

  void handle_request(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_uri(uri)) {
      finish_request(request, text_reply(404, "not found"));
      return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* path_c = webkit_uri_scheme_request_get_path(request);
    std::string path = path_c ? path_c : "/";
    if (!method || g_strcmp0(method, "GET") == 0 || g_strcmp0(method, "HEAD") == 0) {
      finish_request(request, services_.serve_asset(path));
      arm_requests_quiet();
      return;
    }
    if (g_strcmp0(method, "POST") != 0) {
      finish_request(request, text_reply(405, "method not allowed"));
      return;
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto it = views_.find(view);
    if (it == views_.end()) {
      finish_request(request, text_reply(404, "not found"));
      return;
    }
    arm_requests_quiet();
    IpcRequest ipc;
    ipc.path = std::move(path);
    ipc.webview_label = it->second->label;
    const char* page = webkit_web_view_get_uri(view);
    ipc.page_uri = page ? page : "";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          headers,
          [](const char* name, const char* value, gpointer list) {
            static_cast<HeaderList*>(list)->emplace_back(name, value);
          },
          &ipc.headers);
    }
    if (!read_body(request, ipc.body)) {
      finish_request(request, text_reply(413, "request body too large"));
      return;
    }
    g_object_ref(request);
    auto pending = std::make_shared<PendingRequest>(mailbox_, request);
    services_.call(std::move(ipc), [pending](HttpReply reply) { pending->answer(std::move(reply)); });
  }

  bool read_body(WebKitURISchemeRequest* request, std::vector<std::uint8_t>& out) {
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return true;
    bool fits = true;
    std::uint8_t buffer[65536];
    for (;;) {
      gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
      if (n <= 0) break;
      if (services_.max_body_bytes && out.size() + static_cast<std::size_t>(n) > services_.max_body_bytes) {
        fits = false;
        break;
      }
      out.insert(out.end(), buffer, buffer + n);
    }
    g_object_unref(in);
    return fits;
  }

  // One scheme request waiting for its reply, which may come on any thread: finishing happens on the
  // GTK thread. A reply that never comes still finishes the request (status 500) so the page's
  // promise settles.
  class PendingRequest {
   public:
    PendingRequest(std::shared_ptr<Mailbox> mailbox, WebKitURISchemeRequest* request)
        : mailbox_(std::move(mailbox)), request_(request) {}
    ~PendingRequest() {
      if (!answered_.exchange(true)) deliver(text_reply(500, "the call ended without a reply"));
    }
    void answer(HttpReply reply) {
      if (answered_.exchange(true)) return;
      deliver(std::move(reply));
    }

   private:
    void deliver(HttpReply reply) {
      WebKitURISchemeRequest* request = request_;
      auto finish = [request, reply = std::move(reply)] {
        finish_request(request, reply);
        g_object_unref(request);
      };
      if (mailbox_->on_main_thread())
        finish();
      else
        mailbox_->post(std::move(finish));  // after stop the process is ending: nothing to finish
    }
    std::shared_ptr<Mailbox> mailbox_;
    WebKitURISchemeRequest* request_;
    std::atomic<bool> answered_{false};
  };

  // --- signals -------------------------------------------------------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    // A link meant for a new window (or clicked with Ctrl or Shift) goes to the opener, which judges it.
    auto hand_to_opener = [r](WebKitNavigationAction* action) {
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const auto& open = r->host->services_.open_link;
      if (open && uri) open(r->label, uri);
    };
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        hand_to_opener(
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const guint modifiers = webkit_navigation_action_get_modifiers(action);
        if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            webkit_navigation_action_get_mouse_button(action) == 1 &&
            (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0) {
          hand_to_opener(action);
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (is_app_uri(uri))
          webkit_policy_decision_use(decision);
        else
          webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      default:
        return FALSE;
    }
  }

  static void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto& done = *static_cast<std::function<void(int)>*>(data);
    const int chosen = response >= 0 ? static_cast<int>(response) : -1;
    auto answer = std::move(done);
    done = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (answer) answer(chosen);
  }

  static void on_file_response(GtkNativeDialog* chooser, gint response, gpointer data) {
    auto& done = *static_cast<std::function<void(std::vector<std::string>)>*>(data);
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
      for (GSList* f = files; f; f = f->next) {
        paths.emplace_back(static_cast<const char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    auto answer = std::move(done);
    done = nullptr;
    g_object_unref(chooser);
    if (answer) answer(std::move(paths));
  }

  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    if (r->host->services_.focus_gained) r->host->services_.focus_gained(r->label);
    return FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    const auto& page_load = r->host->services_.page_load;
    const std::string label = r->label;  // the program's handler may close the window
    if (page_load && event == WEBKIT_LOAD_STARTED) page_load(label, false);
    if (event == WEBKIT_LOAD_COMMITTED) {
      // A new document: the subscriptions and the script calls of the old one end with it.
      end_running_calls(r, "the page was replaced while the script ran");
      if (r->host->services_.web_view_reset) r->host->services_.web_view_reset(r->label);
    } else if (event == WEBKIT_LOAD_FINISHED && !r->loaded) {
      r->loaded = true;
      auto calls = std::move(r->waiting_calls);
      r->waiting_calls.clear();
      for (auto& [body, done] : calls) r->host->start_call(r, body, std::move(done));
    }
    if (page_load && event == WEBKIT_LOAD_FINISHED) page_load(label, true);
  }

  // A crashed web process leaves the window blank and its calls unanswered: the calls fail and the
  // page loads again in a new process, where new calls wait for it.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    const bool memory = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
    g_warning("the web process of window %s ended (%s); loading the page again", r->label.c_str(),
              memory ? "over its memory limit" : "crashed");
    end_running_calls(r, "the page's web process ended while the script ran");
    if (r->host->services_.web_view_reset) r->host->services_.web_view_reset(r->label);
    r->loaded = false;
    webkit_web_view_reload(view);
  }

  // TRUE shows no menu: nothing editable was under the pointer.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return keep_editing_items(menu) ? TRUE : FALSE;
  }

  static gboolean on_button_press(GtkWidget* view, GdkEventButton* event, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    if (event->type == GDK_BUTTON_PRESS) {
      r->last_press = PointerPress{event->button, event->x_root, event->y_root, event->time};
      r->button_held = true;
      r->drag_armed = false;
    }
    r->tooltip_held = true;
    gtk_widget_set_has_tooltip(view, FALSE);
    return FALSE;  // the page still gets the press
  }

  // A pointer that moved away from its press lets tooltips come again (the engine turns them on
  // with its next change of the text under the pointer).
  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    if (r->last_press && event->button == r->last_press->button) {
      r->button_held = false;
      r->drag_armed = false;
    }
    return FALSE;
  }

  static gboolean on_motion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    if (r->drag_armed && r->button_held && r->last_press) {
      const double dx = event->x_root - r->last_press->x_root;
      const double dy = event->y_root - r->last_press->y_root;
      if (gtk_drag_check_threshold(view, 0, 0, static_cast<gint>(dx), static_cast<gint>(dy))) {
        r->drag_armed = false;
        gtk_window_begin_move_drag(GTK_WINDOW(r->window), static_cast<gint>(r->last_press->button),
                                   static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
      }
    }
    if (r->tooltip_held && r->last_press) {
      constexpr double kMoved = 4;
      const double dx = event->x_root - r->last_press->x_root;
      const double dy = event->y_root - r->last_press->y_root;
      if (dx * dx + dy * dy > kMoved * kMoved) r->tooltip_held = false;
    }
    return FALSE;
  }

  static void on_has_tooltip(GtkWidget* view, GParamSpec*, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    if (r->tooltip_held && gtk_widget_get_has_tooltip(view)) gtk_widget_set_has_tooltip(view, FALSE);
  }

  static void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                    guint, gpointer user) {
    auto* r = static_cast<WindowRecord*>(user);
    if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
    gchar** list = gtk_selection_data_get_uris(data);
    if (!list) return;  // the source sent nothing usable
    DropBox& box = *r->host->drops_;
    box.enter(context);
    std::vector<std::string> uris;
    for (gchar** uri = list; *uri; ++uri) uris.emplace_back(*uri);
    g_strfreev(list);
    box.pending = std::move(uris);
    if (box.dropped) r->host->publish_drop(r->label);
    else r->host->tell_file_drag(r, true);  // WebKit asks for the list while the drag is over the view
  }

  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user) {
    auto* r = static_cast<WindowRecord*>(user);
    DropBox& box = *r->host->drops_;
    box.enter(context);
    r->host->tell_file_drag(r, true);
    return FALSE;  // WebKit answers the drag itself
  }

  // Also just before a drop (GTK leaves the view first).
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer user) {
    auto* r = static_cast<WindowRecord*>(user);
    r->host->tell_file_drag(r, false);
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user) {
    auto* r = static_cast<WindowRecord*>(user);
    DropBox& box = *r->host->drops_;
    box.enter(context);
    box.dropped = true;
    // A drop without a list (so far) is no drop of files: an older list must not answer for it.
    if (box.pending)
      r->host->publish_drop(r->label);
    else
      box.last.reset();
    return FALSE;  // WebKit performs the drop itself
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    const auto& ask = r->host->services_.close_requested;
    if (ask && !ask(r->label)) return TRUE;  // kept open
    return FALSE;
  }

  static void on_map(GtkWidget*, gpointer data) { static_cast<WindowRecord*>(data)->mapped_once = true; }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    if (event->width != r->width || event->height != r->height) {
      r->width = event->width;
      r->height = event->height;
      if (r->host->services_.emit) {
        std::string payload =
            "{\"width\":" + std::to_string(event->width) + ",\"height\":" + std::to_string(event->height) + "}";
        r->host->services_.emit("window-resized", payload, r->label);
      }
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    GtkHost* host = r->host;
    std::string label = r->label;
    auto calls = std::move(r->waiting_calls);
    auto running = std::move(r->running_calls);
    if (r->accelerators) g_object_unref(r->accelerators);
    if (r->backdrop) cairo_surface_destroy(r->backdrop);
    host->views_.erase(r->view);
    host->windows_.erase(label);  // frees r
    for (auto& [body, done] : calls) done(false, "the window " + label + " closed");
    for (auto& c : running) c->answer(false, "the window " + label + " closed");
    if (host->services_.web_view_reset) host->services_.web_view_reset(label);
    if (host->services_.window_destroyed) host->services_.window_destroyed(label);
  }

  Services services_;
  std::shared_ptr<Mailbox> mailbox_ = Mailbox::make();
  std::shared_ptr<DropBox> drops_ = std::make_shared<DropBox>();

  WebKitWebContext* context_ = nullptr;
  guint requests_quiet_source_ = 0;
  std::unique_ptr<IndicatorTray> tray_;
  std::map<std::string, std::unique_ptr<WindowRecord>> windows_;
  std::map<WebKitWebView*, WindowRecord*> views_;
};

}  // namespace
}  // namespace tova::gui

extern "C" __attribute__((visibility("default"))) bool tovaline_gui_alert(const char* title, const char* message) {
  tova::keep_off_missing_session_bus();
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // A critical alert in plain text: "%s" keeps markup and format directives out of it.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message);
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

extern "C" __attribute__((visibility("default"))) tova::gui::Host* tovaline_gui_create(
    int abi, const tova::gui::Services* services, std::string* error) {
  using namespace tova::gui;
  if (abi != kModuleAbi) {
    if (error) *error = "the GUI module is of another build (interface " + std::to_string(kModuleAbi) +
                        ", asked for " + std::to_string(abi) + ")";
    return nullptr;
  }
  auto host = std::make_unique<GtkHost>(*services);
  std::string reason;
  if (!host->start(&reason)) {
    if (error) *error = std::move(reason);
    return nullptr;
  }
  return host.release();
}
