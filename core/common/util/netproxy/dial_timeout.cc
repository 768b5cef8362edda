#include <memory>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/task.h"
#include "core/common/util/netproxy/netproxy.h"

namespace tolvan::netproxy {

net::ConnPtr DialTimeout(const ProxyConf& proxy, const std::string& network, const std::string& address,
                         Duration limit) {
  struct Outcome {
    net::ConnPtr conn;
    std::string err;
  };
  auto done = std::make_shared<Chan<Outcome>>(1);
  // At the time limit the dial is abandoned: its context ends, and a
  // connection that still arrives is closed at once.
  auto [dialCtx, cancelDial] = WithCancel(Context());
  Go("dial-timeout", [done, proxy, network, address, dialCtx = dialCtx] {
    Outcome o;
    try {
      o.conn = proxy.Dial(dialCtx, network, address);
    } catch (const std::exception& e) {
      o.err = e.what();
    }
    if (!done->TrySend(o) && o.conn) o.conn->Close();
  });
  auto got = limit > Duration::zero() ? done->RecvFor(limit) : done->TryRecv();
  cancelDial();
  if (!got) {
    done->Close();
    if (auto late = done->TryRecv(); late && late->conn) late->conn->Close();
    throw Error("timeout");
  }
  if (!got->err.empty()) throw Error(got->err);
  return got->conn;
}

}  // namespace tolvan::netproxy
