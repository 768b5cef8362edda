// The pieces of the page's assistant requests that the "/llm" socket and the
// tools' test endpoint read and answer alike: the workspace folders, an
// approval reply, the files of a rollback by metadata, the rollback's answer.
// Include from .cc files only: it pulls in nlohmann/json.hpp.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/runtime.h"

namespace tolvan::repository::tools {

// "workspaceRoots" of the request: each {"path" (absolute), "assetId",
// "targetType", "containerId"}. Throws on a relative path or a bad target.
std::vector<WorkspaceRoot> ReadWorkspaceRoots(const jsonrecord::LenientObject& request);

// An approval reply: the id and the reason trimmed; the decision named, else
// approve or cancel by "approved". Throws "approvalId is required".
struct ApprovalReply {
  std::string id;
  ApprovalDecision decision;
  std::string reason;
};
ApprovalReply ReadApprovalReply(const jsonrecord::LenientObject& request);

// The "files" of a rollback by metadata, in order (none: empty).
std::vector<TimelineRollbackFileMetadata> ReadRollbackFiles(const jsonrecord::LenientObject& request);
// The "rollback" answer.
nlohmann::ordered_json RollbackResponse(const TimelineRollbackResult& r);

}  // namespace tolvan::repository::tools
