// Helpers of the SSH tests that talk to the test sshd directly.
#pragma once

#include <string>

#include "core/common/runtime/context.h"
#include "core/common/testpeer/sshd.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ssh::sshtest {

// A client logged in as the server's test account; any host key is taken.
inline ClientPtr ConnectTestAccount(const testpeer::Sshd& sshd) {
  CreateSshClientOptions opt;
  sshAuth auth;
  auth.Password = sshd.password();
  opt.Auths = {auth};
  opt.HostKeyCallback = [](const std::string&, const std::string&, const sshutil::SshPublicKey&) {};
  return CreateSshClient(Context(), sshd.host(), sshd.port(), sshd.user(), 10, false, opt);
}

// The text of what f throws, "<no error>" when it returns.
template <typename F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace tolvan::remotecontrol::ssh::sshtest
