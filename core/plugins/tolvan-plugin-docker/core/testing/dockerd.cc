#include "core/plugins/tolvan-plugin-docker/core/testing/dockerd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

#include "core/common/http/http.h"
#include "core/common/net/conn.h"
#include "core/common/net/pump.h"
#include "core/common/runtime/log.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/tls/tls.h"
#include "core/common/util/strutil/hex.h"
#include "core/common/util/util.h"

namespace tolvan::docker::testing {

using json = nlohmann::json;
using SysClock = std::chrono::system_clock;

namespace {

std::string Rfc3339Nano(SysClock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = time_t(ns / 1000000000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lldZ", static_cast<long long>(ns % 1000000000));
  return std::string(buf) + frac;
}

uint64_t HostMemory() { return uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE)); }

struct Container {
  std::string id, name, image;
  std::string state = "created";
  double cpu = 0;        // share of one CPU while running
  double rxPerSec = 0;   // bytes a second while running
  SysClock::time_point started{};
  int64_t created = 0;
};

}  // namespace

struct Dockerd::Impl {
  DockerdOptions opt;
  std::unique_ptr<testpeer::TempDir> dir;
  std::string socketPath, relayPath;
  uint16_t tcpPort = 0, tlsPort = 0;
  tls::testcert::Set certs;
  std::vector<std::unique_ptr<net::Listener>> listeners;
  std::vector<std::unique_ptr<http::Server>> servers;
  std::vector<std::thread> threads;
  SysClock::time_point born = SysClock::now();
  unsigned ncpu = std::max(1u, std::thread::hardware_concurrency());

  mutable std::mutex mu;
  std::vector<Container> containers;
  std::map<std::string, int64_t> requests;
  std::atomic<int64_t> connections{0};

  std::unique_ptr<net::Listener> relay;
  std::mutex relayMu;
  std::vector<net::ConnPtr> relayed;
  bool relayKilled = false;

  Container* Find(const std::string& ref) {
    for (auto& c : containers)
      if (c.id == ref || c.name == ref || (ref.size() >= 4 && c.id.rfind(ref, 0) == 0)) return &c;
    return nullptr;
  }

  static void Reply(http::ResponseWriter& w, int status, const json& body) {
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Api-Version", "1.41");
    w.WriteHeader(status);
    if (!body.is_null()) w.Write(body.dump() + "\n");
  }
  static void Message(http::ResponseWriter& w, int status, const std::string& text) { Reply(w, status, {{"message", text}}); }

  json Stats(const Container& c) {
    auto now = SysClock::now();
    json s;
    s["id"] = c.id;
    s["name"] = "/" + c.name;
    bool running = c.state == "running";
    double up = running ? std::chrono::duration<double>(now - c.started).count() : 0;
    s["read"] = running ? Rfc3339Nano(now) : "0001-01-01T00:00:00Z";
    s["preread"] = "0001-01-01T00:00:00Z";
    double since = std::chrono::duration<double>(now - born).count();
    s["cpu_stats"] = {{"cpu_usage", {{"total_usage", running ? uint64_t(up * c.cpu * 1e9) : 0}}},
                      {"system_cpu_usage", running ? uint64_t(since * ncpu * 1e9) : 0},
                      {"online_cpus", running ? ncpu : 0}};
    s["precpu_stats"] = {{"cpu_usage", {{"total_usage", 0}}}, {"system_cpu_usage", 0}, {"online_cpus", 0}};
    s["memory_stats"] = running ? json{{"usage", 4u << 20}, {"limit", HostMemory()}} : json::object();
    uint64_t rx = uint64_t(up * c.rxPerSec);
    if (running) s["networks"] = {{"eth0", {{"rx_bytes", rx + 200}, {"tx_bytes", rx / 10 + 100}}}};
    s["storage_stats"] = json::object();
    return s;
  }

