/*
 * Splits a test screen into two RandR monitors for the lifetime of an object. The constructor sets
 * them over its own connection and keeps their name atoms, which made() checks and the destructor
 * uses to delete them. When the display does not open or has no output, both atoms stay 0 and
 * nothing is deleted.
 */
#include "support/x_monitors.h"

// Last: Xlib defines Status, None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace tova::testing {

struct TwoMonitors::Parts {
  Display* dpy = nullptr;
  Window root = 0;
  int width = 0;
  int height = 0;
  Atom left = 0;
  Atom right = 0;

  Atom add(const char* name, int x, int w, Bool primary, RROutput output) {
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy, output ? 1 : 0);
    if (!m) return 0;
    m->name = XInternAtom(dpy, name, False);
    m->primary = primary;
    m->automatic = False;
    m->x = x;
    m->y = 0;
    m->width = w;
    m->height = height;
    // The size in millimetres assumes four pixels per millimetre, about 100 dpi: a half 640 pixels
    // wide becomes 160 mm.
    m->mwidth = w / 4;
    m->mheight = height / 4;
    if (output) m->outputs[0] = output;
    XRRSetMonitor(dpy, root, m);
    const Atom atom = m->name;
    XRRFreeMonitors(m);
    return atom;
  }
};

TwoMonitors::TwoMonitors(const std::string& display) : parts_(std::make_unique<Parts>()) {
  Parts& p = *parts_;
  p.dpy = XOpenDisplay(display.c_str());
  if (!p.dpy) return;
  p.root = DefaultRootWindow(p.dpy);
  p.width = DisplayWidth(p.dpy, DefaultScreen(p.dpy));
  p.height = DisplayHeight(p.dpy, DefaultScreen(p.dpy));
  XRRScreenResources* resources = XRRGetScreenResources(p.dpy, p.root);
  if (!resources || resources->noutput < 1) {
    if (resources) XRRFreeScreenResources(resources);
    return;
  }
  // The left one takes the screen's output, so the output's own monitor over the whole screen
  // gives way; the right one is a monitor of no output.
  p.left = p.add("TOVA-LEFT", 0, p.width / 2, True, resources->outputs[0]);
  // Takes the rest, not a second half, so an odd width leaves no gap: 1281 gives 640 and 641.
  p.right = p.add("TOVA-RIGHT", p.width / 2, p.width - p.width / 2, False, 0);
  XRRFreeScreenResources(resources);
  XSync(p.dpy, False);
}

TwoMonitors::~TwoMonitors() {
  Parts& p = *parts_;
  if (!p.dpy) return;
  // Monitors belong to the server and outlive the connection that set them, so they are deleted by
  // name.
  if (p.left) XRRDeleteMonitor(p.dpy, p.root, p.left);
  if (p.right) XRRDeleteMonitor(p.dpy, p.root, p.right);
  XSync(p.dpy, False);
  XCloseDisplay(p.dpy);
}

bool TwoMonitors::made() const { return parts_->left && parts_->right; }
int TwoMonitors::width() const { return parts_->width; }
int TwoMonitors::height() const { return parts_->height; }

}  // namespace tova::testing
