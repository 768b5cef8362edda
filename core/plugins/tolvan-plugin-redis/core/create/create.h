// New keys of every type, with a first value or a placeholder member, made
// only when the key does not exist yet: the check and the creation are one
// transaction (WATCH, EXISTS, MULTI/EXEC), so a key another client makes in
// between is never written into.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/plugins/tolvan-plugin-redis/core/redis_cli.h"

namespace tolvan::redis::create {

using KeyType = std::string;

// Fails "key %s already exists", "unsupported key type: %s", the type's
// refusal of the value ("unsupported value type for hash key" ...), or the
// server's error. value may be null (none given).
void CreateKeyWithType(const Context& ctx, core::RedisCli& cli, const std::string& key, const KeyType& type,
                       const nlohmann::json& value);

// The commands that make the key of each type from the value; throw the
// type's refusal. Run inside CreateKeyWithType's transaction.
std::vector<redisclient::Args> createStringKey(const std::string& key, const nlohmann::json& value);
std::vector<redisclient::Args> createHashKey(const std::string& key, const nlohmann::json& value);
std::vector<redisclient::Args> createListKey(const std::string& key, const nlohmann::json& value);
std::vector<redisclient::Args> createSetKey(const std::string& key, const nlohmann::json& value);
std::vector<redisclient::Args> createZSetKey(const std::string& key, const nlohmann::json& value);
std::vector<redisclient::Args> createStreamKey(const std::string& key, const nlohmann::json& value);
std::vector<redisclient::Args> createJsonKey(const std::string& key, const nlohmann::json& value);

// A JSON value as a command argument: text as it is, a number in its
// shortest plain decimal (1e21 as 1 and 21 zeros), true/false as 1/0, null
// empty; an array or object is refused ("redis: can't marshal ...").
std::string ArgumentForm(const nlohmann::json& v);
// The document text for the JSON type: members sorted by name, <, > and &
// as \u003c, \u003e, \u0026, numbers as shortest doubles (exponent form below
// 1e-6 and from 1e21 on).
std::string EncodeJsonDocument(const nlohmann::json& v);

}  // namespace tolvan::redis::create
