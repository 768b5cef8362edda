// Small desktop services shared by the shell's parts.
#pragma once

#include <set>
#include <string>

namespace tolvan::shell {

// Opens an http, https or mailto address with xdg-open (the address is its one
// argument, no shell in between) on a thread of its own; returns at once.
// Any other address, or one that does not parse, is refused with one line on
// stderr. Returns whether the address was handed on.
bool OpenExternalUrl(const std::string& url);
// Whether OpenExternalUrl would hand the address on.
bool IsExternalUrlAllowed(const std::string& url);

// The allowed list: comma-separated "host" or "host:port" pieces, blanks
// around each dropped, in lower case; empty pieces give nothing.
std::set<std::string> ParseAllowedHosts(const std::string& list);
// The engine's own pages (chrome*:, webkit:): never shown, never opened outside.
bool IsChromeInternalUrl(const std::string& url);
// Whether the address may be shown in the shell: page-local schemes (about,
// blob, data, javascript ...) and hosts of the allowed list, where
// 127.0.0.1 and localhost stand for each other. An address that does not
// parse is refused. Any thread.
bool IsAllowedUrl(const std::string& url, const std::set<std::string>& allowedHosts);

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
