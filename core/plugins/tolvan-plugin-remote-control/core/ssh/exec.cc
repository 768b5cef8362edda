// "/ssh-exec" and the key routes. "/ssh-exec" lends an open terminal's SSH
// client to other plugins: one command per call, its input the caller's
// bytes, its output framed records (the multiplexing of the Docker Engine
// API's attach streams), over the taken-over HTTP connection.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <nlohmann/json.hpp>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/log.h"
#include "core/common/runtime/task.h"
#include "core/common/util/httputil/httputil.h"
#include "core/common/util/myioutil/mux.h"
#include "core/common/util/util.h"
#include "core/common/util/handover/handover.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ssh {

namespace {

// Whole records of the two streams on one connection.
class syncWriter {
 public:
  explicit syncWriter(net::ConnPtr w) : w_(std::move(w)) {}
  void WriteRecord(uint8_t stream, std::string_view payload) {
    std::string rec = myioutil::MuxHeader(stream, uint32_t(payload.size()));
    rec.append(payload);
    std::lock_guard lock(mu_);
    w_->Write(rec.data(), rec.size());
  }

 private:
  net::ConnPtr w_;
  std::mutex mu_;
};

void CopyRecords(std::shared_ptr<myioutil::Reader> from, std::shared_ptr<syncWriter> to, uint8_t stream,
                 sshclient::Session* session) {
  std::string buf(32768, '\0');
  try {
    for (;;) {
      size_t n = from->Read(buf.data(), buf.size());
      if (n == 0) return;
      to->WriteRecord(stream, std::string_view(buf.data(), n));
    }
  } catch (const std::exception& e) {
    // The caller is gone: the command has no one to talk to.
    log::Debug("ssh-exec: output stream {} ends: {}", stream, e.what());
    session->Close();
  }
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw Error("user home directory not found");
}

std::string AuthorizedKeyLine(const sshutil::SshPublicKey& k) {
  return k.type + " " + util::Base64StdEncode(k.blob) + "\n";
}

void NoStore(http::ResponseWriter& w) { w.Header().Set("Cache-Control", "no-store"); }

// PKCS #1 PEM of a new 2048-bit RSA key; with a passphrase in the legacy PEM
// encryption (AES-256-CBC, "Proc-Type"/"DEK-Info"), which stored keys and the
// page expect. That format derives its key from the passphrase with one MD5
// round: weak against guessing, so the passphrase must carry the strength.
std::string NewRsaPem(const std::string& passphrase) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) throw Error("rsa key generation failed");
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> enc(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr),
      OSSL_ENCODER_CTX_free);
  if (!enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0) throw Error("no PEM encoder for the key");
  if (!passphrase.empty()) {
    if (OSSL_ENCODER_CTX_set_cipher(enc.get(), "AES-256-CBC", nullptr) != 1 ||
        OSSL_ENCODER_CTX_set_passphrase(enc.get(), reinterpret_cast<const unsigned char*>(passphrase.data()),
                                        passphrase.size()) != 1)
      throw Error("key encryption not available");
  }
  unsigned char* data = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1) throw Error("key encoding failed");
  std::string pem(reinterpret_cast<char*>(data), len);
  OPENSSL_clear_free(data, len);
  return pem;
}

}  // namespace

