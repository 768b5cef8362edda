// The "init" record of an SSH socket and the host-key question's record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ssh {
namespace {

// Decodes a record with every kind of nested list, then encodes the result and compares the
// complete key list. Adding, removing or moving a key in EncodeSshConfig has to be matched here.
TEST(SshConfigTest, DecodesThePageRecordAndWritesItsKeysInOrder) {
  // The null charset and the "unknown" key are there for the lenient side of the decoder: the
  // first must read as an empty string, the second must be passed over.
  auto c = DecodeSshConfig(R"({"id":"c1","host":"::1","port":2222,"user":"u",
    "auths":[{"type":1,"privateKey":"PEM","privateKeyPassword":"pp","password":"pw"},{"type":6,"agentSocketPath":"$A"}],
    "width":120,"height":40,"timeout":5,"heartbeat":3,"enabledPureTerm":true,"charset":null,
    "tunnels":[{"type":1,"bindIp":"127.0.0.1","bindPort":8080,"srcIp":"10.0.0.1","srcPort":80}],
    "envs":[{"name":"A","value":"${HOME}/x"}],"proxy":{"method":2,"host":"p","port":1080,"user":"pu","password":"pp"},
    "unknown":1})");
  EXPECT_EQ(c.Host, "::1");
  EXPECT_EQ(c.Port, 2222);
  ASSERT_EQ(c.Auths.size(), 2u);
  EXPECT_EQ(c.Auths[0].Type, 1);
  EXPECT_EQ(c.Auths[0].PrivateKeyPassword, "pp");
  // "$A" here and "${HOME}/x" below must come back unchanged: decoding expands no variables.
  EXPECT_EQ(c.Auths[1].AgentSocketPath, "$A");
  EXPECT_EQ(c.Charset, "");
  EXPECT_TRUE(c.EnabledPureTerm);
  ASSERT_EQ(c.Tunnels.size(), 1u);
  EXPECT_EQ(c.Tunnels[0].BindPort, 8080);
  EXPECT_EQ(c.Envs[0].Value, "${HOME}/x");
  EXPECT_EQ(c.Proxy.Method, 2);
  EXPECT_EQ(c.Proxy.Port, 1080);

  // Parsed as ordered_json, because plain json would sort the keys and hide a wrong order.
  auto j = nlohmann::ordered_json::parse(EncodeSshConfig(c));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "host", "port", "user", "auths", "width", "height", "logPath",
                                            "charset", "terminalType", "language", "timeout", "heartbeat",
                                            "enableZModem", "enableTrzsz", "enableX11", "historyLocalStorage",
                                            "x11Display", "enabledEnhanced", "enabledPureTerm", "enableCompression",
                                            "tunnels", "envs", "proxy"}));
  // The encoded text must be readable by the decoder again, down to the fields of a nested entry.
  EXPECT_EQ(DecodeSshConfig(j.dump()).Auths[0].PrivateKey, "PEM");
}

// Each bad text must throw, whatever the exception type: no JSON at all, a wrong outer type, a
// string for a number, an object where a list belongs. 65536 is the first value above the 16-bit
// port range, and -1 lies just below it.
TEST(SshConfigTest, RefusesWhatIsNotTheRecord) {
  for (const char* bad : {"", "x", "[1]", R"({"port":"22"})", R"({"port":70000})", R"({"port":-1})",
                          R"({"auths":{"type":0}})", R"({"tunnels":[{"bindPort":65536}]})", R"({"timeout":"10"})"}) {
    EXPECT_ANY_THROW(DecodeSshConfig(bad)) << bad;
  }
  // An empty object and a bare null are accepted and leave the defaults in place.
  EXPECT_EQ(DecodeSshConfig("{}").Port, 0);
  EXPECT_EQ(DecodeSshConfig("null").Host, "");
}

// The password must survive decoding, since the tunnel needs it, and be absent from the encoded
// text. The second tunnel has no login and covers the form without socksUser.
TEST(SshConfigTest, SocksLoginOfATunnelStaysOutOfTheLogForm) {
  auto c = DecodeSshConfig(
      R"({"tunnels":[{"type":512,"bindPort":1080,"socksUser":"u","socksPassword":"s3cret"},{"type":0}]})");
  ASSERT_EQ(c.Tunnels.size(), 2u);
  EXPECT_EQ(c.Tunnels[0].SocksUser, "u");
  EXPECT_EQ(c.Tunnels[0].SocksPassword, "s3cret");
  std::string text = EncodeSshConfig(c);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  // The closing brace belongs to the pattern: it proves that no key follows socksUser.
  EXPECT_NE(text.find(R"("srcPort":0,"socksUser":"u"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("type":0,"bindIp":"","bindPort":0,"srcIp":"","srcPort":0})"), std::string::npos) << text;
}

// Without the flag the three lists are empty; with it they are filled explicitly, and the order of
// names is checked because SSH negotiation takes the client's order as its preference.
TEST(SshConfigTest, AlgorithmListsOfThePlainTerminal) {
  auto plain = algorithmLists(false);
  EXPECT_TRUE(plain.KeyExchanges.empty() && plain.Ciphers.empty() && plain.HostKeyAlgorithms.empty());
  auto legacy = algorithmLists(true);
  EXPECT_EQ(legacy.HostKeyAlgorithms, (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}));
  // The defaults first, each name once, the older ones at the end.
  EXPECT_EQ(legacy.KeyExchanges.front(), "curve25519-sha256");
  // Comparing the last two entries keeps the SHA-1 exchanges behind the others, so they are chosen
  // only when the server offers nothing earlier in the list.
  EXPECT_EQ(std::vector<std::string>(legacy.KeyExchanges.end() - 2, legacy.KeyExchanges.end()),
            (std::vector<std::string>{"diffie-hellman-group-exchange-sha1", "diffie-hellman-group1-sha1"}));
  // A count of exactly 1 catches a name that was added twice.
  EXPECT_EQ(std::count(legacy.KeyExchanges.begin(), legacy.KeyExchanges.end(), "diffie-hellman-group-exchange-sha256"),
            1);
  EXPECT_EQ(legacy.Ciphers.back(), "3des-cbc");
}

}  // namespace
}  // namespace tolvan::remotecontrol::ssh
