// The scripted SSH host of testdata/hostile_sftp.py for the transfer tests:
// its SFTP listing of any folder named "hostile" adds names that climb out
// of the folder. Started on a free loopback port, stopped with this.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/common/testpeer/testpeer.h"

namespace tolvan::remotecontrol::ftp::testing {

class HostileSftpServer {
 public:
  // script: the path of hostile_sftp.py; its log goes into logDir.
  HostileSftpServer(const std::string& script, const std::string& logDir) : port(testpeer::FreePort()) {
    testpeer::ProcessOptions opt;
    opt.logFile = logDir + "/hostile-server.log";
    process_ = std::make_unique<testpeer::Process>(
        std::vector<std::string>{"/usr/bin/python3", script, std::to_string(port), password}, opt);
    if (!testpeer::WaitPort(port, std::chrono::seconds(30)))
      throw std::runtime_error("hostile SFTP server did not start: " + testpeer::Tail(opt.logFile));
  }

  const uint16_t port;
  const std::string password = "hostile-pw";

 private:
  std::unique_ptr<testpeer::Process> process_;
};

}  // namespace tolvan::remotecontrol::ftp::testing
