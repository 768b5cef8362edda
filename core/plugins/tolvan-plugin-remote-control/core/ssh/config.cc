#include <nlohmann/json.hpp>

#include "core/common/util/digest.h"
#include "core/common/util/util.h"
#include "core/plugins/tolvan-plugin-remote-control/core/common/jsonreq.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ssh/ssh.h"

namespace tolvan::remotecontrol::ssh {

using common::Field;

namespace {

uint16_t PortField(const nlohmann::json& j, const char* key) {
  auto v = Field<int64_t>(j, key);
  if (v < 0 || v > 65535) throw Error(std::string("json: ") + key + " out of range: " + std::to_string(v));
  return static_cast<uint16_t>(v);
}

}  // namespace

SshConfig DecodeSshConfig(std::string_view json) {
  auto j = common::DecodeObject(json);
  SshConfig c;
  c.Id = Field<std::string>(j, "id");
  c.Host = Field<std::string>(j, "host");
  c.Port = PortField(j, "port");
  c.User = Field<std::string>(j, "user");
  if (auto it = j.find("auths"); it != j.end() && !it->is_null()) {
    for (const auto& a : it->get<std::vector<nlohmann::json>>()) {
      sshAuth x;
      x.Type = Field<int>(a, "type");
      x.Password = Field<std::string>(a, "password");
      x.PrivateKeyPassword = Field<std::string>(a, "privateKeyPassword");
      x.PrivateKey = Field<std::string>(a, "privateKey");
      x.AgentSocketPath = Field<std::string>(a, "agentSocketPath");
      c.Auths.push_back(std::move(x));
    }
  }
  c.Width = Field<int>(j, "width");
  c.Height = Field<int>(j, "height");
  c.LogPath = Field<std::string>(j, "logPath");
  c.Charset = Field<std::string>(j, "charset");
  c.TerminalType = Field<std::string>(j, "terminalType");
  c.Language = Field<std::string>(j, "language");
  c.Timeout = Field<int>(j, "timeout");
  c.Heartbeat = Field<int>(j, "heartbeat");
  c.EnableZModem = Field<bool>(j, "enableZModem");
  c.EnableTrzsz = Field<bool>(j, "enableTrzsz");
  c.EnableX11 = Field<bool>(j, "enableX11");
  c.HistoryLocalStorage = Field<bool>(j, "historyLocalStorage");
  c.X11Display = Field<std::string>(j, "x11Display");
  c.EnabledEnhanced = Field<bool>(j, "enabledEnhanced");
  c.EnabledPureTerm = Field<bool>(j, "enabledPureTerm");
  c.EnableCompression = Field<bool>(j, "enableCompression");
  if (auto it = j.find("tunnels"); it != j.end() && !it->is_null()) {
    for (const auto& t : it->get<std::vector<nlohmann::json>>()) {
      SshTunnelConfig x;
      x.Type = Field<int>(t, "type");
      x.BindIp = Field<std::string>(t, "bindIp");
      x.BindPort = PortField(t, "bindPort");
      x.SrcIp = Field<std::string>(t, "srcIp");
      x.SrcPort = PortField(t, "srcPort");
      c.Tunnels.push_back(std::move(x));
    }
  }
  if (auto it = j.find("envs"); it != j.end() && !it->is_null()) {
    for (const auto& e : it->get<std::vector<nlohmann::json>>())
      c.Envs.push_back({Field<std::string>(e, "name"), Field<std::string>(e, "value")});
  }
  if (auto it = j.find("proxy"); it != j.end()) c.Proxy = it->get<netproxy::ProxyConf>();
  return c;
}

std::string EncodeSshConfig(const SshConfig& c) {
  nlohmann::ordered_json j;
  j["id"] = c.Id;
  j["host"] = c.Host;
  j["port"] = c.Port;
  j["user"] = c.User;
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
  for (const auto& t : c.Tunnels)
    j["tunnels"].push_back(
        {{"type", t.Type}, {"bindIp", t.BindIp}, {"bindPort", t.BindPort}, {"srcIp", t.SrcIp}, {"srcPort", t.SrcPort}});
  j["envs"] = nlohmann::ordered_json::array();
  for (const auto& e : c.Envs) j["envs"].push_back({{"name", e.Name}, {"value", e.Value}});
  nlohmann::ordered_json proxy;
  netproxy::to_json(proxy, c.Proxy);
  j["proxy"] = std::move(proxy);
  return j.dump();
}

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
