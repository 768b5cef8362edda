// Files dragged into and out of the page: the page learns the real paths of
// files dragged over its window, and a drag the page starts with the marker
// "tolvan://drag?paths=" becomes a drag of real files to the desktop.
#pragma once

#include <string>

#include "native/tolvan/browser/browser.h"

namespace tolvan::shell {

// The name a dragged file shows: the text after its last "/" or "\", the
// whole path without either, and "file" when nothing follows the last one.
std::string DragDisplayName(const std::string& path);
// A drag whose text (else its link, else the link's metadata) holds the
// marker followed by a JSON array of paths, plain or percent-encoded, is
// turned into a drag of those files: its texts and files are cleared, then
// each non-empty absolute path string is added in order. False, with the
// drag untouched, without the marker or without such an array.
bool ApplyDragMarker(browser::DragData& data);
// The "onDragFile" text: a JSON array of the drag's file paths, "[]" without files.
std::string DragFilesJson(const browser::DragData& data);

}  // namespace tolvan::shell
