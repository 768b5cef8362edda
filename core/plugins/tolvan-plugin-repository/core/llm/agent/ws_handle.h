// The assistant's socket "/llm": one AgentSession per connection and the
// page's requests on it ("configure", "restore", "clear", "abort", the
// approval replies, "waitShell", "forceKillShell", "rollback"). The tools'
// own requests to the page ("toolCall", "runtime...") are answered by id.
#pragma once

#include <functional>
#include <memory>

#include "core/common/http/http.h"

namespace tolvan::rpc {
class Conn;
}

namespace tolvan::repository::agent {

class AgentSession;

// One message may hold up to 50 MiB; a longer one closes its connection.
inline constexpr int64_t kAgentReadLimit = 52428800;
inline constexpr const char* kAgentSessionKey = "agentSession";

void WsHandle(http::ResponseWriter& w, http::Request& r);
// WsHandle, telling created of each new session (tests watch them).
void serveAgentConnection(http::ResponseWriter& w, http::Request& r,
                          const std::function<void(const std::shared_ptr<AgentSession>&)>& created);
void registerHandlers(const std::shared_ptr<rpc::Conn>& conn);
std::shared_ptr<AgentSession> getAgentSession(const std::shared_ptr<rpc::Conn>& conn);

}  // namespace tolvan::repository::agent
