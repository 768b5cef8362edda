/*
 * Translates between the engine's drag data and the page's view of files. For a drag coming in,
 * OnDragEnter sends the file paths to the main frame; for one going out, StartDragging lets
 * ApplyDragMarker swap the marker text for real files before the engine carries on. Both return
 * false, which leaves the drag itself to the engine.
 */
#include "native/tolvan/app/file_drag.h"

#include <nlohmann/json.hpp>

#include "core/common/http/url.h"
#include "native/tolvan/app/shell_client.h"

namespace tolvan::shell {
namespace {

constexpr std::string_view kDragMarker = "tolvan://drag?paths=";

nlohmann::json ParseArray(const std::string& text) {
  // With exceptions off, broken JSON gives a discarded value; like any other non-array it is
  // turned into null, which callers test for.
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  return v.is_array() ? v : nlohmann::json();
}

}  // namespace

std::string DragDisplayName(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return path;
  std::string name = path.substr(cut + 1);
  return name.empty() ? "file" : name;
}

bool ApplyDragMarker(browser::DragData& data) {
  // Only the first non-empty text is searched. A marker in the link is not found when the fragment
  // text holds something else.
  const std::string& text = !data.fragmentText.empty() ? data.fragmentText
                            : !data.linkUrl.empty()    ? data.linkUrl
                                                       : data.linkMetadata;
  size_t at = text.find(kDragMarker);
  if (at == std::string::npos) return false;
  std::string payload = text.substr(at + kDragMarker.size());
  nlohmann::json list = ParseArray(payload);
  // The plain form is tried first, so a path holding a literal "%20" in valid JSON is not decoded
  // by mistake.
  if (list.is_null()) {
    if (auto decoded = http::PercentDecode(payload)) list = ParseArray(*decoded);
  }
  if (list.is_null()) return false;
  // Clearing starts only once a list has been parsed, which keeps a failed call from changing the
  // drag. An empty array still counts: the texts go and no file is added.
  data.linkUrl.clear();
  data.linkTitle.clear();
  data.linkMetadata.clear();
  data.fragmentText.clear();
  data.fragmentHtml.clear();
  data.fragmentBaseUrl.clear();
  data.ClearFilenames();
  for (const auto& entry : list) {
    // Only absolute paths: a relative one would name a file wherever the drop lands.
    if (!entry.is_string()) continue;
    std::string path = entry.get<std::string>();
    if (!path.starts_with("/")) continue;
    data.AddFile(path, DragDisplayName(path));
  }
  return true;
}

std::string DragFilesJson(const browser::DragData& data) {
  if (!data.IsFile()) return "[]";
  nlohmann::json paths = data.GetFilePaths();
  // A path need not be valid UTF-8. Bad bytes become the replacement character here, where a
  // default dump would throw.
  return paths.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ShellClient::OnDragEnter(const std::shared_ptr<browser::Browser>& b, const browser::DragData& data) {
  auto frame = b ? b->GetMainFrame() : nullptr;
  if (frame) frame->SendProcessMessage({"onDragFile", {DragFilesJson(data)}});
  return false;  // the page's own drag events follow
}

bool ShellClient::StartDragging(const std::shared_ptr<browser::Browser>&, browser::DragData& data) {
  ApplyDragMarker(data);
  return false;  // the engine carries the drag out, with the files when the marker was there
}

void ShellClient::OnDraggableRegionsChanged(const std::shared_ptr<browser::Browser>& b,
                                            const std::shared_ptr<browser::Frame>&,
                                            const std::vector<browser::DraggableRegion>& regions) {
  auto view = browser::BrowserView::GetForBrowser(b);
  // A browser without a view or a window has nothing to move, so the regions are dropped.
  if (auto w = view ? view->GetWindow() : nullptr) w->SetDraggableRegions(regions);
}

}  // namespace tolvan::shell
