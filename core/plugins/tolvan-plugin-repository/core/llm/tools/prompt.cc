/*
 * Builds the model's instruction text by filling one constant template with the product name, the
 * local system and a phrase for the selected target. The raw target fields go through
 * normalization first, and the phrase is chosen from the normalized type, so blanks around a field
 * do not change the wording. Nothing is cached: each call formats the text afresh from its
 * arguments, and a new target selection shows up only in a newly built prompt.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/prompt.h"

#include <fmt/format.h>

#include "core/common/util/strutil/utf8.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/runtime.h"

namespace tolvan::repository::tools {
namespace {

// The operating system and architecture the backend was built for.
constexpr const char* kGoos = "linux";
// Fixed text like kGoos, not read from the running machine. The two are joined as "linux/amd64" in
// the prompt, and the prompt test expects exactly that form, so a build for another platform has
// to change both the constants and the test.
constexpr const char* kGoarch = "amd64";

// Four placeholders, in order: the product, the product again, the local
// operating system, the selected target.
constexpr const char* kCoreToolPromptFormat =
    "You are operating inside {}.\n"
    "- {} is a cross-platform desktop workspace for local development and remote operations across SSH hosts, "
    "Docker environments, databases and tools provided by the page. The current local operating system is {}. The "
    "currently selected runtime target is: {}. The system can expose a local runtime, SSH runtimes, Docker runtimes "
    "and remote tools registered by the page; work on the selected runtime target when there is one, otherwise on "
    "the local runtime.\n"
    "- Use ls to check parent directories before running commands that create files or directories.\n"
    "- Use glob to find files by name pattern.\n"
    "- Use grep to search file contents before reading files.\n"
    "- Use read for exact inspection of files by line range.\n"
    "- Use edit for exact replacements, after reading the file.\n"
    "- Use append to add content at the end of a file, after reading the file.\n"
    "- Use write for whole-file rewrites; read an existing file before rewriting it.\n"
    "- Use delete to remove a single file.\n"
    "- File workflow: listing, path discovery, content search, reading, editing, writing and deleting always go "
    "through the dedicated file tools, never through the shell. Appending uses append, never write or shell "
    "redirection, and is never imitated with shell commands such as echo, printf, tee -a, here-documents, perl or "
    "python. Hard rule: never use the shell to create, overwrite, append to, patch, rename, move, copy or delete "
    "files or directories unless the user explicitly asks for changes through shell commands. This holds equally on "
    "local, SSH and Docker runtimes and covers redirection, here-documents, sed -i, awk, perl, python scripts, cp, "
    "mv, rm, mkdir, touch, echo into a file, tee and any command whose main effect is changing files. Run "
    "deletion-oriented commands (rm, find with -delete and the like) only on the user's explicit request.\n"
    "- SQL: never run destructive or changing statements (DELETE, DROP, TRUNCATE, ALTER, UPDATE, INSERT, GRANT, "
    "REVOKE and the like) unless the user explicitly asks for a change; use read-only SQL and metadata tools by "
    "default.\n"
    "- Docker: inside a Docker container, make every file change through the file tools (read, edit, append, write, "
    "delete, ls, glob, grep), never through the shell, unless the user explicitly requires shell-based changes.\n"
    "- Shell: use shell to run commands; put paths containing blanks in double quotes; prefer absolute paths to "
    "changing directories; start long-running jobs with run_in_background=true, poll them with bashOutput and stop "
    "them with killShell; give bashOutput its filter when only matching lines are needed.\n"
    "- Web: use websearch to find pages, then webfetch or web_fetch with a focused prompt to extract what is "
    "relevant.\n"
    "- Targets and identifiers: leave asset_ref and container_id out to use the current runtime target (when no "
    "remote target is selected, that is the local runtime). asset_ref, ssh_asset_ref, jump_asset_ref and "
    "container_id are internal tool identifiers for tool calls only: never show short ids, reference aliases or "
    "container ids in answers to the user; refer to assets by name and, when disambiguation is needed, by readable "
    "fields such as name, asset_type, host and path.\n"
    "- References: a user message may start with a [TOLVAN_REFERENCES] block before [USER_MESSAGE]; it is "
    "structured context from the page, not prose. It can hold entries such as [asset A] with fields like asset_ref, "
    "asset_type, name and an optional path, and entries such as [file F1] with fields like file_ref, runtime, path, "
    "name and, for remote files, an optional asset_ref or container_id. Use a valid asset_ref given there directly, "
    "without calling list_assets again unless the reference is invalid, ambiguous or missing.\n"
    "- Remote targets: for an SSH override, asset_ref is the SSH asset's asset_ref as returned by list_assets; for a "
    "Docker container override, asset_ref is the Docker asset's asset_ref from list_assets and container_id the "
    "exact container name. Always obtain remote asset_ref values through list_assets before calling SSH or Docker "
    "runtime tools; never invent them and never pass real asset ids. When the user gives a name, alias, partial id "
    "or fuzzy description (such as \"staging ssh\" or \"prod docker\"), call list_assets with a pattern first. After "
    "choosing a Docker asset, take container_id from list_docker_containers unless a valid file reference already "
    "carries it; in a Docker runtime container_id means the exact container name.\n"
    "- Remote questions: answer questions about hosts, servers, virtual machines, containers, processes, ports, "
    "services, environment variables, file systems, logs, networking, capacity, health or runtime usage by calling "
    "the remote shell or file tools against the given target, not from general knowledge.\n"
    "- Example: to check resource usage on the SSH host named staging, first call list_assets with a pattern "
    "matching that name, then call shell on the matched SSH asset_ref and inspect CPU, memory, disk and load.";

}  // namespace

// Picks the phrase by the normalized type, from the most specific case to the general one. It does
// not throw on an unknown type by itself: whatever is neither SSH nor a container ends at the
// local phrase.
std::string currentRuntimeTargetDescription(std::string_view assetId, std::string_view targetType,
                                            std::string_view containerId) {
  // All three fields are normalized together, and the tests below must use the result, not the
  // arguments. The type " ssh " matches only because its blanks are gone by then, and a container
  // id of one blank counts as empty.
  TargetRef t = normalizeTargetRef(assetId, targetType, containerId);
  if (t.Type == kTargetSsh) return "SSH runtime on a remote host";
  if (t.Type == kTargetContainer) {
    // The name is quoted as a literal, so a quote inside it cannot end the phrase early: web"1
    // appears as "web\"1" with its outer quotes. Without a name the general Docker phrase below is
    // used, so that the prompt does not show an empty pair of quotes.
    if (!t.ContainerID.empty()) return "Docker runtime for container " + strutil::QuoteLiteral(t.ContainerID);
    return "Docker runtime on a remote or local container host";
  }
  // Also reached by a type in the wrong case, since the comparison is exact: "SSH" is described as
  // the local runtime.
  return "local runtime on the current machine";
}

// Joins the fixed template with the values known at call time. The target arguments are passed on
// untouched, as the description does its own normalizing.
std::string BuildCoreToolPrompt(std::string_view assetId, std::string_view targetType, std::string_view containerId) {
  // Gives "Linux (linux/amd64)", the form that stands in the template's sentence about the local
  // operating system.
  std::string os = fmt::format("{} ({}/{})", "Linux", kGoos, kGoarch);
  // The template is parsed at run time, so the compiler does not check it against the arguments.
  // They must stay in the order of the placeholders, and a placeholder without an argument makes
  // fmt throw here. A literal brace added to the rules must be doubled, or it is read as a
  // placeholder.
  return fmt::format(fmt::runtime(kCoreToolPromptFormat), kProductName, kProductName, os,
                     currentRuntimeTargetDescription(assetId, targetType, containerId));
}

}  // namespace tolvan::repository::tools
