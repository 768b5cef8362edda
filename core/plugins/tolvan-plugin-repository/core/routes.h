// The repository plugin's routes: import and export of the saved assets,
// their sync with the user's repository, local backups per environment, the
// per-start token, the private-key route and facts about the machine.
//
// Every handler reads the whole body, decodes it and answers exactly once
// through the result envelope: code 0 with the body, or code 3 with the
// failing step's text.
#pragma once

#include <string>

#include "core/common/http/http.h"
#include "core/plugins/tolvan-plugin-repository/core/model/model.h"

namespace tolvan::repository::core {

// Read once at start, before any route is served.
struct Settings {
  std::string ntpServer;        // "" asks no server: the local clock
  std::string legacyBackupKey;  // key of backups written before this installation's key; "" for none
  std::string webSearchUrl;     // the assistant's HTML search page; "" turns web search off
  // What in a base address names the OpenRouter and DeepSeek APIs (their
  // model lists differ), and the local Ollama server's address.
  std::string openRouterHost = "openrouter.ai";
  std::string deepSeekHost = "api.deepseek.com";
  std::string ollamaDefaultBase = "http://127.0.0.1:11434/v1";
};
void Configure(const Settings& s);

void registerRoutes(const http::RegisterFunc& reg);

void Import(http::ResponseWriter& w, http::Request& r);
void Export(http::ResponseWriter& w, http::Request& r);
void Sync(http::ResponseWriter& w, http::Request& r);
void Del(http::ResponseWriter& w, http::Request& r);
// Answers the per-start token: this is how the page learns it.
void GetToken(http::ResponseWriter& w, http::Request& r);
void Backup(http::ResponseWriter& w, http::Request& r);
void DelBackup(http::ResponseWriter& w, http::Request& r);
void GetSystemInfo(http::ResponseWriter& w, http::Request& r);
void GetPriKey(http::ResponseWriter& w, http::Request& r);

// "name version", "name" alone without a version, else osName; "" when all are empty.
std::string buildOSVersion(const std::string& platform, const std::string& version, const std::string& osName);
// The reply of "/system-info" from these files (the handler passes the real ones).
model::SystemInfoResponse ReadSystemInfo(const std::string& osRelease, const std::string& dbusMachineId,
                                         const std::string& etcMachineId);

// The key of this installation's backups: 32 letters and digits, made on
// first use and kept 0600 in the plugin's data folder.
std::string BackupKey();

}  // namespace tolvan::repository::core
