// What the DM tests share: key files made once per test binary by the
// openssl program (an RSA and an EC key, their unencrypted DER, the same keys
// encrypted in the forms openssl writes, and a certificate) and two helpers.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/common/tls/testcert.h"
#include "core/common/testpeer/testpeer.h"
#include "core/plugins/tolvan-agent-plugin-db/core/common/common/session_tls.h"

namespace tolvan::dameng::testing {

// The text of what fn throws, or "no error".
inline std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// How many folders and files are below the session root.
inline size_t FilesLeft() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(common::SessionTlsRoot(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    n++;
  return n;
}

// The keys' password (a blank in it on purpose).
inline constexpr const char* kPassword = "pw s3cret!";

struct Keys {
  testpeer::TempDir dir{"tolvan-dameng-keys-"};
  // By name: "rsa.pem", "ec.pem" (unencrypted PKCS#8), "rsa.der", "ec.der"
  // (their PKCS#8 DER), "rsa.pkey.der", "ec.pkey.der" (openssl pkey -outform
  // DER: the key's own form), "rsa.pkcs1.der" (PKCS#1),
  // "<k>.default.pem" (pkcs8 -topk8 defaults), "<k>.aes128-sha224.pem",
  // "<k>.des3-sha1.pem", "rsa.traditional.pem" (rsa -aes256 -traditional),
  // "rsa.plain-traditional.pem" (unencrypted), "rsa.pbe1.pem" (-v1
  // PBE-SHA1-3DES), "rsa.scrypt.pem", "cert.pem".
  std::map<std::string, std::string> files;

  // The DER "openssl pkey -outform DER" gives for a PEM text.
  std::string PkeyDer(const std::string& pem) const {
    static int n = 0;
    std::string name = "pkey-" + std::to_string(++n);
    dir.Write(name + ".pem", pem);
    tls::testcert::Openssl(dir.path(), {"pkey", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der"});
    return tls::testcert::ReadText(dir.path() + "/" + name + ".der");
  }

  const std::string& operator[](const std::string& name) const { return files.at(name); }

  static const Keys& Shared() {
    static Keys k;
    return k;
  }

 private:
  Keys() {
    auto run = [&](std::vector<std::string> argv) { tls::testcert::Openssl(dir.path(), std::move(argv)); };
    const std::string pass = std::string("pass:") + kPassword;
    run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "rsa.pem"});
    run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "ec.pem"});
    for (std::string k : {"rsa", "ec"}) {
      run({"pkcs8", "-topk8", "-nocrypt", "-in", k + ".pem", "-outform", "DER", "-out", k + ".der"});
      run({"pkey", "-in", k + ".pem", "-outform", "DER", "-out", k + ".pkey.der"});
      run({"pkcs8", "-topk8", "-in", k + ".pem", "-passout", pass, "-out", k + ".default.pem"});
      run({"pkcs8", "-topk8", "-v2", "aes-128-cbc", "-v2prf", "hmacWithSHA224", "-in", k + ".pem", "-passout", pass,
           "-out", k + ".aes128-sha224.pem"});
      run({"pkcs8", "-topk8", "-v2", "des3", "-v2prf", "hmacWithSHA1", "-in", k + ".pem", "-passout", pass, "-out",
           k + ".des3-sha1.pem"});
    }
    run({"rsa", "-in", "rsa.pem", "-traditional", "-outform", "DER", "-out", "rsa.pkcs1.der"});
    run({"rsa", "-in", "rsa.pem", "-traditional", "-out", "rsa.plain-traditional.pem"});
    run({"rsa", "-in", "rsa.pem", "-aes256", "-traditional", "-passout", pass, "-out", "rsa.traditional.pem"});
    run({"pkcs8", "-topk8", "-v1", "PBE-SHA1-3DES", "-in", "rsa.pem", "-passout", pass, "-out", "rsa.pbe1.pem"});
    run({"pkcs8", "-topk8", "-scrypt", "-in", "rsa.pem", "-passout", pass, "-out", "rsa.scrypt.pem"});
    run({"req", "-x509", "-new", "-key", "rsa.pem", "-subj", "/CN=dm client", "-days", "2", "-out", "cert.pem"});
    for (const char* name :
         {"rsa.pem", "ec.pem", "rsa.der", "ec.der", "rsa.pkey.der", "ec.pkey.der", "rsa.pkcs1.der", "rsa.default.pem", "ec.default.pem",
          "rsa.aes128-sha224.pem", "ec.aes128-sha224.pem", "rsa.des3-sha1.pem", "ec.des3-sha1.pem",
          "rsa.traditional.pem", "rsa.plain-traditional.pem", "rsa.pbe1.pem", "rsa.scrypt.pem", "cert.pem"})
      files[name] = tls::testcert::ReadText(dir.path() + "/" + name);
  }
};

}  // namespace tolvan::dameng::testing