void ExecHandle(http::ResponseWriter& w, http::Request& r) {
  std::string token, cmd;
  std::unique_ptr<sshclient::Session> session;
  ClientPtr client;
  try {
    token = r.Query().Get("token");
    cmd = r.Query().Get("cmd");
    client = lookupTokenClient(w, token, "ExecHandle");
  } catch (...) {
    httputil::OutError(w, "unknown error");
    return;
  }
  if (!client) return;
  try {
    session = client->NewSession(r.ctx);
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
    return;
  }
  auto stdinPipe = session->StdinPipe();
  auto stdoutPipe = session->StdoutPipe();
  auto stderrPipe = session->StderrPipe();

  net::ConnPtr conn = upgradeToTcp(w, "ExecHandle");
  if (!conn) {
    session->Close();
    return;
  }
  auto [ctx, cancel] = WithCancel(Context());
  struct Done {
    CancelFunc f;
    ~Done() { f(); }
  } done{cancel};
  // The tasks below end before this handler returns (the keep-alive with
  // ctx, the others with the session), so they may use the session itself.
  sshclient::Session* raw = session.get();
  auto keepAliveDone = std::make_shared<Chan<bool>>(1);
  Go("ssh-exec-keepalive", [client, ctx = ctx, raw, keepAliveDone] {
    keepAlive(client, ctx, true, [raw] { raw->Close(); });
    keepAliveDone->TrySend(true);
  });

  // The caller's bytes (those that came with the request head first) are the
  // command's input. A half-close is the end of the input: the command gets
  // EOF and its output still comes back. A failed read ends the command.
  auto inputDone = std::make_shared<Chan<bool>>(1);
  Go("ssh-exec-input", [conn, stdinPipe, raw, inputDone] {
    std::string buf(32768, '\0');
    try {
      for (;;) {
        size_t n = conn->Read(buf.data(), buf.size());
        if (n == 0) break;
        stdinPipe->Write(buf.data(), n);
      }
      stdinPipe->Close();
    } catch (const std::exception& e) {
      log::Debug("ssh-exec: input ends: {}", e.what());
      raw->Close();
    }
    inputDone->TrySend(true);
  });

  auto out = std::make_shared<syncWriter>(conn);
  std::thread outTask([&] { CopyRecords(stdoutPipe, out, 1, raw); });
  std::thread errTask([&] { CopyRecords(stderrPipe, out, 2, raw); });
  std::exception_ptr err;
  bool started = false;
  try {
    session->Start(cmd, ctx);
    started = true;
    session->Wait();
  } catch (...) {
    err = std::current_exception();
  }
  // A command that never started sends no end of its streams.
  if (!started) raw->Close();
  outTask.join();
  errTask.join();
  if (err) {
    std::string text = ExceptionMessage(err);
    if (text.find("session closed") == std::string::npos) {
      try {
        out->WriteRecord(2, text);
      } catch (const std::exception&) {
        // The page went away.
      }
    }
  }
  conn->Close();
  session->Close();
  inputDone->Recv();
  cancel();
  keepAliveDone->Recv();
}

void GenPrivateKeyHandle(http::ResponseWriter& w, http::Request& r) {
  NoStore(w);
  try {
    std::string passphrase = r.FormValue("password");
    std::string pem = NewRsaPem(passphrase);
    auto signer = sshutil::GetSigner(pem, passphrase);
    nlohmann::ordered_json body;
    body["type"] = signer->PublicKey().type;
    body["privateKey"] = pem;
    httputil::OutOk(w, body);
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
  }
}

void CheckPrivateKeyHandle(http::ResponseWriter& w, http::Request& r) {
  NoStore(w);
  try {
    auto signer = sshutil::GetSigner(r.FormValue("privateKey"), r.FormValue("password"));
    auto pub = signer->PublicKey();
    nlohmann::ordered_json body;
    body["type"] = pub.type;
    body["publicKey"] = AuthorizedKeyLine(pub);
    httputil::OutOk(w, body);
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
  }
}

void GetLocalPrivateKeyHandle(http::ResponseWriter& w, http::Request&) {
  NoStore(w);
  try {
    std::string path = HomeDir() + "/.ssh/id_rsa";
    if (!std::filesystem::exists(path)) {
      httputil::OutResult(w, httputil::kCodeSessionClosed, "Default private key does not exist", nlohmann::ordered_json());
      return;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) throw Error("open " + path + ": cannot be read");
    std::stringstream ss;
    ss << f.rdbuf();
    if (f.bad()) throw Error("read " + path + " failed");
    nlohmann::ordered_json body;
    body["privateKey"] = ss.str();
    body["filename"] = "id_rsa";
    httputil::OutOk(w, body);
  } catch (const std::exception& e) {
    httputil::OutError(w, e.what());
  }
}

}  // namespace tolvan::remotecontrol::ssh
