// The Docker tab's plain requests about its engine: containers, images,
// volumes, networks, the registry login and the engine's summary. Each
// decodes its record (keys exactly, else without regard to case), asks the
// engine under the session's context and answers once through Success or
// Fail; engine records go back as the engine wrote them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/tolvan-agent-plugin/rpc/conn.h"

namespace tolvan::docker {

struct ContainerListReq {
  bool Force = false;
};
struct ContainerReq {
  std::string Id;
};
struct ContainerSaveReq {
  std::string Id, Name;
};
// The three engine records stay JSON text ("" when absent or null).
struct ContainerCreateReq {
  std::string Name;
  std::string Config, HostConfig, Network;
};
struct ContainerActionReq {
  std::vector<std::string> Ids;
  std::string Action;
};
struct ContainerRenameReq {
  std::string Id, Name;
};
struct ImageReq {
  std::string Id;
};
struct ImageNewTagReq {
  std::string Id, Name;
};
struct ImageDeleteReq {
  std::vector<std::string> Ids;
  bool Force = false, PruneChildren = false;
};
struct RegistryLoginReq {
  std::string Username, Password, Email, Serveraddress;
};
// Filters as the engine's JSON ("" for none): an object of filter name to
// an object of value to true.
struct ImageListOptions {
  bool All = false;
  std::string Filters;
  bool SharedSize = false, Manifests = false;
};
struct ListOptions {
  std::string Filters;
};

struct DockerSummary {
  std::string Name, Version;
  int64_t Images = 0, Containers = 0, Volumes = 0, Networks = 0;
};

// Throw the decoder's error.
ContainerActionReq DecodeContainerActionReq(std::string_view text);
ContainerCreateReq DecodeContainerCreateReq(std::string_view text);
ImageListOptions DecodeImageListOptions(std::string_view text);
RegistryLoginReq DecodeRegistryLoginReq(std::string_view text);
// The engine's create body: the configuration with "HostConfig" and
// "NetworkingConfig" added; throws "image is required" without an Image.
std::string ContainerCreateBody(const ContainerCreateReq& req);
// The engine's login body: user, password and server address, empty ones
// left out; the e-mail is never sent.
std::string RegistryAuthBody(const RegistryLoginReq& req);
// The reply to a login answer: {"Auth":{"IdentityToken"?, "Status"}}.
std::string RegistryLoginReply(const std::string& engineAnswer);

// Adds the requests to the session's table.
void registerRequestHandlers(const rpc::ConnPtr& conn);

}  // namespace tolvan::docker
