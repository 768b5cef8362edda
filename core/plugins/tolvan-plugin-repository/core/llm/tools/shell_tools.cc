#include "core/plugins/tolvan-plugin-repository/core/llm/tools/shell_tools.h"

#include "core/common/runtime/log.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/bash_session.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/invokable.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/shell_policy.h"

namespace tolvan::repository::tools {

TOLVAN_TOOL_PARAMS(UnixShellParams, TOOL_TARGET_PARAMS,
                   Param(&T::Command, "command", "The command to execute.", kRequired),
                   Param(&T::Timeout, "timeout",
                         "Optional timeout in milliseconds. Defaults to 120000. For background commands, set 0 to "
                         "disable timeout."),
                   Param(&T::Description, "description",
                         "Clear, concise description of what this command does in 5 to 10 words."),
                   Param(&T::RunInBackground, "run_in_background",
                         "Set true to run this command in the background and return shell_id for later retrieval "
                         "with bashOutput."))
TOLVAN_TOOL_PARAMS(BashOutputParams, Param(&T::ShellID, "shell_id", "The shell_id returned by shell.", kRequired),
                   Param(&T::Filter, "filter",
                         "Optional regular expression filter. Only matching lines are returned, and non-matching "
                         "unread lines are discarded."))
TOLVAN_TOOL_PARAMS(KillShellParams,
                   Param(&T::ShellID, "shell_id", "The shell session id returned by shell that should be terminated.",
                         kRequired))

namespace {

using OJson = nlohmann::ordered_json;

constexpr const char* kShellDescription =
    "Runs a command in a shell session on the current runtime target, with an optional timeout.\n\n"
    "Before you run it:\n"
    "- Before a command creates a directory or a file, check with ls that the parent directory exists and is the "
    "one you mean.\n"
    "- Put paths that contain spaces in double quotes: cd \"/Users/name/My Documents\" is right, cd /Users/name/My "
    "Documents is wrong; python \"/path/with spaces/script.py\" is right, python /path/with spaces/script.py is "
    "wrong.\n\n"
    "Usage:\n"
    "- The command field is required.\n"
    "- shell is not a tool for exploring or editing files. Listing, finding paths, searching contents, reading, "
    "editing, appending, writing and deleting files use ls, glob, grep, read, edit, append, write and delete. "
    "Changing files through the shell (echo, printf, tee, heredocs, redirection to append, sed -i and the like) is "
    "prohibited unless the user explicitly asks for it; this holds on SSH and Docker targets too, and inside a "
    "Docker container it is a hard rule. Never run deletion commands (rm, find -delete) unless the user asks.\n"
    "- Targets: omit asset_ref and container_id to use the current runtime target. For an SSH host or a Docker "
    "container, resolve asset_ref through list_assets and the container name through list_docker_containers "
    "first.\n"
    "- Questions about a remote machine's state (CPU, memory, disk, load, processes, network, services) are "
    "answered by running commands on that remote target.\n"
    "- timeout is in milliseconds: in the foreground 120000 by default and at most 600000; in the background "
    "120000 by default, and 0 disables it.\n"
    "- Output longer than 30000 characters is truncated.\n"
    "- Long-running commands use run_in_background=true (never a trailing \"&\") and bashOutput to read their "
    "output; a command that must run until it is stopped uses run_in_background=true with timeout 0, and "
    "killShell stops it.\n"
    "- Join several commands with \";\" or \"&&\", not with newlines.\n"
    "- Prefer absolute paths to changing directories.\n\n"
    "Git commits, only when the user asks for one:\n"
    "- Look at git status, git diff and git log first.\n"
    "- Write a message of one or two sentences about why the change was made.\n"
    "- Never change the git configuration, never use interactive flags (-i), never make empty commits.\n"
    "- Pass a message of several lines through a heredoc.\n"
    "- Never push unless the user asks.\n\n"
    "Pull requests and issues go through the gh command; when you create a pull request, return its URL.";
constexpr const char* kBashOutputDescription =
    "Retrieves output from a running or completed shell session.\n\n- Provide shell_id from shell.\n- Each call "
    "returns only new unread output since the last bashOutput call for that session.\n- Use filter with a regular "
    "expression when you only want matching lines. Lines that do not match are discarded from future reads.\n- "
    "Output is truncated to at most 30000 characters.";
constexpr const char* kKillShellDescription =
    "Terminates a running shell session by shell_id.\n\n- Use the shell_id returned by shell.\n- This tool is for "
    "stopping long-running background commands.\n- It returns whether a process was killed and whether the session "
    "is still running afterward.";

void Common(OJson& j, const std::string& id, const std::string& used) {
  if (!id.empty()) j["shell_id"] = id;
  if (!used.empty()) j["shell_used"] = used;
}

void ExitAndError(OJson& j, const std::optional<int>& code, const std::string& err) {
  if (code) j["exit_code"] = *code;
  if (!err.empty()) j["error"] = err;
}

}  // namespace

OJson ToJson(const BashResult& r) {
  OJson j = OJson::object();
  Common(j, r.ShellID, r.ShellUsed);
  j["running"] = r.Running;
  if (r.ExitCode) j["exit_code"] = *r.ExitCode;
  if (!r.Output.empty()) j["output"] = r.Output;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

OJson ToJson(const BashOutputResult& r) {
  OJson j = OJson::object();
  Common(j, r.ShellID, r.ShellUsed);
  j["running"] = r.Running;
  if (r.ExitCode) j["exit_code"] = *r.ExitCode;
  j["output"] = r.Output;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

OJson ToJson(const KillShellResult& r) {
  OJson j = OJson::object();
  Common(j, r.ShellID, r.ShellUsed);
  j["killed"] = r.Killed;
  j["running"] = r.Running;
  ExitAndError(j, r.ExitCode, r.Error);
  return j;
}

OJson ToJson(const WaitShellResult& r) {
  OJson j = OJson::object();
  Common(j, r.ShellID, r.ShellUsed);
  j["running"] = r.Running;
  ExitAndError(j, r.ExitCode, r.Error);
  return j;
}

AgentToolPtr NewBashToolWithManager(std::shared_ptr<CommandManager> m, MsgCardEmitter emit) {
  return NewInvokableTool<UnixShellParams>(
      "shell", kShellDescription, [m, emit](const Context& callCtx, const UnixShellParams& p) -> OJson {
        Context ctx = callCtx;
        CommandRequest req;
        BashResult result;
        std::string cardId;
        OJson data;
        try {
          ctx = WithToolTarget(callCtx, p.AssetRef, p.ContainerID);
          if (strutil::TrimSpace(p.Command).empty()) throw Error("command is required");
          req.Command = p.Command;
          req.Timeout = p.Timeout;
          req.Description = p.Description;
          req.RunInBackground = p.RunInBackground;
          req.QuestionID = GetQuestionID(ctx);
          req.ToolCallID = GetToolCallID(ctx);
          req.Emitter = emit;
          ValidateRuntimeToolTarget(ctx, m);
          Context runCtx = ctx;
          if (auto* a = dynamic_cast<CommandApprovalRequester*>(m.get())) {
            a->WaitForApproval(ctx, req);
            req.Approved = true;
            runCtx = executionContextForCommand(m, ctx);
          }
          cardId = msg_card::GenCardId();
          req.CardID = cardId;
          // The policy's verdict shows on the run's own card: a read-only
          // command has no approval card to carry it.
          data = {{"command", req.Command},
                  {"background", req.RunInBackground},
                  {"read_only", !shouldRequireShellApproval(req.Command, req.Shell)}};
          if (!strutil::TrimSpace(req.Shell).empty()) data["shell"] = req.Shell;
          auto card = [&](int status, OJson d) {
            msg_card::MsgCardEvent e;
            e.ID = cardId;
            e.Type = "shell";
            e.Status = status;
            e.Data = std::move(enrichRuntimeTargetData(ctx, d));
            e.Time = msg_card::NowUnix();
            EmitCard(emit, ctx, e);
          };
          if (emit) card(msg_card::kStatusStarted, data);
          log::Info("llm shell tool call {} background={} shell={} command={}", formatTargetRef(GetTargetRef(ctx)),
                    req.RunInBackground, normalizeShellName(req.Shell, "linux"),
                    strutil::QuoteLiteral(summarizeCommandForLog(req.Command)));
          try {
            result = m->Execute(runCtx, req);
          } catch (const std::exception& e) {
            if (emit) {
              OJson d = data;
              d["detail"] = e.what();
              card(msg_card::kStatusFailed, d);
            }
            throw;
          }
          if (emit) {
            OJson d = data;
            if (req.RunInBackground) {
              d["shell_id"] = result.ShellID;
              d["shell_used"] = result.ShellUsed;
              d["running"] = result.Running;
              d["killed"] = false;
              d["background"] = true;
            } else {
              d["output"] = result.Output;
              d["exit_code"] = result.ExitCode ? OJson(*result.ExitCode) : OJson(nullptr);
              d["shell_used"] = result.ShellUsed;
            }
            card(msg_card::kStatusSucceeded, d);
          }
          return ToJson(result);
        } catch (const BashResultError& e) {
          result = e.result;
          result.Error = ToolFailure(callCtx, "shell", std::current_exception());
          return ToJson(result);
        } catch (const std::exception&) {
          BashResult r;
          r.Error = ToolFailure(callCtx, "shell", std::current_exception());
          return ToJson(r);
        }
      });
}

namespace {

// The run of "bashOutput" and "killShell": the id checked, the cards, the call.
template <typename R>
OJson RunByShellId(const Context& ctx, const std::string& tool, const MsgCardEmitter& emit, const std::string& shellId,
                   OJson data, const std::function<R()>& call, const std::function<void(OJson&, const R&)>& outcome) {
  try {
    if (strutil::TrimSpace(shellId).empty()) throw Error("shell_id is required");
  } catch (const std::exception&) {
    R r;
    r.ShellID = shellId;
    r.Error = ToolFailure(ctx, tool, std::current_exception());
    return ToJson(r);
  }
  ToolCard card(emit, ctx, tool);
  card.Start(data);
  try {
    R r = call();
    OJson d = data;
    outcome(d, r);
    card.Succeed(d);
    return ToJson(r);
  } catch (const std::exception& e) {
    card.Fail(data, e.what());
    R r;
    r.ShellID = shellId;
    r.Error = ToolFailure(ctx, tool, std::current_exception());
    return ToJson(r);
  }
}

}  // namespace

AgentToolPtr NewBashOutputToolWithManager(std::shared_ptr<CommandManager> m, MsgCardEmitter emit) {
  return NewInvokableTool<BashOutputParams>(
      "bashOutput", kBashOutputDescription, [m, emit](const Context& ctx, const BashOutputParams& p) -> OJson {
        return RunByShellId<BashOutputResult>(
            ctx, "bashOutput", emit, p.ShellID, {{"shell_id", p.ShellID}, {"filter", p.Filter}},
            [&] { return m->Output(ctx, p.ShellID, p.Filter); },
            [](OJson& d, const BashOutputResult& r) {
              d["output"] = r.Output;
              d["running"] = r.Running;
              d["exit_code"] = r.ExitCode ? OJson(*r.ExitCode) : OJson(nullptr);
              d["shell_used"] = r.ShellUsed;
            });
      });
}

AgentToolPtr NewKillShellToolWithManager(std::shared_ptr<CommandManager> m, MsgCardEmitter emit) {
  return NewInvokableTool<KillShellParams>(
      "killShell", kKillShellDescription, [m, emit](const Context& ctx, const KillShellParams& p) -> OJson {
        return RunByShellId<KillShellResult>(
            ctx, "killShell", emit, p.ShellID, {{"shell_id", p.ShellID}}, [&] { return m->Kill(ctx, p.ShellID); },
            [](OJson& d, const KillShellResult& r) {
              d["killed"] = r.Killed;
              d["running"] = r.Running;
              d["exit_code"] = r.ExitCode ? OJson(*r.ExitCode) : OJson(nullptr);
              d["shell_used"] = r.ShellUsed;
            });
      });
}

}  // namespace tolvan::repository::tools
