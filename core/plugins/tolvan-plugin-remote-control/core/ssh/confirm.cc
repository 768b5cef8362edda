// The two questions a handshake may put to the page: an unknown (or changed)
// host key, and keyboard-interactive prompts.
#include <nlohmann/json.hpp>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ssh {

using jsonrecord::Field;

namespace {

constexpr const char* kAuthed = "authed";

// Sends one request and waits for the page's reply, without a time limit:
// the wait ends with the connection (nullopt).
std::optional<std::string> Ask(const rpc::ConnPtr& conn, const char* method, const nlohmann::ordered_json& payload) {
  auto answer = std::make_shared<Chan<std::optional<std::string>>>(1);
  conn->SendWaitReply(method, payload, 0, [answer](bool timedOut, const packet::Packet& reply) {
    answer->TrySend(timedOut ? std::nullopt : std::optional<std::string>(reply.String()));
  });
  auto got = answer->Recv(conn->Ctx());
  if (!got) return std::nullopt;
  return *got;
}

}  // namespace

void HandleHostKeyConfirm(const rpc::ConnPtr& conn, const std::shared_ptr<sshutil::KnownHostConfirm>& q) {
  // The question lives inside the client's configuration, which the
  // connection's session holds: a strong reference would keep both alive.
  std::weak_ptr<rpc::Conn> weak = conn;
  std::weak_ptr<sshutil::KnownHostConfirm> wq = q;
  q->HandleFunc([weak, wq] {
    auto c = weak.lock();
    auto question = wq.lock();
    if (!c || !question) throw Error("ssh: connection closed");
    HostKeyConfirmReq req = MakeHostKeyConfirmReq(*question);
    std::shared_ptr<Chan<std::string>> answer;
    if (req.WantConfirm) {
      // In place before the push, so a quick answer is not dropped.
      answer = std::make_shared<Chan<std::string>>(1);
      c->HandleFunc("hostKeyConfirm",
                    [answer](const rpc::ConnPtr&, const packet::Packet& p) { answer->TrySend(p.String()); });
    }
    c->Send("hostKeyConfirm", nlohmann::ordered_json::parse(EncodeHostKeyConfirmReq(req)));
    if (!req.WantConfirm) return;
    auto got = answer->Recv(c->Ctx());
    c->HandleFunc("hostKeyConfirm", [](const rpc::ConnPtr&, const packet::Packet&) {});
    question->Allow = false;
    question->Persist = false;
    if (!got) return;  // the page went away: a refusal
    auto j = jsonrecord::DecodeObject(*got);
    question->Allow = Field<bool>(j, "allow");
    question->Persist = Field<bool>(j, "persist");
    if (question->KeyChanged && question->Allow)
      log::Warn("ssh: changed host key of {} accepted by the user", req.Hostname);
  });
}

KeyboardInteractiveRelay HandleKeyboardInteractive(const rpc::ConnPtr& conn) {
  std::weak_ptr<rpc::Conn> weak = conn;
  return [weak](const std::string& name, const std::string& instruction, const std::vector<std::string>& questions,
                const std::string& saved, const std::vector<bool>& echos) {
    std::vector<std::string> answers(questions.size());
    if (questions.empty()) return answers;
    auto c = weak.lock();
    if (!c) throw Error("cancel");
    // The first saved answer of a connection goes without asking; every
    // later challenge of it (a wrong password, a one-time code) is the user's.
    if (!saved.empty() && !c->Session().LoadOrStore(kAuthed, true).second) {
      answers[0] = saved;
      return answers;
    }
    for (size_t i = 0; i < questions.size(); i++) {
      nlohmann::ordered_json req;
      req["name"] = name;
      req["instruction"] = instruction;
      req["question"] = questions[i];
      req["echo"] = i < echos.size() && echos[i];
      auto reply = Ask(c, "interactive", req);
      if (!reply) throw Error("cancel");
      auto j = jsonrecord::DecodeObject(*reply);
      if (Field<bool>(j, "cancel")) throw Error("cancel");
      answers[i] = Field<std::string>(j, "answer");
    }
    return answers;
  };
}

}  // namespace tolvan::remotecontrol::ssh
