// The plain requests of a file manager session: listings, renames, new
// folders and files, one path's status, and local files opened on the
// desktop. Each runs in a task of its own and answers once.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/common/http/url.h"
#include "core/common/runtime/log.h"
#include "core/common/util/executil/executil.h"
#include "core/common/util/jsonrecord/lenient_json.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/common-file-browser/listing.h"
#include "core/plugins/tolvan-plugin-remote-control/core/ftp/ftp_internal.h"

namespace tolvan::remotecontrol::ftp {

using jsonrecord::Field;

namespace {

nlohmann::ordered_json FileJson(const ftputil::FileInfo& f) {
  nlohmann::ordered_json j;
  j["name"] = f.Name;
  j["isDir"] = f.IsDir;
  j["isLink"] = f.IsLink;
  j["updatedTime"] = f.UpdatedTime;
  j["size"] = f.Size;
  j["mode"] = f.Mode;
  j["user"] = f.User;
  j["group"] = f.Group;
  j["target"] = f.Target;
  j["url"] = "";
  return j;
}

const nlohmann::json& ListField(const nlohmann::json& req, const char* key, const char* type) {
  static const nlohmann::json kNone = nlohmann::json::array();
  const nlohmann::json* v = jsonrecord::FindKey(req, key);
  if (!v || v->is_null()) return kNone;
  if (!v->is_array())
    throw Error("json: cannot unmarshal " + std::string(v->type_name()) + " into field " + key + " of type " + type);
  return *v;
}

// The first desktop opener on the search path, or "".
std::string FindOpener() {
  for (const char* name : {"xdg-open", "x-www-browser", "www-browser"}) {
    try {
      return executil::LookPath(name);
    } catch (const std::exception&) {
      // Not installed: the next one may be.
    }
  }
  return "";
}

}  // namespace

std::string FileUrl(const std::string& path) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(path, ec).string();
  if (ec) abs = path;
  return "file://" + http::PathEscape(abs);
}

void readDirHandler(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Serve(conn, req, [&](const nlohmann::json& j) {
    auto client = ChosenClient(conn, Field<bool>(j, "isRemote"));
    std::string bytes = common_file_browser::EncodeFilesResponse(client->ReadDir(Field<std::string>(j, "path")));
    success(conn, req, bytes);
  });
}

void renameHandler(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Serve(conn, req, [&](const nlohmann::json& j) {
    const auto& list = ListField(j, "list", "[]ftp.renameInfo");
    auto client = ChosenClient(conn, Field<bool>(j, "isRemote"));
    // In order; the first failure ends the request, the pairs before it
    // keep their new names.
    for (const auto& item : list)
      client->Rename(Field<std::string>(item, "srcPath"), Field<std::string>(item, "targetPath"));
    success(conn, req, "");
  });
}

void mkdirHandler(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Serve(conn, req, [&](const nlohmann::json& j) {
    auto client = ChosenClient(conn, Field<bool>(j, "isRemote"));
    std::string path = Field<std::string>(j, "path");
    if (client->PathExists(path)) throw Error("mkdir " + path + " Cannot create a file when that file already exists");
    client->Mkdir(path);
    success(conn, req, "");
  });
}

void newFileHandler(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Serve(conn, req, [&](const nlohmann::json& j) {
    auto client = ChosenClient(conn, Field<bool>(j, "isRemote"));
    std::string path = Field<std::string>(j, "path");
    if (client->PathExists(path))
      throw Error("create " + path + " Cannot create a file when that file already exists");
    client->Create(path)->Close();
    success(conn, req, "");
  });
}

void getFileHandler(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Serve(conn, req, [&](const nlohmann::json& j) {
    auto client = ChosenClient(conn, Field<bool>(j, "isRemote"));
    success(conn, req, FileJson(client->Stat(Field<std::string>(j, "path"))));
  });
}

void openFileHandler(const rpc::ConnPtr& conn, const packet::Packet& req) {
  Serve(conn, req, [&](const nlohmann::json& j) {
    auto paths = Field<std::vector<std::string>>(j, "paths");
    // One at a time, each opener waited for; a missing or failing opener
    // changes nothing for the page.
    for (const auto& p : paths) {
      std::string opener = FindOpener();
      if (opener.empty()) {
        log::Warn("ftp: no program opens files on this desktop");
        continue;
      }
      try {
        executil::ExecProcess(opener, {FileUrl(p)})->Wait();
      } catch (const std::exception& e) {
        log::Info("ftp: open file: {}", e.what());
      }
    }
    success(conn, req, "");
  });
}

}  // namespace tolvan::remotecontrol::ftp
