// The record of one file compiled into the program (see cmake/Embed.cmake).
#pragma once

#include <cstddef>

namespace tolvan::http {

struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  size_t size;
};

}  // namespace tolvan::http
