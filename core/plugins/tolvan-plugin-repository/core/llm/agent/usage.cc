// Token usage: one attempt's latest report and the session's running sums,
// from which the "chat" handler makes its "usage" and "done" figures.
#include <algorithm>

#include "core/plugins/tolvan-plugin-repository/core/llm/agent/session.h"

namespace tolvan::repository::agent {

// The prompt is taken as the fill of the context window. Without one it is worked back from the
// total: (0, 20, 120) gives 100. With (0, 50, 50) nothing is left after the completion, so the
// total 50 stands in. Negative figures count as 0.
int64_t usedTokensOf(int64_t prompt, int64_t completion, int64_t total) {
  prompt = std::max<int64_t>(prompt, 0);
  completion = std::max<int64_t>(completion, 0);
  total = std::max<int64_t>(total, 0);
  int64_t used = prompt;
  if (used == 0 && completion < total) used = total - completion;
  if (used == 0) used = total;
  return used;
}

void turnUsageCollector::applyUsage(int64_t prompt, int64_t cached, int64_t completion, int64_t total) {
  // A report without a positive figure would overwrite the last good one with zeros.
  if (prompt <= 0 && cached <= 0 && completion <= 0 && total <= 0) return;
  TurnUsage u;
  u.PromptTokens = std::max<int64_t>(prompt, 0);
  u.CacheTokens = std::max<int64_t>(cached, 0);
  u.CompletionTokens = std::max<int64_t>(completion, 0);
  u.TotalTokens = std::max<int64_t>(total, 0);
  u.UsedTokens = usedTokensOf(u.PromptTokens, u.CompletionTokens, u.TotalTokens);
  {
    std::lock_guard lock(mu_);
    usage_ = u;
  }
  // Called after mu_ is released, so the callback may call usage() itself.
  if (onUpdate_) onUpdate_(u);
}

TurnUsage turnUsageCollector::usage() {
  std::lock_guard lock(mu_);
  return usage_;
}

SessionUsage AgentSession::SessionUsageSnapshot() {
  std::lock_guard lock(mu);
  return usage;
}

// Adds the report to the running sums, so the same report given twice counts twice. Null changes
// nothing and returns the sums as they are.
SessionUsage AgentSession::ApplyModelUsage(const TurnUsage* u) {
  std::lock_guard lock(mu);
  if (!u) return usage;
  int64_t prompt = std::max<int64_t>(u->PromptTokens, 0), cache = std::max<int64_t>(u->CacheTokens, 0);
  int64_t completion = std::max<int64_t>(u->CompletionTokens, 0), total = std::max<int64_t>(u->TotalTokens, 0);
  int64_t used = u->UsedTokens > 0 ? u->UsedTokens : prompt;
  if (used == 0 && completion < total) used = total - completion;
  usage.SessionPromptTokens += prompt;
  usage.SessionCacheTokens += cache;
  usage.SessionCompletionTokens += completion;
  usage.SessionTotalTokens += total;
  int64_t candidate = used > 0 ? used : total;
  // The window figure only rises: with 900 held, a report of 700 leaves 900.
  if (candidate != 0 && candidate > usage.WindowUsedTokens) usage.WindowUsedTokens = candidate;
  return usage;
}

}  // namespace tolvan::repository::agent
