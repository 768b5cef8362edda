// The description of a binary value: what the grid shows in a binary cell and
// what "/blob-info" answers for a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/common/util/myioutil/io.h"

namespace tolvan::datautil {

struct BlobInfo {
  // Standard base64 of the whole content; empty when it is too large.
  std::string Data;
  std::string Mime;
  // The type's file extension without the dot; may be empty.
  std::string Ext;
  // MD5 of the whole content, lower-case hex.
  std::string Md5;
  int64_t Size = 0;
  // "(blob:png)1.5KB": the grid cell's short text.
  std::string Label;
};

// {"data", "mime", "ext", "md5", "size", "label"} in this order.
void to_json(nlohmann::ordered_json& j, const BlobInfo& b);

// Describes bytes in memory (the type sniffed from the first 64 KiB); the
// base64 copy is left out from 256 MiB on.
BlobInfo GetBlobInfo(std::string_view bytes);

// Reads the stream to its end. At most the first 1,048,575 bytes are kept:
// the type is sniffed from them and they are the base64 copy when the whole
// content fits; MD5 and size cover every byte. A read error is thrown.
BlobInfo GetBlobReaderInfo(myioutil::Reader& r);

}  // namespace tolvan::datautil
