// The program's own X connections share one error handler: an error on one of them (a window that
// went away between two requests) is expected and ignored; errors on other connections (GDK's) go
// to the handler that was installed before.
#pragma once

// Xlib's display type, declared as Xlib does, so this header brings none of Xlib's macros.
typedef struct _XDisplay Display;

namespace tova::x11 {

void ignore_errors_on(Display* display);
void stop_ignoring_errors_on(Display* display);

}  // namespace tova::x11
