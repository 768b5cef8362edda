// Small desktop services shared by the shell's parts.
#pragma once

#include <string>

namespace tolvan::shell {

// Opens an http, https or mailto address with xdg-open (the address is its one
// argument, no shell in between) on a thread of its own; returns at once.
// Any other address, or one that does not parse, is refused with one line on
// stderr. Returns whether the address was handed on.
bool OpenExternalUrl(const std::string& url);
// Whether OpenExternalUrl would hand the address on.
bool IsExternalUrlAllowed(const std::string& url);

// The default screen's size in pixels, on a display connection of its own;
// leaves both unchanged when no display can be opened.
void GetDefaultScreenSize(int& width, int& height);

// Whether the URL belongs to the backend's page: http on 127.0.0.1 or
// localhost at the backend port (and the port 8080 pair in builds that allow
// development origins).
bool IsAppOrigin(const std::string& url);
// "http://127.0.0.1:<port>": the origin the shell's own requests carry.
std::string BackendBaseUrl();

}  // namespace tolvan::shell
