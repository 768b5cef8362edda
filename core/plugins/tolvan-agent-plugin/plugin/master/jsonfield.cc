/*
 * Turns a JSON file into a value tree and reads typed values out of its objects. The typed readers
 * share one lookup, which treats a non-object parent like an absent key, and check the type only
 * after something was found. A wrong type therefore throws, while nothing found gives an empty
 * result.
 */
#include "core/plugins/tolvan-agent-plugin/plugin/master/jsonfield.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"

namespace tolvan::master::jsonfield {
namespace {

const nlohmann::json* Member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Points into obj, so it is valid only while obj lives and is not changed.
  return &*it;
}

[[noreturn]] void Mismatch(const nlohmann::json& v, const char* key, const char* want) {
  throw Error(std::string("json: cannot unmarshal ") + v.type_name() + " into field " + key + " of type " + want);
}

}  // namespace

nlohmann::json ParseFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("open " + path + ": " + ErrnoText(errno));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's own code is kept for the message.
      int err = errno;
      ::close(fd);
      throw Error("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  try {
    // An empty file throws here too, since empty text is not valid JSON.
    return nlohmann::json::parse(data);
  } catch (const std::exception& e) {
    throw Error(std::string("invalid json: ") + e.what());
  }
}

std::string Text(const nlohmann::json& obj, const char* key) {
  auto* v = Member(obj, key);
  if (!v) return "";
  if (!v->is_string()) Mismatch(*v, key, "string");
  return v->get<std::string>();
}

int64_t Int(const nlohmann::json& obj, const char* key) {
  auto* v = Member(obj, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    // The parser stores non-negative integers as unsigned; 9223372036854775808 is refused here
    // instead of wrapping to a negative number.
    if (v->get<uint64_t>() > uint64_t(INT64_MAX)) Mismatch(*v, key, "int64");
    return int64_t(v->get<uint64_t>());
  }
  // A float such as 1.0 is refused even though its value is whole.
  if (!v->is_number_integer()) Mismatch(*v, key, "int64");
  return v->get<int64_t>();
}

bool Bool(const nlohmann::json& obj, const char* key) {
  auto* v = Member(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) Mismatch(*v, key, "bool");
  return v->get<bool>();
}

void RequireObject(const nlohmann::json& v, const char* what) {
  if (!v.is_null() && !v.is_object())
    throw Error(std::string("json: cannot unmarshal ") + v.type_name() + " into " + what);
}

}  // namespace tolvan::master::jsonfield
