/*
 * Reduces target ids, types, container names and paths to one normal form and carries a call's
 * target in its Context. normalizeTargetRef is the base of the keys, the printed form and the
 * stored value, so spelling differences in surrounding blanks do not make two targets out of one.
 * For a tool call, WithToolTarget turns the arguments into a target and stores it, and
 * GetTargetRef reads it back further down. The remaining helpers normalise approval decisions,
 * shorten commands for the log and make paths absolute.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/tools/runtime.h"

#include <unistd.h>

#include <cerrno>

#include "core/common/runtime/error.h"
#include "core/common/util/fileutil/pathname.h"
#include "core/common/util/strutil/text.h"
#include "core/common/util/strutil/utf8.h"

namespace tolvan::repository::tools {
namespace {

// Empty types that serve as context keys; being distinct, they keep the target and the marker
// apart, and the unnamed namespace keeps other files from using them.
struct targetCtxKey {};
struct runtimeToolTargetCtxKey {};

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

}  // namespace

// Must agree with WithToolTarget: with both arguments left out, the context's target stays in
// force.
const char* const kAssetRefDescription =
    "Optional asset reference of the runtime target. Omit it to use the current runtime target. For SSH or Docker "
    "targets, obtain the reference from the page tool list_assets and never invent one; when the user gives a name "
    "or a partial identifier, call list_assets with a pattern first.";
// Must agree with ResolveToolTargetRef, which throws for a container name without an asset.
const char* const kContainerIdDescription =
    "Optional Docker container name, used only together with asset_ref. After choosing the Docker asset, take the "
    "exact name from list_docker_containers. Inside a container, use the dedicated file tools rather than shell "
    "commands to inspect and change files unless the user asks for shell-based changes.";

// Blank id and type are filled in separately, so id "A" with a blank type becomes A of type local.
// Case is kept: "SSH" is not turned into "ssh" here.
TargetRef normalizeTargetRef(std::string_view id, std::string_view type, std::string_view containerId) {
  TargetRef t{Trimmed(id), Trimmed(type), Trimmed(containerId)};
  if (t.ID.empty()) t.ID = kTargetLocal;
  if (t.Type.empty()) t.Type = kTargetLocal;
  return t;
}

// The strict way in: it folds the type to lower case and checks that the parts it needs are there.
// For example, type " SSH " without an id throws "ssh runtime target requires assetId".
TargetRef ParseRuntimeTarget(std::string_view assetId, std::string_view targetType, std::string_view containerId) {
  std::string type = strutil::AsciiLower(strutil::TrimSpace(targetType));
  TargetRef t = normalizeTargetRef(assetId, type, containerId);
  // Has to look at the raw argument, because normalising has already replaced a blank id with the
  // local one.
  bool noAsset = strutil::TrimSpace(assetId).empty();
  if (t.Type == kTargetLocal) return t;
  if (t.Type == kTargetSsh) {
    if (noAsset) throw Error(t.Type + " runtime target requires assetId");
    return t;
  }
  if (t.Type == kTargetContainer) {
    if (noAsset) throw Error(t.Type + " runtime target requires assetId");
    if (t.ContainerID.empty()) throw Error(t.Type + " runtime target requires containerId (container name)");
    return t;
  }
  throw Error("unsupported runtime target type: " + t.Type);
}

// Gives "container:B:web" for a container and "ssh:A" for a host; the last part is left out when
// there is no container.
std::string targetKey(std::string_view id, std::string_view type, std::string_view containerId) {
  TargetRef t = normalizeTargetRef(id, type, containerId);
  std::string key = t.Type + ":" + t.ID;
  if (!t.ContainerID.empty()) key += ":" + t.ContainerID;
  return key;
}

// A blank path stays empty, which targetPathKey takes to mean that there is no key.
std::string normalizePathKey(std::string_view path) {
  std::string p = Trimmed(path);
  if (p.empty()) return "";
  return fileutil::internal::Clean(p);
}

// "/x" on host A gives "ssh:A::/x". A blank path gives an empty string and not a bare target
// prefix, so callers must allow for an empty key.
std::string targetPathKey(std::string_view id, std::string_view type, std::string_view containerId,
                          std::string_view path) {
  std::string p = normalizePathKey(path);
  if (p.empty()) return "";
  return targetKey(id, type, containerId) + "::" + p;
}

std::string formatTargetRef(std::string_view id, std::string_view type, std::string_view containerId) {
  TargetRef t = normalizeTargetRef(id, type, containerId);
  std::string s = "type=" + t.Type + " asset_id=" + t.ID;
  if (!t.ContainerID.empty()) s += " container_id=" + t.ContainerID;
  return s;
}

// The value is normalised before it is stored; ctx itself is left as it was and the target is in
// the returned context.
Context WithTargetRef(const Context& ctx, std::string_view id, std::string_view type, std::string_view containerId) {
  return WithValue<targetCtxKey>(ctx, normalizeTargetRef(id, type, containerId));
}

// A context without a target means the local one, so callers never see a blank ID or Type.
TargetRef GetTargetRef(const Context& ctx) {
  if (auto* t = ctx.ValueAs<targetCtxKey, TargetRef>()) return normalizeTargetRef(*t);
  return normalizeTargetRef("", "", "");
}

// The type follows from which arguments are present: none is local, an asset alone is ssh, both
// are a container.
TargetRef ResolveToolTargetRef(std::string_view assetRef, std::string_view containerId) {
  std::string asset = Trimmed(assetRef), container = Trimmed(containerId);
  if (asset.empty()) {
    if (!container.empty()) throw Error(kContainerNeedsAssetRef);
    return {kTargetLocal, kTargetLocal, ""};
  }
  if (container.empty()) return {asset, kTargetSsh, ""};
  return {asset, kTargetContainer, container};
}

// Both arguments blank keep the target already in ctx; resolving them would switch a conversation
// on host A back to local. If resolving throws, no context is returned.
Context WithToolTarget(const Context& ctx, std::string_view assetRef, std::string_view containerId) {
  Context out = ctx;
  if (!strutil::TrimSpace(assetRef).empty() || !strutil::TrimSpace(containerId).empty())
    out = WithTargetRef(ctx, ResolveToolTargetRef(assetRef, containerId));
  // Set whether or not the target changed: it marks that the tool's target has been settled.
  return WithValue<runtimeToolTargetCtxKey>(out, true);
}

bool HasRuntimeToolTarget(const Context& ctx) {
  auto* b = ctx.ValueAs<runtimeToolTargetCtxKey, bool>();
  return b && *b;
}

// Returns the known constant's spelling, so " REJECT " becomes "reject". Anything else gives an
// empty string, which callers must treat as no decision.
ApprovalDecision NormalizeApprovalDecision(std::string_view decision) {
  std::string d = strutil::AsciiLower(strutil::TrimSpace(decision));
  for (const char* known : {kDecisionApprove, kDecisionApproveSession, kDecisionReject, kDecisionCancel})
    if (d == known) return d;
  return "";
}

// "TOKEN=abc run" is logged as "TOKEN … (13 bytes)".
std::string summarizeCommandForLog(std::string_view command) {
  // Commands carry passwords, tokens and headers in any of their words, so the
  // log keeps only the program's name: the first word, cut before an "=" (a
  // leading VAR=value is a secret as often as not) and to 40 bytes.
  size_t i = 0;
  // Tells whether a space starts at the position and sets n to the width of the character there,
  // which both loops use to advance.
  auto spaceAt = [&](size_t at, size_t* n) {
    char32_t cp;
    *n = strutil::DecodeRune(command, at, cp);
    bool space = *n > 0 && strutil::IsSpaceRune(cp);
    // A width of 0 would keep the loops below on the same byte for ever.
    if (*n == 0) *n = 1;
    return space;
  };
  size_t n = 0;
  while (i < command.size() && spaceAt(i, &n)) i += n;
  std::string head;
  while (i < command.size() && !spaceAt(i, &n) && command[i] != '=') {
    // n still holds the width that spaceAt set in the loop condition, so a multi-byte character is
    // copied whole.
    head.append(command.substr(i, n));
    i += n;
  }
  constexpr size_t kMaxHead = 40;
  if (head.size() > kMaxHead) head.resize(kMaxHead);
  // The cut at 40 bytes may fall inside a UTF-8 character; its partial bytes are dropped so that
  // the log line stays valid text.
  head.resize(head.size() - strutil::IncompleteRuneTail(head));
  // A blank command, or one that starts with "=", has no head and leaves just the size.
  std::string out = head.empty() ? "" : head + " \u2026 ";
  return out + "(" + std::to_string(command.size()) + " bytes)";
}

// Relative paths are taken from the process's working directory at the time of the call. The blank
// check comes first and also guarantees that p[0] exists.
std::string localAbsPath(std::string_view path) {
  std::string p(path);
  if (strutil::TrimSpace(p).empty()) throw Error("path is required");
  if (p[0] == '/') return fileutil::internal::Clean(p);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) throw ErrnoError("getwd", "", errno);
  return fileutil::internal::Clean(std::string(buf) + "/" + p);
}

// A blank path gives an empty string here, while localAbsPath throws for it. With a manager the
// path is resolved where that manager works; without one, on this machine. The manager's answer is
// cleaned as well, so both ways yield the same form.
std::string resolvePathWithManager(const Context& ctx, const FileManagerPtr& files, std::string_view path) {
  if (strutil::TrimSpace(path).empty()) return "";
  std::string abs = files ? files->AbsPath(ctx, std::string(path)) : localAbsPath(path);
  return fileutil::internal::Clean(abs);
}

}  // namespace tolvan::repository::tools
