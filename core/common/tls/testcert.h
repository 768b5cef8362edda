// Certificates for tests, made at run time with the openssl program: a CA,
// a server certificate for "localhost" and 127.0.0.1, and a client
// certificate, all signed by the CA. Header-only, for test binaries that link
// the test peer library.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/testpeer/testpeer.h"

namespace tolvan::tls::testcert {

struct Set {
  std::string dir;
  std::string caPem, serverCertPem, serverKeyPem, clientCertPem, clientKeyPem;
  // The same as files in dir.
  std::string caFile, serverCertFile, serverKeyFile, clientCertFile, clientKeyFile;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the openssl program with the arguments in dir; throws with its
// output when it fails.
inline void Openssl(const std::string& dir, std::vector<std::string> args) {
  testpeer::ProcessOptions in;
  in.workDir = dir;
  args.insert(args.begin(), testpeer::FindProgram({"openssl"}));
  testpeer::Run(args, in);
}

// Writes the files into dir (which must exist) and returns them.
inline Set Make(const std::string& dir, const std::string& serverName = "localhost") {
  auto run = [&](std::vector<std::string> argv) {
    argv.erase(argv.begin());
    Openssl(dir, std::move(argv));
  };
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), ec.begin(), ec.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  run(with({"openssl", "req", "-x509"}, {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=tolvan test ca",
                                         "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                         "keyUsage=critical,keyCertSign,cRLSign"}));
  {
    std::ofstream ext(dir + "/server.ext");
    ext << "subjectAltName=DNS:" << serverName << ",IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
    std::ofstream cext(dir + "/client.ext");
    cext << "extendedKeyUsage=clientAuth\n";
  }
  for (const char* who : {"server", "client"}) {
    std::string w = who;
    run(with({"openssl", "req"}, {"-keyout", w + ".key", "-out", w + ".csr", "-subj", "/CN=" + (w == "server" ? serverName : w)}));
    run({"openssl", "x509", "-req", "-in", w + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
         w + ".pem", "-days", "2", "-extfile", w + ".ext"});
  }
  Set s;
  s.dir = dir;
  s.caFile = dir + "/ca.pem";
  s.serverCertFile = dir + "/server.pem";
  s.serverKeyFile = dir + "/server.key";
  s.clientCertFile = dir + "/client.pem";
  s.clientKeyFile = dir + "/client.key";
  s.caPem = ReadText(s.caFile);
  s.serverCertPem = ReadText(s.serverCertFile);
  s.serverKeyPem = ReadText(s.serverKeyFile);
  s.clientCertPem = ReadText(s.clientCertFile);
  s.clientKeyPem = ReadText(s.clientKeyFile);
  return s;
}

}  // namespace tolvan::tls::testcert
