/*
 * Turns the page's SSH connection record from JSON text into SshConfig and back, and a host-key
 * question into the record sent to the page. Reading accepts absent keys but throws on a wrong
 * type or an out-of-range number. Writing builds ordered JSON, so keys come out in the order of
 * the assignments, and config_test.cc pins that order for SshConfig. A host-key question goes
 * through MakeHostKeyConfirmReq first and EncodeHostKeyConfirmReq second. The functions keep no
 * state between calls.
 */
#include <nlohmann/json.hpp>

#include "core/common/util/digest.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ssh {

using Object = jsonrecord::BasicObject<nlohmann::json>;

// Throws when the text is not JSON, is an array, or holds a value that does not fit its field,
// such as port "22" or 70000. The text null and the object {} both give a default record. Unknown
// keys are ignored, so a new setting needs its own Read here and its own line in EncodeSshConfig.
SshConfig DecodeSshConfig(std::string_view json) {
  auto j = nlohmann::json::parse(json);
  SshConfig c;
  Object o(j, "SshConfig");
  o.Read("id", c.Id);
  o.Read("host", c.Host);
  o.Read("port", c.Port);
  o.Read("user", c.User);
  // A fresh x for each element keeps a value of one entry from showing up in the next one when the
  // key is absent there.
  o.ForEachObject("auths", "[]ssh.sshAuth", [&](const Object& a) {
    sshAuth x;
    a.Read("type", x.Type);
    a.Read("password", x.Password);
    a.Read("privateKeyPassword", x.PrivateKeyPassword);
    a.Read("privateKey", x.PrivateKey);
    a.Read("agentSocketPath", x.AgentSocketPath);
    c.Auths.push_back(std::move(x));
  });
  o.Read("width", c.Width);
  o.Read("height", c.Height);
  o.Read("logPath", c.LogPath);
  o.Read("charset", c.Charset);
  o.Read("terminalType", c.TerminalType);
  o.Read("language", c.Language);
  o.Read("timeout", c.Timeout);
  o.Read("heartbeat", c.Heartbeat);
  o.Read("enableZModem", c.EnableZModem);
  o.Read("enableTrzsz", c.EnableTrzsz);
  o.Read("enableX11", c.EnableX11);
  o.Read("historyLocalStorage", c.HistoryLocalStorage);
  o.Read("x11Display", c.X11Display);
  o.Read("enabledEnhanced", c.EnabledEnhanced);
  o.Read("enabledPureTerm", c.EnabledPureTerm);
  o.Read("enableCompression", c.EnableCompression);
  o.ForEachObject("tunnels", "[]ssh.SshTunnelConfig", [&](const Object& t) {
    SshTunnelConfig x;
    t.Read("type", x.Type);
    t.Read("bindIp", x.BindIp);
    t.Read("bindPort", x.BindPort);
    t.Read("srcIp", x.SrcIp);
    t.Read("srcPort", x.SrcPort);
    t.Read("socksUser", x.SocksUser);
    t.Read("socksPassword", x.SocksPassword);
    c.Tunnels.push_back(std::move(x));
  });
  o.ForEachObject("envs", "[]ssh.sshEnv", [&](const Object& e) {
    c.Envs.push_back({e.Get<std::string>("name"), e.Get<std::string>("value")});
  });
  // Without a "proxy" key c.Proxy keeps its default value.
  if (const nlohmann::json* p = o.Find("proxy")) c.Proxy = p->get<netproxy::ProxyConf>();
  return c;
}

