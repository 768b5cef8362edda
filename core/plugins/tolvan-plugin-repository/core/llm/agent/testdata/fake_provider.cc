/*
 * Runs a scripted provider as a node process for tests and steers it over HTTP. The constructor
 * starts it and waits for its ports; Script then sets the replies for a path, the code under test
 * calls base(), and the request readers fetch what arrived. Drain collects a reply stream for
 * comparison.
 */
#include "core/plugins/tolvan-plugin-repository/core/llm/agent/testdata/fake_provider.h"

#include <stdexcept>

#include "core/common/http/client.h"

namespace tolvan::repository::agent::testing {

FakeProvider::FakeProvider(const std::string& certPem, const std::string& keyPem) {
  dir_ = std::make_unique<testpeer::TempDir>("fake-provider");
  port_ = testpeer::FreePort();
  std::vector<std::string> argv = {"/usr/bin/node", TOLVAN_FAKE_PROVIDER_JS, std::to_string(port_)};
  // Control calls are plain HTTP, so they share the port unless a certificate turns that one to
  // TLS; then they get their own.
  controlPort_ = port_;
  if (!certPem.empty()) {
    tls_ = true;
    controlPort_ = testpeer::FreePort();
    argv.push_back(dir_->Write("cert.pem", certPem));
    argv.push_back(dir_->Write("key.pem", keyPem));
    argv.push_back(std::to_string(controlPort_));
  }
  testpeer::ProcessOptions opt;
  opt.logFile = dir_->path() + "/fake.log";
  proc_ = std::make_unique<testpeer::Process>(argv, opt);
  if (!testpeer::WaitPort(port_, std::chrono::seconds(30)) ||
      !testpeer::WaitPort(controlPort_, std::chrono::seconds(30)))
    throw std::runtime_error("fake provider did not start");
}

FakeProvider& FakeProvider::Shared() {
  // Never deleted, so no destructor runs at exit; scripts and recorded requests are shared by its
  // users until Reset.
  static FakeProvider* p = new FakeProvider();
  return *p;
}

std::string FakeProvider::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

nlohmann::json FakeProvider::control(const std::string& method, const std::string& path, const std::string& body) {
  http::Client c;
  http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(controlPort_) + path;
  req.body = body;
  req.header.Set("Content-Type", "application/json");
  auto resp = c.Do(Context::Background(), req);
  // Even Script and Reset need a JSON answer, since anything else makes parse throw.
  return nlohmann::json::parse(resp.ReadAll());
}

void FakeProvider::Script(const std::string& path, const nlohmann::json& replies) {
  control("POST", "/__fake/script", nlohmann::json{{"path", path}, {"replies", replies}}.dump());
}

nlohmann::json FakeProvider::Requests() { return control("GET", "/__fake/requests", ""); }

nlohmann::json FakeProvider::LastRequest() {
  nlohmann::json r = Requests();
  return r.empty() ? nlohmann::json() : r.back();
}

nlohmann::json FakeProvider::LastBody() {
  nlohmann::json r = LastRequest();
  // The body is recorded as a string, hence the second parse; without requests the result is null.
  return r.is_null() ? r : nlohmann::json::parse(r["body"].get<std::string>());
}

void FakeProvider::Reset() { control("POST", "/__fake/reset", "{}"); }

std::string SseData(const nlohmann::json& j) { return "data: " + j.dump() + "\n\n"; }

std::string SseEvent(const std::string& name, const nlohmann::json& j) { return "event: " + name + "\n" + SseData(j); }

// Chunks received before a failure are kept beside its text; a failure to join them reaches the
// caller.
Drained Drain(const MessageChunkStreamPtr& s) {
  Drained d;
  try {
    while (auto c = s->Recv()) d.chunks.push_back(*c);
  } catch (const std::exception& e) {
    d.error = e.what();
  }
  s->Close();
  if (!d.chunks.empty()) d.joined = ConcatMessages(d.chunks);
  return d;
}

}  // namespace tolvan::repository::agent::testing
