// The SSH sessions a connection keeps in its session map, and what every
// shell-like session needs: the keep-alive and the environment.
#include <mutex>
#include <regex>

#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/strutil/text.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/keys.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/pagedata.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ssh {

namespace {

constexpr const char* kSessionLock = "sshSessionLock";
constexpr auto kKeepAliveEvery = std::chrono::seconds(20);

std::shared_ptr<std::mutex> SessionLock(rpc::SessionMap& m) {
  auto [v, _] = m.LoadOrStore(kSessionLock, std::make_shared<std::mutex>());
  return std::any_cast<std::shared_ptr<std::mutex>>(v);
}

bool IsShellName(const std::string& name) {
  static const std::regex re("[A-Za-z_][A-Za-z0-9_]*");
  return std::regex_match(name, re);
}

std::string Trim(std::string s, char c) {
  size_t b = s.find_first_not_of(c);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(c);
  return s.substr(b, e - b + 1);
}

}  // namespace

SessionPtr getSshSession(bool terminal, const std::string& key, const rpc::ConnPtr& conn, SessionSetup setup,
                         SessionOpen open) {
  auto& m = conn->Session();
  auto lock = SessionLock(m);
  std::lock_guard guard(*lock);
  if (auto s = common::SessionGet<SessionPtr>(conn, key)) return *s;
  auto client = common::SessionGet<ClientPtr>(conn, common::kSshClient);
  if (!client || !*client) throw Error("ssh connection closed");
  auto s = std::make_shared<SshSession>();
  s->session = open ? open(*client) : (*client)->NewSession(conn->Ctx());
  m.Store(key, s);
  if (setup) {
    try {
      setup(s, *client);
    } catch (...) {
      // Half set up is of no use to a later caller.
      m.Delete(key);
      if (s->input) s->input->Close();
      s->session->Close();
      throw;
    }
  }
  if (terminal) {
    ClientPtr c = *client;
    Context ctx = conn->Ctx();
    Go("ssh-session-keepalive", [c, s, ctx] { keepAlive(c, s, ctx, false); });
  }
  return s;
}

void closeSshSession(std::exception_ptr err, const SessionPtr& s, rpc::SessionMap& m, const std::string& key) {
  // Only this session leaves the map: a newer one under the key stays.
  if (auto cur = m.Load(key)) {
    auto* p = std::any_cast<SessionPtr>(&*cur);
    if (p && *p == s) m.Delete(key);
  }
  if (err) log::Error("ssh session发生异常 type:{} err:{}", key, ExceptionMessage(err));
  if (!s) return;
  if (key == "shellSession" && s->input) {
    try {
      s->input->Close();
    } catch (...) {
      log::Error("buffer close发生异常 {}", CurrentExceptionMessage());
    }
  }
  if (s->session) s->session->Close();
}

void keepAlive(const ClientPtr& client, const SessionPtr& s, const Context& ctx, bool strict) {
  keepAlive(client, ctx, strict, [s] {
    if (s && s->session) s->session->Close();
  });
}

void keepAlive(const ClientPtr& client, const Context& ctx, bool strict, const std::function<void()>& giveUp) {
  int failures = 0;
  while (!ctx.WaitFor(kKeepAliveEvery)) {
    // The library has no requests on a session channel; the connection's
    // keep-alive answers for every session on it.
    for (;;) {
      try {
        client->SendKeepalive(ctx);
        failures = 0;
        break;
      } catch (...) {
        if (ctx.Done()) return;
        if (!strict) {
          log::Warn("Failed to send keepalive: {}", CurrentExceptionMessage());
          break;
        }
        if (++failures < 3) continue;
        log::Warn("Failed to send keepalive: {}", CurrentExceptionMessage());
        if (giveUp) giveUp();
        return;
      }
    }
  }
}

std::vector<std::string> initEnv(const SessionPtr& s, const ClientPtr& client, const SshConfig& conf) {
  std::vector<std::string> refused;
  for (const auto& e : conf.Envs) {
    std::string name(strutil::TrimSpace(e.Name));
    std::string value = sshutil::ParseEnvStr(e.Value, [&client](const std::string& var) -> std::string {
      // Anything else would run on the host as part of "echo $...".
      if (!IsShellName(var)) return "";
      try {
        return getEnv(var, client);
      } catch (const std::exception& ex) {
        log::Warn("ssh: remote variable {} not read: {}", var, ex.what());
        return "";
      }
    });
    if (name.empty()) continue;
    try {
      s->session->Setenv(name, value);
    } catch (const std::exception& e) {
      if (std::string_view(e.what()).rfind("ssh: setenv failed", 0) != 0) throw;
      log::Warn("ssh: the server refused environment variable {}", name);
      refused.push_back(name);
    }
  }
  return refused;
}

std::string getEnv(const std::string& name, const ClientPtr& client) {
  if (!IsShellName(name)) throw Error("invalid variable name: " + name);
  auto session = client->NewSession();
  std::exception_ptr err;
  std::string out = session->CombinedOutput("echo $" + name, &err);
  session->Close();
  out = Trim(Trim(out, '\n'), '\r');
  if (err) {
    try {
      std::rethrow_exception(err);
    } catch (const sshclient::ExitError&) {
      throw Error(out);
    }
  }
  return out;
}

void pumpInput(std::shared_ptr<byteutil::BlockBuffer> in, std::shared_ptr<myioutil::WriteCloser> out) {
  // Keys come a few bytes at a time; an upload in the shell (ZMODEM) fills
  // it, and larger channel writes cost the server fewer packets.
  char buf[32768];
  try {
    for (;;) {
      size_t n = in->Read(buf, sizeof(buf));
      if (n == 0) break;
      out->Write(buf, n);
    }
  } catch (...) {
    in->CloseReader(std::current_exception());
  }
  try {
    out->Close();
  } catch (const std::exception&) {
    // The copy ended already; the close only releases it.
  }
}

}  // namespace tolvan::remotecontrol::ssh