std::string EncodeSshConfig(const SshConfig& c) {
  // Plain nlohmann::json would sort the keys by name; ordered_json keeps them as inserted.
  nlohmann::ordered_json j;
  j["id"] = c.Id;
  j["host"] = c.Host;
  j["port"] = c.Port;
  j["user"] = c.User;
  // Set before the loop, so that an empty list is still written, as [].
  j["auths"] = nlohmann::ordered_json::array();
  for (const auto& a : c.Auths)
    j["auths"].push_back({{"type", a.Type},
                          {"password", a.Password},
                          {"privateKeyPassword", a.PrivateKeyPassword},
                          {"privateKey", a.PrivateKey},
                          {"agentSocketPath", a.AgentSocketPath}});
  j["width"] = c.Width;
  j["height"] = c.Height;
  j["logPath"] = c.LogPath;
  j["charset"] = c.Charset;
  j["terminalType"] = c.TerminalType;
  j["language"] = c.Language;
  j["timeout"] = c.Timeout;
  j["heartbeat"] = c.Heartbeat;
  j["enableZModem"] = c.EnableZModem;
  j["enableTrzsz"] = c.EnableTrzsz;
  j["enableX11"] = c.EnableX11;
  j["historyLocalStorage"] = c.HistoryLocalStorage;
  j["x11Display"] = c.X11Display;
  j["enabledEnhanced"] = c.EnabledEnhanced;
  j["enabledPureTerm"] = c.EnabledPureTerm;
  j["enableCompression"] = c.EnableCompression;
  j["tunnels"] = nlohmann::ordered_json::array();
  for (const auto& t : c.Tunnels) {
    // socksUser follows srcPort only when it is set, so a tunnel without a login ends at srcPort.
    // Decoding this text again gives a tunnel with an empty SocksPassword.
    nlohmann::ordered_json x = {
        {"type", t.Type}, {"bindIp", t.BindIp}, {"bindPort", t.BindPort}, {"srcIp", t.SrcIp}, {"srcPort", t.SrcPort}};
    // The SOCKS5 password stays out: this form goes to logs.
    if (!t.SocksUser.empty()) x["socksUser"] = t.SocksUser;
    j["tunnels"].push_back(std::move(x));
  }
  j["envs"] = nlohmann::ordered_json::array();
  // A braced list of pairs that start with a string becomes an object: name A and value x give
  // {"name":"A","value":"x"}.
  for (const auto& e : c.Envs) j["envs"].push_back({{"name", e.Name}, {"value", e.Value}});
  nlohmann::ordered_json proxy;
  netproxy::to_json(proxy, c.Proxy);
  j["proxy"] = std::move(proxy);
  return j.dump();
}

// The three digests are taken over the same raw key blob; MD5 and SHA-1 are given in hex, SHA-256
// in Base64. The user's answer does not come back through this record: HandleHostKeyConfirm writes
// it to Allow and Persist of the question itself.
HostKeyConfirmReq MakeHostKeyConfirmReq(const sshutil::KnownHostConfirm& q) {
  HostKeyConfirmReq r;
  r.KeyType = q.PublicKey.type;
  r.Md5 = util::HexEncode(util::Md5Sum(q.PublicKey.blob));
  r.Sha256 = util::Base64StdEncode(util::Sha256Sum(q.PublicKey.blob));
  r.Sha1 = util::HexEncode(util::Sha1Sum(q.PublicKey.blob));
  r.Hostname = sshutil::NormalizeAddress(q.Hostname);
  r.Remote = sshutil::NormalizeAddress(q.Remote);
  r.WantConfirm = q.WantConfirm;
  r.KeyChanged = q.KeyChanged;
  r.KnownKeyType = q.KnownKeyType;
  r.KnownFingerprint = q.KnownFingerprint;
  return r;
}

std::string EncodeHostKeyConfirmReq(const HostKeyConfirmReq& r) {
  nlohmann::ordered_json j;
  j["keyType"] = r.KeyType;
  j["md5"] = r.Md5;
  j["sha256"] = r.Sha256;
  j["sha1"] = r.Sha1;
  j["hostname"] = r.Hostname;
  j["remote"] = r.Remote;
  j["wantConfirm"] = r.WantConfirm;
  j["keyChanged"] = r.KeyChanged;
  j["knownKeyType"] = r.KnownKeyType;
  j["knownFingerprint"] = r.KnownFingerprint;
  return j.dump();
}

}  // namespace tolvan::remotecontrol::ssh
