// The database plugin's file hand-over over plain HTTP. A job publishes a
// pipe in the hand-over map (globaldata) and gives the page a URL with the
// entry's key sealed under the process key; the page downloads from the pipe
// or uploads into it through these routes, streaming files of any size.
//
//   "/blob-info"      any method; the file as the raw body or the first
//                     multipart part -> envelope with a BlobInfo
//   "/blob-download"  GET ?token=T -> 200 and the BlobData's bytes
//   "/blob-upload"    POST ?token=T, multipart: one file published as a
//                     BlobData under the key; with &multiple&count=N a
//                     MultiBlobData whose parts are named by their sizes
#pragma once

#include <string>

#include "core/common/http/http.h"
#include "core/common/runtime/context.h"

namespace tolvan::common {

void BlobInfoHandle(http::ResponseWriter& w, http::Request& r);
void BlobDownloadHandle(http::ResponseWriter& w, http::Request& r);
void BlobUploadHandle(http::ResponseWriter& w, http::Request& r);

// The token of a hand-over key for these routes' "token" query value; valid
// until the backend restarts. Its letters and digits need no escaping.
std::string SealBlobKey(const std::string& key);

// How long an upload waits while its consumer takes nothing of what it was
// offered (or, for a multiple upload, never asks for a file) before it gives
// up with "upload not taken": 300 s; tests lower it.
void SetUploadWaitLimit(Duration d);
Duration UploadWaitLimit();

}  // namespace tolvan::common
