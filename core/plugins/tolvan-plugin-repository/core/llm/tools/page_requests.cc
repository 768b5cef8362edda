/*
 * Turns loosely typed request JSON into the structs the tools work with, and a rollback result
 * back into JSON. Each reader takes a wrapped object, pulls its fields out by name and hands back
 * a complete value, or throws with nothing returned. They share no state, so they can be called in
 * whatever order the request needs.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/page_requests.h"

#include "core/common/runtime/error.h"
#include "core/common/util/strutil/text.h"

namespace tolvan::repository::tools {

using Obj = jsonrecord::LenientObject;
using OJson = nlohmann::ordered_json;

std::vector<WorkspaceRoot> ReadWorkspaceRoots(const Obj& o) {
  std::vector<WorkspaceRoot> roots;
  o.ForEachObject("workspaceRoots", "[]tools.WorkspaceRoot", [&](const Obj& r) {
    // The check below runs on the normalized path, which is also the one stored. One bad entry
    // throws out of the loop and rejects the whole list.
    std::string path = normalizePathKey(r.Get<std::string>("path"));
    if (path.empty() || path[0] != '/') throw Error("workspace root must be an absolute path: " + path);
    roots.push_back({ParseRuntimeTarget(r.Get<std::string>("assetId"), r.Get<std::string>("targetType"),
                                        r.Get<std::string>("containerId")),
                     path});
  });
  return roots;
}

ApprovalReply ReadApprovalReply(const Obj& o) {
  ApprovalReply r{std::string(strutil::TrimSpace(o.Get<std::string>("approvalId"))),
                  NormalizeApprovalDecision(o.Get<std::string>("decision")),
                  std::string(strutil::TrimSpace(o.Get<std::string>("rejectReason")))};
  bool approved = o.Get<bool>("approved");
  if (r.id.empty()) throw Error("approvalId is required");
  // A named decision wins over the flag. With no decision, approved=true gives kDecisionApprove
  // and approved=false gives kDecisionCancel, so the reply leaves here with a decision.
  if (r.decision.empty()) r.decision = approved ? kDecisionApprove : kDecisionCancel;
  return r;
}

std::vector<TimelineRollbackFileMetadata> ReadRollbackFiles(const Obj& o) {
  std::vector<TimelineRollbackFileMetadata> files;
  o.ForEachObject("files", "[]RollbackFileMetadata", [&](const Obj& f) {
    TimelineRollbackFileMetadata m;
    m.FileKey = f.Get<std::string>("fileKey");
    m.FilePath = f.Get<std::string>("filePath");
    m.TargetType = f.Get<std::string>("targetType");
    m.AssetID = f.Get<std::string>("assetId");
    m.ContainerID = f.Get<std::string>("containerId");
    m.SnapshotPath = f.Get<std::string>("snapshotPath");
    m.BeforeExisted = f.Get<bool>("beforeExisted");
    m.FileMode = f.Get<uint32_t>("fileMode");
    m.CurrentExists = f.Get<bool>("currentExists");
    m.CurrentMD5 = f.Get<std::string>("currentMd5");
    m.SnapshotMD5 = f.Get<std::string>("snapshotMd5");
    m.RollbackToken = f.Get<std::string>("rollbackToken");
    files.push_back(std::move(m));
  });
  return files;
}

OJson RollbackResponse(const TimelineRollbackResult& r) {
  OJson out = {{"questionId", r.QuestionID}, {"anchorRecordId", r.AnchorRecordID}};
  // The JSON type keeps insertion order, so the order of these statements is the order of the keys
  // in the answer.
  if (!r.RequestedFile.empty()) out["requestedFile"] = r.RequestedFile;
  // The count and the file list are written even when zero or empty. The optional keys around them
  // are left out instead, so a reader must take a missing key as empty.
  out["rolledBackCount"] = r.RolledBackCount;
  out["rolledBackFiles"] = r.RolledBackFiles;
  if (!r.RolledBackFileKeys.empty()) out["rolledBackFileKeys"] = r.RolledBackFileKeys;
  if (!r.RemainingFiles.empty()) out["remainingFiles"] = r.RemainingFiles;
  if (!r.RemainingFileKeys.empty()) out["remainingFileKeys"] = r.RemainingFileKeys;
  if (r.RemovedRecordCount) out["removedRecordCount"] = r.RemovedRecordCount;
  return out;
}

}  // namespace tolvan::repository::tools