  json Summary(const Container& c) {
    return {{"Id", c.id},
            {"Names", {"/" + c.name}},
            {"Image", c.image},
            {"ImageID", "sha256:" + std::string(64, 'b')},
            {"Command", "sh"},
            {"Created", c.created},
            {"State", c.state},
            {"Status", c.state == "running" ? "Up" : "Exited (0)"},
            {"Labels", json::object()}};
  }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    static const std::regex versioned("^/v[0-9]+\\.[0-9]+(/.*)$");
    std::string path = r.path;
    std::smatch m;
    if (std::regex_match(path, m, versioned)) path = m[1];
    {
      std::lock_guard l(mu);
      requests[path]++;
    }
    if (path == "/_ping") {
      w.Header().Set("Api-Version", opt.apiVersion);
      w.Header().Set("Ostype", "linux");
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(200);
      if (r.method != "HEAD") w.Write("OK");
      return;
    }
    std::unique_lock l(mu);
    if (path == "/version") {
      return Reply(w, 200, {{"Version", "20.10.24"}, {"ApiVersion", opt.apiVersion}, {"MinAPIVersion", "1.12"}, {"Os", "linux"}, {"Arch", "amd64"}});
    }
    if (path == "/info") {
      int running = 0;
      for (auto& c : containers) running += c.state == "running";
      return Reply(w, 200, {{"ID", "TOLV:TEST"}, {"Name", "tolvan-test-engine"}, {"NCPU", ncpu}, {"MemTotal", HostMemory()},
                            {"Containers", containers.size()}, {"ContainersRunning", running}, {"ContainersPaused", 0},
                            {"ContainersStopped", int(containers.size()) - running}, {"Images", 1},
                            {"ServerVersion", "20.10.24"}});
    }
    if (path == "/containers/json" && r.method == "GET") {
      std::string all = r.Query().Get("all");
      json list = json::array();
      for (auto& c : containers)
        if (all == "1" || all == "true" || c.state == "running") list.push_back(Summary(c));
      return Reply(w, 200, list);
    }
    if (path == "/containers/create" && r.method == "POST") {
      json body;
      try {
        l.unlock();
        body = json::parse(r.ReadBody(1 << 20));
        l.lock();
      } catch (const std::exception& e) {
        if (!l.owns_lock()) l.lock();
        return Message(w, 400, std::string("invalid JSON: ") + e.what());
      }
      if (!body.is_object() || !body.value("Image", json("")).is_string() || body.value("Image", "").empty())
        return Message(w, 400, "No command specified");
      Container c;
      c.id = strutil::HexString(util::RandKey(32));
      c.name = r.Query().Get("name");
      if (c.name.empty()) c.name = "c" + c.id.substr(0, 8);
      if (Find(c.name)) return Message(w, 409, "Conflict. The container name \"/" + c.name + "\" is already in use");
      c.image = body["Image"];
      c.created = std::chrono::duration_cast<std::chrono::seconds>(SysClock::now().time_since_epoch()).count();
      if (auto lb = body.find("Labels"); lb != body.end() && lb->is_object()) {
        c.cpu = std::stod(lb->value("tolvan.test.cpu", std::string("0")));
        c.rxPerSec = std::stod(lb->value("tolvan.test.rx", std::string("0")));
      }
      containers.push_back(c);
      return Reply(w, 201, {{"Id", c.id}, {"Warnings", json::array()}});
    }
    static const std::regex one("^/containers/([^/]+)(/[a-z]+)?$");
    if (std::regex_match(path, m, one)) {
      std::string ref = m[1], op = m[2];
      Container* c = Find(ref);
      if (!c) return Message(w, 404, "No such container: " + ref);
      if (op.empty() && r.method == "DELETE") {
        if (c->state == "running" && r.Query().Get("force") != "1" && r.Query().Get("force") != "true")
          return Message(w, 409, "You cannot remove a running container " + c->id + ". Stop the container before attempting removal or force remove");
        std::string id = c->id;
        std::erase_if(containers, [&](const Container& x) { return x.id == id; });
        return Reply(w, 204, nullptr);
      }
      if (op == "/json" && r.method == "GET") return Reply(w, 200, {{"Id", c->id}, {"Name", "/" + c->name}, {"State", {{"Status", c->state}}}});
      if ((op == "/start" || op == "/restart") && r.method == "POST") {
        if (op == "/start" && c->state == "running") return Reply(w, 304, nullptr);
        c->state = "running";
        c->started = SysClock::now();
        return Reply(w, 204, nullptr);
      }
      if (op == "/stop" && r.method == "POST") {
        c->state = "exited";
        return Reply(w, 204, nullptr);
      }
      if (op == "/stats" && r.method == "GET") {
        json s = Stats(*c);
        return Reply(w, 200, s);
      }
    }
    return Message(w, 404, "page not found");
  }

  void Start(std::unique_ptr<net::Listener> ln) {
    auto server = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    http::Server* s = server.get();
    net::Listener* l = ln.get();
    listeners.push_back(std::move(ln));
    servers.push_back(std::move(server));
    threads.emplace_back([s, l] {
      try {
        s->Serve(*l);
      } catch (const std::exception& e) {
        log::Warn("test engine: serve: {}", e.what());
      }
    });
  }

  void ServeRelay() {
    for (;;) {
      net::ConnPtr in;
      try {
        in = relay->Accept();
      } catch (const std::exception&) {
        return;
      }
      connections++;
      net::ConnPtr out;
      try {
        out = net::DialUnix(Context(), socketPath);
      } catch (const std::exception&) {
        in->Close();
        continue;
      }
      std::lock_guard l(relayMu);
      if (relayKilled) {
        in->Close();
        out->Close();
        continue;
      }
      relayed.push_back(in);
      relayed.push_back(out);
      std::thread([in, out] { net::Pump(*in, *out); }).detach();
      std::thread([in, out] { net::Pump(*out, *in); }).detach();
    }
  }
};

