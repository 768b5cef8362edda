#include "native/tolvan/app/loading_splash.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <new>

#include "native/tolvan/app/shell_client.h"

namespace tolvan::shell {
namespace {

struct Splash {
  Display* display = nullptr;
  XImage* image = nullptr;  // over the pixels below
  std::string pixels;
  Window window = 0;
  bool fromStart = false;  // put up by ShowStartSplash, before the client existed
};
Splash splash;  // UI thread only

void DropSplash() {
  if (splash.image) {
    splash.image->data = nullptr;  // the buffer is ours
    XDestroyImage(splash.image);
  }
  if (splash.display) XCloseDisplay(splash.display);  // which removes the window
  splash = {};
}

// The first event of the new window (its Expose), waited for at most a few
// seconds: a server that never answers must not hold the UI thread.
void WaitForFirstEvent(Display* d) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!XPending(d)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) < 0 && errno != EINTR) return;
  }
  XEvent e;
  XNextEvent(d, &e);
}

}  // namespace

SplashPicture ReadSplashPicture(const std::string& path) {
  SplashPicture pic;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    pic.nothingRead = true;
    pic.pixels.assign(size_t(pic.width) * size_t(pic.height) * 4, char(0xFF));
    return pic;
  }
  unsigned char head[2];
  bool read = false;
  if (std::fread(head, 1, 2, f) == 2) {
    pic.width = head[0] | head[1] << 8;
    read = true;
  }
  if (std::fread(head, 1, 2, f) == 2) {
    pic.height = head[0] | head[1] << 8;
    read = true;
  }
  uint64_t bytes = uint64_t(pic.width) * uint64_t(pic.height) * 4;
  if (bytes == 0 || bytes > 0x7FFFFFFF) {
    // Outside the format: the blank picture, without reading on.
    pic.width = 500;
    pic.height = 300;
    bytes = 500 * 300 * 4;
    std::fseek(f, 0, SEEK_END);
  }
  try {
    pic.pixels.assign(size_t(bytes), char(0xFF));
    size_t got = std::fread(pic.pixels.data(), 1, pic.pixels.size(), f);
    read = read || got > 0;
  } catch (const std::bad_alloc&) {
    pic.pixels.clear();
  }
  std::fclose(f);
  pic.nothingRead = !read;
  return pic;
}

namespace {

// Replaces any open splash with a new one.
void OpenSplash() {
  DropSplash();
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  splash.display = d;
  SplashPicture pic = ReadSplashPicture("./loading.pixel");
  if (pic.nothingRead) {
    std::fputs("Image data does not exist\n", stdout);
    std::fflush(stdout);
  }
  int screen = DefaultScreen(d);
  int x = (DisplayWidth(d, screen) - pic.width) / 2;
  int y = (DisplayHeight(d, screen) - pic.height) / 2;
  splash.window = XCreateSimpleWindow(d, RootWindow(d, screen), x, y, unsigned(pic.width), unsigned(pic.height), 1,
                                      BlackPixel(d, screen), WhitePixel(d, screen));
  XSelectInput(d, splash.window, ExposureMask);
  // The window type goes on before the mapping: window managers read it then.
  Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(d, splash.window, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&dock), 1);
  XMapWindow(d, splash.window);
  if (!pic.pixels.empty()) {
    splash.pixels = std::move(pic.pixels);
    splash.image = XCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap, 0,
                                splash.pixels.data(), unsigned(pic.width), unsigned(pic.height), 32, pic.width * 4);
  }
  XFlush(d);
  WaitForFirstEvent(d);
  if (splash.image) {
    XPutImage(d, splash.window, DefaultGC(d, screen), splash.image, 0, 0, 0, 0, unsigned(pic.width),
              unsigned(pic.height));
  }
  XFlush(d);
}

}  // namespace

void ShowStartSplash() {
  OpenSplash();
  splash.fromStart = splash.display != nullptr;
}

void ShowLoadingSplash(ShellClient& client) {
  client.SetSplashShowing(true);
  // The splash of the start is this one: it stays as it is.
  if (splash.fromStart) {
    splash.fromStart = false;
    return;
  }
  OpenSplash();
}

void CloseLoadingSplash(ShellClient& client) {
  if (!client.splashShowing()) return;
  client.SetSplashShowing(false);
  DropSplash();
}

unsigned long LoadingSplashWindow() { return splash.display ? splash.window : 0; }

}  // namespace tolvan::shell
