// The loading splash: a small undecorated dock window on a display
// connection of its own, showing the picture "./loading.pixel" while the
// backend and the page start. Drawn once; UI thread only.
#pragma once

#include <cstdint>
#include <string>

namespace tolvan::shell {

class ShellClient;

// The picture file: width and height (2 bytes each, little-endian), then
// width x height pixels of 4 bytes (blue, green, red, unused on the usual
// display), row after row, no padding.
struct SplashPicture {
  int width = 500;
  int height = 300;
  // width x height x 4 bytes; missing pixels are white. Empty when the
  // buffer could not be had (the window then shows without the picture).
  std::string pixels;
  // Nothing of the file could be read (missing or empty file).
  bool nothingRead = false;
};
// A header whose buffer would be empty or above 2^31 - 1 bytes gives the blank 500 x 300.
SplashPicture ReadSplashPicture(const std::string& path);

// Sets the client's splashShowing, replaces any open splash with a new one
// centred on the default screen. Without a display nothing is shown. The
// splash that ShowStartSplash put up is kept instead of replaced.
void ShowLoadingSplash(ShellClient& client);
// The same splash at the very start, before the engine initialises (which
// takes the longest part of a start): the client's first ShowLoadingSplash
// then takes it over.
void ShowStartSplash();
// Clears splashShowing and removes the splash; harmless when none is up.
void CloseLoadingSplash(ShellClient& client);
// The splash's X window id; 0 when none is up (tests).
unsigned long LoadingSplashWindow();

}  // namespace tolvan::shell
