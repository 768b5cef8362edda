// Who owns the other end of a local TCP connection: the kernel's socket
// table knows the user of every socket on this machine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvan::net {

struct PeerOwner {
  enum State {
    kFound,        // uid holds the owner
    kNotFound,     // no socket of this machine has that address pair
    kUnavailable,  // the table cannot be read here (error says why)
  };
  State state = kUnavailable;
  uint32_t uid = 0;
  std::string error;
};

// The owner of the socket at remoteAddr that is connected to localAddr (both
// "host:port", as Conn::LocalAddr and RemoteAddr give them). Asks the
// kernel's socket diagnostics first, then /proc/net/tcp and tcp6.
PeerOwner LocalPeerOwner(std::string_view localAddr, std::string_view remoteAddr);
// The same from /proc/net/tcp and tcp6 alone (the fallback).
PeerOwner LocalPeerOwnerFromProc(std::string_view localAddr, std::string_view remoteAddr);

}  // namespace tolvan::net
