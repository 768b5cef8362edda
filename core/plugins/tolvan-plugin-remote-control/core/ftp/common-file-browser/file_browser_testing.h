// The tests' peer: one sshd for the test binary, without its own SFTP
// subsystem line: its sftp-server logs every request into a file, and its
// test account's shell prints a banner before every other command.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/common/testpeer/sshd.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/util/sshutil/sshutil.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/sftp_file_client.h"
#include "core/plugins/tolvan-plugin-remote-control/core/sftp/sftp_testing.h"

namespace tolvan::remotecontrol::common_file_browser::filetest {

using sftp::testing::ErrorOf;

// One server for the binary: its sftp-server logs every request (stat and
// lstat appear only at VERBOSE) into a file the test reads.
// Its test account's shell prints a banner before every command but the
// SFTP server's, as a chatty start-up file does.
struct Peer {
  testpeer::TempDir logDir{"tolvan-sftp-log"};
  std::string log = logDir.path() + "/sftp.log";
  std::string shell = logDir.path() + "/bannersh";
  std::unique_ptr<testpeer::Sshd> sshd;

  Peer() {
    ::chmod(logDir.path().c_str(), 0777);
    std::ofstream(shell) << "#!/bin/sh\ncase \"$2\" in *sftp-server*) ;; *) echo 'Welcome to the test host' ;; esac\n"
                            "exec /bin/sh \"$@\"\n";
    ::chmod(shell.c_str(), 0755);
    std::ofstream(log).flush();
    ::chmod(log.c_str(), 0666);
    testpeer::SshdOptions opt;
    opt.sftp = false;
    opt.shell = shell;
    opt.extraConfig = "Subsystem sftp " +
                      testpeer::FindProgram({"sftp-server"}, {"/usr/lib/openssh", "/usr/libexec/openssh"}) +
                      " -e -l VERBOSE 2>>" + log + "\n";
    sshd = std::make_unique<testpeer::Sshd>(opt);
  }
  static Peer& Shared() {
    static Peer p;
    return p;
  }
  std::string Log() const {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

struct Session {
  std::shared_ptr<sshclient::Client> ssh;
  std::unique_ptr<SftpFileClient> files;
};

inline Session Connect() {
  auto& sshd = *Peer::Shared().sshd;
  sshclient::Config config;
  config.User = sshd.user();
  config.Auth = {sshclient::PublicKeys({sshutil::GetSigner(sshd.RootKeyPem("ed25519"), "")})};
  config.HostKeyCallback = [](const std::string&, const std::string&, const sshutil::SshPublicKey&) {};
  auto conn = net::DialTcp({}, sshd.host(), sshd.port());
  Session s;
  s.ssh = sshclient::Client::Connect({}, conn, net::JoinHostPort(sshd.host(), sshd.port()), config);
  s.files = std::make_unique<SftpFileClient>(sftp::Client::NewClient(
      *s.ssh, {sftp::UseConcurrentReads(true), sftp::UseConcurrentWrites(true)}));
  return s;
}

using sftp::testing::ErrorOf;

}  // namespace tolvan::remotecontrol::common_file_browser::filetest
