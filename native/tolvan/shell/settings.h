// Build settings of the shell: each program links the generated file that
// defines them (the test build talks to the test backend's port).
#pragma once

namespace tolvan::shell {

// The backend's port on 127.0.0.1.
extern const int kBackendPort;
// The backend version delivered with this shell; a runtime entry is preferred
// only when it is newer.
extern const int kBuiltInBackendVersion;
// Whether pages served by a development server on port 8080 count as the app.
extern const bool kAllowDevOrigins;
// A debug build (the page's inspector may be opened on 127.0.0.1).
extern const bool kDebugBuild;

}  // namespace tolvan::shell
