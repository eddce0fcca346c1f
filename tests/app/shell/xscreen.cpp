/*
 * Wraps one shared Xlib connection, opened by open() and dropped by close(), for reading screen
 * and window-manager state. The queries read the root window's EWMH properties through
 * windowListProperty, walk the window tree up to a manager's frame, and copy root-window pixels
 * into a QImage. While no display is open, each query returns an empty value, 0 or false. Most
 * queries call XSync first, so requests already sent (such as mapping a window) reach the server
 * before its state is read.
 */
#include "xscreen.h"

#include <QElapsedTimer>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace xscreen {

namespace {

Display *g_display = nullptr;

// The window ids held in a WINDOW list property of w.
QList<unsigned long> windowListProperty(::Window w, const char *name) {
  QList<unsigned long> out;
  // Passing True asks only for an atom that already exists: if no client ever interned the name,
  // no window can carry the property, and the list is empty.
  Atom atom = XInternAtom(g_display, name, True);
  if (atom == 0) return out;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  // At most 4096 32-bit items are read, and only a WINDOW property in format 32 is used. Xlib
  // hands format-32 data back as an array of longs, which is why it is read as ::Window.
  if (XGetWindowProperty(g_display, w, atom, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    const ::Window *ids = reinterpret_cast<::Window *>(data);
    for (unsigned long i = 0; i < count; ++i) out << ids[i];
  }
  if (data) XFree(data);
  return out;
}

// The window id held in a WINDOW property of w, or 0.
::Window windowProperty(::Window w, const char *name) { return windowListProperty(w, name).value(0); }

}  // namespace

bool open() {
  // Calling open again reuses the connection; a null name makes Xlib use the DISPLAY environment
  // variable.
  if (!g_display) g_display = XOpenDisplay(nullptr);
  return g_display != nullptr;
}

void close() {
  if (g_display) XCloseDisplay(g_display);
  g_display = nullptr;
}

QSize screenSize() {
  if (!g_display) return {};
  const int s = DefaultScreen(g_display);
  return {DisplayWidth(g_display, s), DisplayHeight(g_display, s)};
}

int dotsPerInch() {
  if (!g_display) return 0;
  const int s = DefaultScreen(g_display);
  // Pixels per millimetre times 25.4: 1920 pixels over 508 mm gives 96. A width of zero
  // millimetres returns 0 instead of dividing by it.
  return DisplayWidthMM(g_display, s) > 0 ? qRound(DisplayWidth(g_display, s) * 25.4 / DisplayWidthMM(g_display, s)) : 0;
}

bool waitForWindowManager(int ms) {
  QElapsedTimer t;
  t.start();
  if (!g_display) return false;
  const ::Window root = DefaultRootWindow(g_display);
  for (;;) {
    // The manager names a child window of its own on the root, and that child names itself.
    const ::Window check = windowProperty(root, "_NET_SUPPORTING_WM_CHECK");
    if (check && windowProperty(check, "_NET_SUPPORTING_WM_CHECK") == check) break;
    // One deadline, measured from entry, covers both this wait and the probe below.
    if (t.elapsed() > ms) return false;
    QThread::msleep(20);
  }
  // It names itself before it has read its configuration, and a window mapped meanwhile can be
  // lost: it is never shown. A probe window that the manager lists shows it at work; the probe
  // asks again each second.
  const ::Window probe = XCreateSimpleWindow(g_display, root, 0, 0, 8, 8, 0, 0, 0);
  bool managed = false;
  while (!managed && t.elapsed() <= ms) {
    // Each outer round maps the probe again and flushes with XSync, then polls the client list
    // every 20 ms for up to a second.
    XMapWindow(g_display, probe);
    XSync(g_display, False);
    QElapsedTimer round;
    round.start();
    while (!(managed = windowListProperty(root, "_NET_CLIENT_LIST").contains(probe)) && round.elapsed() < 1000)
      QThread::msleep(20);
  }
  // The probe is destroyed whether or not it was ever listed, so a failed wait leaves no window
  // behind.
  XDestroyWindow(g_display, probe);
  XSync(g_display, False);
  return managed;
}

QString windowManagerName() {
  if (!g_display) return {};
  const ::Window check = windowProperty(DefaultRootWindow(g_display), "_NET_SUPPORTING_WM_CHECK");
  if (!check) return {};
  Atom name = XInternAtom(g_display, "_NET_WM_NAME", True), utf8 = XInternAtom(g_display, "UTF8_STRING", True);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  QString out;
  // 64 units of 32 bits allow up to 256 bytes of name; with format 8 the count is the number of
  // bytes.
  if (name && XGetWindowProperty(g_display, check, name, 0, 64, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data)
    out = QString::fromUtf8(reinterpret_cast<char *>(data), int(count));
  if (data) XFree(data);
  return out;
}

QRect frameOf(unsigned long window) {
  if (!g_display || !window) return {};
  XSync(g_display, False);
  const ::Window root = DefaultRootWindow(g_display);
  ::Window w = window;
  for (;;) {
    ::Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(g_display, w, &r, &parent, &children, &n)) return {};
    if (children) XFree(children);
    // Climbing stops at the window whose parent is the root: for a reparented client that is the
    // manager's frame, otherwise the window itself, and its x and y are then root coordinates.
    if (parent == root || parent == 0) break;
    w = parent;
  }
  XWindowAttributes a;
  if (!XGetWindowAttributes(g_display, w, &a)) return {};
  // The border lies outside width and height, so it is added on both sides.
  return QRect(a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width);
}

unsigned long transientFor(unsigned long window) {
  if (!g_display || !window) return 0;
  XSync(g_display, False);
  ::Window owner = 0;
  return XGetTransientForHint(g_display, window, &owner) ? owner : 0;
}

QList<unsigned long> stacking() {
  if (!g_display) return {};
  XSync(g_display, False);
  return windowListProperty(DefaultRootWindow(g_display), "_NET_CLIENT_LIST_STACKING");
}

unsigned long activeWindow() {
  if (!g_display) return 0;
  XSync(g_display, False);
  return windowProperty(DefaultRootWindow(g_display), "_NET_ACTIVE_WINDOW");
}

QImage grab(const QRect &rect) {
  if (!g_display || rect.isEmpty()) return {};
  XSync(g_display, False);
  XImage *image = XGetImage(g_display, DefaultRootWindow(g_display), rect.x(), rect.y(), unsigned(rect.width()),
                            unsigned(rect.height()), AllPlanes, ZPixmap);
  if (!image) return {};
  QImage out(rect.size(), QImage::Format_RGB32);
  // For 32-bit little-endian pixels, whole rows are copied; bytes_per_line is the source stride,
  // since X may pad each row.
  if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {
    for (int y = 0; y < rect.height(); ++y)
      memcpy(out.scanLine(y), image->data + y * image->bytes_per_line, size_t(rect.width()) * 4);
  } else {
    for (int y = 0; y < rect.height(); ++y)
      for (int x = 0; x < rect.width(); ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        // Otherwise each pixel is masked per channel and shifted down by 16, 8 and 0 bits:
        // 0x336699 gives red 0x33, green 0x66, blue 0x99.
        out.setPixel(x, y, qRgb(int((p & image->red_mask) >> 16), int((p & image->green_mask) >> 8), int(p & image->blue_mask)));
      }
  }
  XDestroyImage(image);
  return out;
}

}  // namespace xscreen