Dockerd::Dockerd(DockerdOptions opt) : impl_(std::make_shared<Impl>()) {
  auto& d = *impl_;
  d.opt = std::move(opt);
  d.dir = std::make_unique<testpeer::TempDir>("tolvan-dockerd");
  ::chmod(d.dir->path().c_str(), 0755);
  d.socketPath = d.dir->path() + "/docker.sock";
  d.relayPath = d.dir->path() + "/relay.sock";
  d.Start(net::ListenUnix(d.socketPath));
  if (d.opt.tcp) {
    d.tcpPort = testpeer::FreePort();
    d.Start(net::ListenTcp("127.0.0.1", d.tcpPort));
  }
  if (d.opt.tls) {
    d.certs = tls::testcert::Make(d.dir->path());
    tls::ServerOptions so;
    so.certPem = d.certs.serverCertPem;
    so.keyPem = d.certs.serverKeyPem;
    so.clientCaPem = d.certs.caPem;
    tls::ServerConfig config(so);
    d.tlsPort = testpeer::FreePort();
    d.Start(tls::Listen(net::ListenTcp("127.0.0.1", d.tlsPort), config));
  }
  d.relay = net::ListenUnix(d.relayPath);
  Impl* p = impl_.get();
  d.threads.emplace_back([p] { p->ServeRelay(); });
}

Dockerd::~Dockerd() {
  auto& d = *impl_;
  KillRelay();
  for (auto& s : d.servers) s->Close();
  for (auto& l : d.listeners) l->Close();
  for (auto& t : d.threads) t.join();
}

const std::string& Dockerd::SocketPath() const { return impl_->socketPath; }
uint16_t Dockerd::TcpPort() const { return impl_->tcpPort; }
uint16_t Dockerd::TlsPort() const { return impl_->tlsPort; }
const tls::testcert::Set& Dockerd::Certs() const { return impl_->certs; }
const std::string& Dockerd::RelayPath() const { return impl_->relayPath; }

void Dockerd::KillRelay() {
  auto& d = *impl_;
  std::vector<net::ConnPtr> cut;
  {
    std::lock_guard l(d.relayMu);
    if (d.relayKilled) return;
    d.relayKilled = true;
    cut.swap(d.relayed);
  }
  d.relay->Close();
  ::unlink(d.relayPath.c_str());
  for (auto& c : cut) c->Close();
}

int64_t Dockerd::Requests(const std::string& path) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->requests.find(path);
  return it == impl_->requests.end() ? 0 : it->second;
}

int64_t Dockerd::Connections() const { return impl_->connections.load(); }

struct SilentEngine::Impl {
  std::unique_ptr<testpeer::TempDir> dir;
  std::string path;
  std::unique_ptr<net::Listener> ln;
  std::thread accepter;
  std::mutex mu;
  std::vector<net::ConnPtr> held;
};

SilentEngine::SilentEngine() : impl_(std::make_shared<Impl>()) {
  auto& d = *impl_;
  d.dir = std::make_unique<testpeer::TempDir>("tolvan-silent-engine");
  d.path = d.dir->path() + "/docker.sock";
  d.ln = net::ListenUnix(d.path);
  Impl* p = impl_.get();
  d.accepter = std::thread([p] {
    for (;;) {
      try {
        net::ConnPtr c = p->ln->Accept();
        std::lock_guard l(p->mu);
        p->held.push_back(c);
      } catch (const std::exception&) {
        return;
      }
    }
  });
}

SilentEngine::~SilentEngine() {
  impl_->ln->Close();
  impl_->accepter.join();
  for (auto& c : impl_->held) c->Close();
}

const std::string& SilentEngine::SocketPath() const { return impl_->path; }

}  // namespace tolvan::docker::testing
