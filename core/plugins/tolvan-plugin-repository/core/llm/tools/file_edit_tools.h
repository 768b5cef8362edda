// The tools that change files: "write", "append", "edit", "multi_edit" and
// "delete". Each change is asked of the user with its diff, snapshotted in
// the file timeline, carried out through the target's file manager and
// shown as a diff on its card; on the local machine only inside the folders
// opened for the session.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/plugins/tolvan-plugin-repository/core/llm/tools/agent_tool.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/file_tools.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/runtime.h"

namespace tolvan::repository::tools {

struct MultiEditOperation {
  std::string OldString;
  std::string NewString;
  bool ReplaceAll = false;
};

using ApprovalsPtr = std::shared_ptr<FileApprovalManager>;
using SnapshotsPtr = std::shared_ptr<SnapshotStore>;

AgentToolPtr NewWriteToolWithManagers(FileManagerPtr files, SnapshotsPtr snapshots, ApprovalsPtr approvals,
                                      MsgCardEmitter emit, SessionRoots roots);
AgentToolPtr NewAppendToolWithManagers(FileManagerPtr files, SnapshotsPtr snapshots, ApprovalsPtr approvals,
                                       MsgCardEmitter emit, SessionRoots roots);
AgentToolPtr NewEditToolWithManagers(FileManagerPtr files, SnapshotsPtr snapshots, ApprovalsPtr approvals,
                                     MsgCardEmitter emit, SessionRoots roots);
AgentToolPtr NewMultiEditToolWithManagers(FileManagerPtr files, SnapshotsPtr snapshots, ApprovalsPtr approvals,
                                          MsgCardEmitter emit, SessionRoots roots);
AgentToolPtr NewDeleteToolWithManagers(FileManagerPtr files, SnapshotsPtr snapshots, ApprovalsPtr approvals,
                                       MsgCardEmitter emit, SessionRoots roots);

// The operations applied in order, each on the text the one before made;
// returns the new text and the number of replacements. Throws the failing
// step's text ("edits[%d].old_string ...").
std::pair<std::string, int> applyMultiEditOperations(std::string text, const std::vector<MultiEditOperation>& ops);
// Why an append is skipped without a change, or "".
std::string evaluateAppendSkipReason(std::string_view oldContent, std::string_view content, bool skipIfSuffix,
                                     std::string_view expectedNotContains);

}  // namespace tolvan::repository::tools
