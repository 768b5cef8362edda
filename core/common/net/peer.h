// Who owns the other end of a local TCP connection: the kernel's socket
// table knows the user of every socket on this machine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

struct ListenerOwners {
  bool available = false;      // false: the table cannot be read here (error says why)
  std::vector<uint32_t> uids;  // one per TCP socket listening on the port
  std::string error;
};

// The users of the TCP sockets (IPv4 and IPv6, any address) that listen on
// port, from the same table: socket diagnostics first, then /proc.
ListenerOwners LocalListenerOwners(uint16_t port);
// The same from /proc/net/tcp and tcp6 alone (the fallback).
ListenerOwners LocalListenerOwnersFromProc(uint16_t port);

}  // namespace tolvan::net
