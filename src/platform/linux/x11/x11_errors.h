// The program's own X connections share one error handler: an error on one of them (a window that
// went away between two requests) is expected and ignored, and its code kept for take_error; errors
// on other connections (GDK's) go to the handler that was installed before.
#pragma once

// Xlib's display type, declared as Xlib does, so this header brings none of Xlib's macros.
typedef struct _XDisplay Display;

namespace tova::x11 {

void ignore_errors_on(Display* display);
void stop_ignoring_errors_on(Display* display);
// The code of the first error on `display` (one given to ignore_errors_on) since the previous call;
// 0 when there was none. Call it after XSync to learn whether the requests before were refused.
int take_error(Display* display);

}  // namespace tova::x11
