/*
 * Exercises TLS client connections against an in-process server on the loopback address:
 * certificate checks, protocol choice, client certificates, deadlines, closing and large two-way
 * transfers. The certificates are made once for the whole suite, while each test starts its own
 * server. A test calls Serve first and then dials with Raw, which needs the running server's port.
 * Client turns that plain connection into a TLS one, normally with the options from Trusting.
 */
#include "core/common/tls/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/common/tls/testcert.h"
#include "core/common/tls/testserver.h"

namespace tolvan::tls {
namespace {

using namespace std::chrono_literals;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testpeer::TempDir("tls-test");
    certs_ = new testcert::Set(testcert::Make(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }

  // Serves each accepted TLS connection with fn in a thread of its own.
  void Serve(ServerOptions opt, testserver::Handler fn) {
    // Without a certificate in opt, the suite's own pair is used. The key is replaced along with
    // it, so a key passed alone has no effect.
    if (opt.certPem.empty()) {
      opt.certPem = certs_->serverCertPem;
      opt.keyPem = certs_->serverKeyPem;
    }
    // Port 0 lets the system pick a free port, which Raw later asks the server for. Calling Raw
    // before Serve would dereference a null server_.
    server_ = std::make_unique<testserver::Server>(Listen(net::ListenTcp("127.0.0.1", 0), ServerConfig(opt)), fn);
  }
  void TearDown() override { server_.reset(); }

  net::ConnPtr Raw() { return net::DialTcp(Context(), "127.0.0.1", server_->Port()); }
  ClientOptions Trusting(std::string name = "localhost") {
    ClientOptions o;
    o.serverName = std::move(name);
    o.caPem = certs_->caPem;
    return o;
  }

  static testpeer::TempDir* dir_;
  static testcert::Set* certs_;
  std::unique_ptr<testserver::Server> server_;
};
testpeer::TempDir* TlsTest::dir_ = nullptr;
testcert::Set* TlsTest::certs_ = nullptr;

TEST_F(TlsTest, VerifiedRoundTripByNameAndAddressWithAlpn) {
  ServerOptions so;
  so.alpn = {"h2", "http/1.1"};
  Serve(so, testserver::Echo);
  for (std::string name : {"localhost", "127.0.0.1"}) {
    auto opt = Trusting(name);
    // The client lists the same protocols in the opposite order, so the result shows whose order
    // counted.
    opt.alpn = {"http/1.1", "h2"};
    auto c = Client(Raw(), opt);
    EXPECT_TRUE(c->IsTls());
    EXPECT_EQ(NegotiatedProtocol(*c), "h2") << "the server's preference wins";
    c->Write("hello");
    char buf[5];
    // A stream may deliver the five bytes in pieces, so one plain Read would not be enough. buf
    // has no terminator, hence the explicit length below.
    net::ReadFull(*c, buf, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
  }
}

TEST_F(TlsTest, VerificationFailuresNameTheReason) {
  Serve({}, testserver::Echo);
  // With neither a CA nor the system's roots, no issuer can be found for the server's certificate.
  ClientOptions noRoots;
  noRoots.serverName = "localhost";
  noRoots.systemRoots = false;
  ClientOptions noName;
  noName.caPem = certs_->caPem;
  struct Case {
    const char* what;
    ClientOptions opt;
    const char* error;
  } cases[] = {
      {"wrong name", Trusting("example.com"), "hostname mismatch"},
      {"unknown issuer", noRoots, "unable to get local issuer certificate"},
      {"no name to check", noName, "either serverName or insecureSkipVerify must be set"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    try {
      Client(Raw(), tc.opt);
      ADD_FAILURE() << "handshake succeeded";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(tc.error), std::string::npos) << e.what();
    }
  }
  // Combines two of the failures above, unknown issuer and wrong name. The echoed byte shows that
  // the connection also carries data.
  ClientOptions insecure = noRoots;
  insecure.serverName = "example.com";
  insecure.insecureSkipVerify = true;
  auto c = Client(Raw(), insecure);
  c->Write("x");
  char b;
  EXPECT_EQ(c->Read(&b, 1), 1u);
}

TEST_F(TlsTest, ClientCertificateRequiredByServer) {
  ServerOptions so;
  so.clientCaPem = certs_->caPem;
  Serve(so, testserver::Echo);
  auto with = Trusting();
  with.certPem = certs_->clientCertPem;
  with.keyPem = certs_->clientKeyPem;
  auto c = Client(Raw(), with);
  c->Write("ok");
  char buf[2];
  net::ReadFull(*c, buf, 2);
  EXPECT_EQ(std::string(buf, 2), "ok");

  // In TLS 1.3 the server's refusal arrives after the client's handshake.
  EXPECT_THROW(
      {
        auto bare = Client(Raw(), Trusting());
        bare->Write("x");
        char b;
        bare->Read(&b, 1);
      },
      Error);
}

TEST_F(TlsTest, DeadlineCloseAndContextEndBlockedCalls) {
  std::atomic<bool> stop{false};
  Serve({}, [&](net::ConnPtr c) {
    // The handler neither reads nor writes, so it runs its side of the handshake explicitly; the
    // client's handshake depends on it.
    Handshake(*c);
    while (!stop) std::this_thread::sleep_for(10ms);  // never answers
  });
  auto c = Client(Raw(), Trusting());
  c->SetReadDeadline(Clock::now() + 150ms);
  char b;
  EXPECT_THROW(c->Read(&b, 1), net::TimeoutError);

  // The old deadline has passed by now. Left in place, it would end the next Read with
  // TimeoutError before Close could.
  c->SetReadDeadline(std::nullopt);
  std::thread closer([c] {
    std::this_thread::sleep_for(100ms);
    c->Close();
  });
  EXPECT_THROW(c->Read(&b, 1), net::ClosedError);
  closer.join();
  stop = true;

  // A server that accepts TCP but never speaks TLS: the context ends the handshake.
  auto silent = net::ListenTcp("127.0.0.1", 0);
  // The system completes the TCP connection from the listen queue although nothing here accepts
  // it, so dialing succeeds and the handshake is what hangs.
  auto raw = net::DialTcp(Context(), "127.0.0.1", silent->Port());
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  auto t0 = Clock::now();
  EXPECT_THROW(Client(ctx, raw, Trusting()), DeadlineExceededError);
  EXPECT_LT(Clock::now() - t0, 10s);
  cancel();
}

TEST_F(TlsTest, FullDuplexLargeTransferAndHalfClose) {
  Serve({}, testserver::Echo);
  auto c = Client(Raw(), Trusting());
  // Far more than the socket buffers hold: a writer that waited for the
  // reader (or the reverse) would deadlock here.
  const size_t total = 8u << 20;
  std::string sent(total, '\0');
  // The low bits of i * 131 repeat every 256 bytes; adding i >> 12 shifts the pattern by one every
  // 4096. Byte 0 is 0 and byte 4096 is 1, so a lost or swapped block shows up.
  for (size_t i = 0; i < total; i++) sent[i] = char(i * 131 + (i >> 12));
  std::thread writer([&] {
    for (size_t off = 0; off < total; off += 100000) c->Write(sent.data() + off, std::min<size_t>(100000, total - off));
    // Ends the sending direction only. The echo can still arrive, and ReadAll needs the end of
    // that stream to return.
    c->CloseWrite();
  });
  std::string got = net::ReadAll(*c);
  writer.join();
  EXPECT_EQ(got.size(), total);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 8 MiB strings.
  EXPECT_TRUE(got == sent);
}

}  // namespace
}  // namespace tolvan::tls
