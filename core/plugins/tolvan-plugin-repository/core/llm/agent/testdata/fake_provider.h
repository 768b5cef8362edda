// The fake model provider (a Node program) on a free port of 127.0.0.1 for
// the tests of one binary, with its control routes.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/schema.h"

namespace tolvan::repository::agent::testing {

class FakeProvider {
 public:
  // Over HTTPS when certPem/keyPem are given.
  FakeProvider(const std::string& certPem = "", const std::string& keyPem = "");
  static FakeProvider& Shared();
  std::string base() const;  // "http://127.0.0.1:<port>" (https over TLS)
  uint16_t port() const { return port_; }
  // Each request to path takes the next reply; the last one repeats.
  void Script(const std::string& path, const nlohmann::json& replies);
  nlohmann::json Requests();
  // The newest request's record and its body as JSON; null when none came.
  nlohmann::json LastRequest();
  nlohmann::json LastBody();
  void Reset();

 private:
  nlohmann::json control(const std::string& method, const std::string& path, const std::string& body);
  bool tls_ = false;
  uint16_t port_ = 0;         // the provider's
  uint16_t controlPort_ = 0;  // plain HTTP for the control routes
  std::unique_ptr<testpeer::TempDir> dir_;
  std::unique_ptr<testpeer::Process> proc_;
};

// "data: <json>\n\n"
std::string SseData(const nlohmann::json& j);
// "event: <name>\ndata: <json>\n\n", as the APIs that name their events send them.
std::string SseEvent(const std::string& name, const nlohmann::json& j);

// A model's stream read to its end: the chunks, their join (empty when none
// came) and the error that ended it ("" for none). The stream is closed.
struct Drained {
  std::vector<ConversationMessage> chunks;
  ConversationMessage joined;
  std::string error;
};
Drained Drain(const MessageChunkStreamPtr& s);

}  // namespace tolvan::repository::agent::testing
