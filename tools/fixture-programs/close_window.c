/* close_window TITLE [SECONDS]: waits until a mapped top-level X11 window titled TITLE
 * exists, then asks it to close the way a window manager does (a WM_PROTOCOLS client
 * message carrying WM_DELETE_WINDOW).
 * close_window --tap FX,FY TITLE [SECONDS]: waits for the window the same way, then clicks
 * the left mouse button through XTest at the fraction FX, FY of its width and height.
 * Exit 0 once the request or the click was sent, 1 when no such window appeared in time
 * (default 15 s), 2 on bad arguments, 77 when no X display can be opened or it has no
 * XTest (the caller's test skips). */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const long kPollMs = 50;

static int title_is(Display* display, Window window, Atom net_wm_name, Atom utf8, const char* title) {
  int same = 0;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* text = NULL;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &text) == Success &&
      text) {
    same = strcmp((const char*)text, title) == 0;
    XFree(text);
    if (same) return 1;
  }
  char* name = NULL;
  if (XFetchName(display, window, &name) && name) {
    same = strcmp(name, title) == 0;
    XFree(name);
  }
  return same;
}

static int takes_delete(Display* display, Window window, Atom delete_window) {
  Atom* protocols = NULL;
  int count = 0, found = 0;
  if (XGetWMProtocols(display, window, &protocols, &count)) {
    for (int i = 0; i < count; ++i)
      if (protocols[i] == delete_window) found = 1;
    XFree(protocols);
  }
  return found;
}

/* Depth-first search below `parent` for a viewable window with the title that takes
 * WM_DELETE_WINDOW; 0 when there is none. */
static Window find_window(Display* display, Window parent, Atom net_wm_name, Atom utf8,
                          Atom delete_window, const char* title, int depth) {
  Window root, up, *children = NULL, found = 0;
  unsigned count = 0;
  if (depth > 8 || !XQueryTree(display, parent, &root, &up, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    Window w = children[i];
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, w, &attributes)) continue;
    if (attributes.map_state == IsViewable && title_is(display, w, net_wm_name, utf8, title) &&
        takes_delete(display, w, delete_window))
      found = w;
    else
      found = find_window(display, w, net_wm_name, utf8, delete_window, title, depth + 1);
  }
  if (children) XFree(children);
  return found;
}

/* A window that goes away while it is being looked at is not an error. */
static int ignore_errors(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  return 0;
}

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* A left click at the fraction (fx, fy) of the window. The window gets a moment to settle
 * after it is mapped, and the pointer enters it from outside, so that the client has the
 * pointer's focus before the button goes down. */
static int tap(Display* display, Window w, double fx, double fy) {
  XWindowAttributes attributes;
  Window child;
  int x = 0, y = 0, ox = 0, oy = 0;
  pause_ms(300);
  if (!XGetWindowAttributes(display, w, &attributes)) return 0;
  int wx = (int)(fx * attributes.width), wy = (int)(fy * attributes.height);
  if (!XTranslateCoordinates(display, w, DefaultRootWindow(display), wx, wy, &x, &y, &child)) return 0;
  if (!XTranslateCoordinates(display, w, DefaultRootWindow(display), -1, -1, &ox, &oy, &child)) return 0;
  XTestFakeMotionEvent(display, -1, ox > 0 ? ox : 0, oy > 0 ? oy : 0, CurrentTime);
  XSync(display, False);
  pause_ms(100);
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSync(display, False);
  pause_ms(100);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XSync(display, False);
  pause_ms(50);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  printf("close_window: tapped 0x%lx at %d,%d of %dx%d (screen %d,%d)\n", (unsigned long)w, wx, wy,
         attributes.width, attributes.height, x, y);
  return 1;
}

int main(int argc, char** argv) {
  int tapping = argc > 1 && strcmp(argv[1], "--tap") == 0;
  double fx = 0, fy = 0;
  if (tapping) {
    char* end = NULL;
    if (argc < 4 || argc > 5) {
      fprintf(stderr, "usage: close_window --tap FX,FY TITLE [SECONDS]\n");
      return 2;
    }
    fx = strtod(argv[2], &end);
    if (!end || *end != ',') {
      fprintf(stderr, "close_window: --tap takes FX,FY (fractions of the window)\n");
      return 2;
    }
    fy = strtod(end + 1, &end);
    if (!end || *end != 0 || fx < 0 || fx > 1 || fy < 0 || fy > 1) {
      fprintf(stderr, "close_window: --tap takes FX,FY, each 0..1\n");
      return 2;
    }
    argv += 2;
    argc -= 2;
  }
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: close_window TITLE [SECONDS]\n");
    return 2;
  }
  const char* title = argv[1];
  long seconds = argc == 3 ? strtol(argv[2], NULL, 10) : 15;
  if (seconds <= 0 || seconds > 600) {
    fprintf(stderr, "close_window: SECONDS must be 1..600\n");
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "close_window: no X display (DISPLAY=%s)\n", getenv("DISPLAY") ? getenv("DISPLAY") : "");
    return 77;
  }
  int event_base, error_base, major, minor;
  if (tapping && !XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    fprintf(stderr, "close_window: the X display has no XTest extension\n");
    XCloseDisplay(display);
    return 77;
  }
  XSetErrorHandler(ignore_errors);
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Window root = DefaultRootWindow(display);

  for (long waited = 0; waited <= seconds * 1000; waited += kPollMs) {
    Window w = find_window(display, root, net_wm_name, utf8, delete_window, title, 0);
    if (w && tapping) {
      int sent = tap(display, w, fx, fy);
      XCloseDisplay(display);
      return sent ? 0 : 1;
    }
    if (w) {
      XEvent event;
      memset(&event, 0, sizeof event);
      event.xclient.type = ClientMessage;
      event.xclient.window = w;
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = (long)delete_window;
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(display, w, False, NoEventMask, &event);
      XSync(display, False);
      printf("close_window: sent WM_DELETE_WINDOW to 0x%lx \"%s\" after %ld ms\n", (unsigned long)w, title,
             waited);
      XCloseDisplay(display);
      return 0;
    }
    struct timespec pause = {0, kPollMs * 1000000L};
    nanosleep(&pause, NULL);
  }
  fprintf(stderr, "close_window: no viewable window titled \"%s\" within %ld s\n", title, seconds);
  XCloseDisplay(display);
  return 1;
}
