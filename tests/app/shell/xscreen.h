// The X screen as the X server holds it, read through Xlib on a connection of its own: the
// window manager's presence, the frame of a top-level window (decorations included), whose
// transient a window is and how the manager stacks and activates its windows, and the pixels of
// a part of the screen. Kept apart so that Xlib's macros meet no Qt header.
#pragma once

#include <QImage>
#include <QList>
#include <QRect>

namespace xscreen {

// Opens the connection to $DISPLAY; false when there is no X server.
bool open();
void close();
// The root window's size in device pixels.
QSize screenSize();
// The screen's dots per inch, from its size in pixels and in millimetres.
int dotsPerInch();
// True once an EWMH window manager runs on the screen and manages the windows mapped on it,
// waiting up to ms.
bool waitForWindowManager(int ms);
// The window manager's name, as it announces itself.
QString windowManagerName();
// The rectangle, in device pixels of the screen, of the top-level window that holds the X
// window id (the manager's frame when it reparented the window). Empty when unknown.
QRect frameOf(unsigned long window);
// The window that the X window id is transient for (its WM_TRANSIENT_FOR), or 0.
unsigned long transientFor(unsigned long window);
// The window manager's client windows from bottom to top (_NET_CLIENT_LIST_STACKING).
QList<unsigned long> stacking();
// The client window the window manager has made active (_NET_ACTIVE_WINDOW), or 0.
unsigned long activeWindow();
// The screen's pixels in rect (device pixels), read from the X server after it has handled
// every request made so far.
QImage grab(const QRect &rect);

}  // namespace xscreen
