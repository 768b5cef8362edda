// The saved asset record and the request and reply records of the
// repository routes. Optional fields keep "absent" apart from "" and 0 so
// that a record travels through the repository file unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/plugins/tolvan-plugin-repository/core/repository/repository.h"

namespace tolvan::repository::model {

struct AssetConfModel {
  std::string id;
  std::optional<std::string> memberId;
  int64_t type = 0;
  std::string dirPath;
  std::string name;
  std::string keyword;
  std::optional<std::string> description;
  std::string data;  // omitted when empty
  std::optional<std::string> delFlag;
  std::optional<int64_t> sort;
  std::optional<int64_t> accessed;
  int64_t updated = 0;  // milliseconds since the epoch; omitted when 0
  int64_t created = 0;
};

using AssetList = std::vector<AssetConfModel>;

struct MemberAssetSyncRequest {
  AssetList list;
  repository::RepositorySource source;
  bool force = false;
};

struct MemberAssetImportRequest {
  std::string data;
  std::string password;
};

struct MemberAssetExportRequest {
  AssetList list;
  int64_t version = 0;
  std::string password;
};

struct MemberAssetResponse {
  AssetList list;
  int64_t version = 0;
};

struct BackupRequest {
  AssetList list;
  std::string env;
};

struct DelBackupRequest {
  std::string env;
};

struct SystemInfoResponse {
  std::string os, osVersion, arch, hostname, machineId;
};

// Decoders of the page's JSON: keys matched regardless of letter case,
// unknown keys ignored, a value of the wrong type throws the decoder's error.
AssetConfModel DecodeAsset(const nlohmann::ordered_json& j);
AssetList DecodeAssetList(const nlohmann::ordered_json& j);
MemberAssetSyncRequest DecodeSyncRequest(const nlohmann::ordered_json& j);
MemberAssetImportRequest DecodeImportRequest(const nlohmann::ordered_json& j);
MemberAssetExportRequest DecodeExportRequest(const nlohmann::ordered_json& j);
MemberAssetResponse DecodeAssetResponse(const nlohmann::ordered_json& j);
BackupRequest DecodeBackupRequest(const nlohmann::ordered_json& j);
DelBackupRequest DecodeDelBackupRequest(const nlohmann::ordered_json& j);

// Encoders, keys in field order; a list is always a JSON array.
nlohmann::ordered_json EncodeAsset(const AssetConfModel& a);
nlohmann::ordered_json EncodeAssetList(const AssetList& list);
nlohmann::ordered_json EncodeAssetResponse(const MemberAssetResponse& r);
nlohmann::ordered_json EncodeSystemInfo(const SystemInfoResponse& r);

}  // namespace tolvan::repository::model
