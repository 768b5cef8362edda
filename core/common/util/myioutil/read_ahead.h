// Reading a stream ahead of its consumer: a task of its own fills a few
// blocks of fixed size from the source while the consumer works on the block
// before, so a receive and, say, a digest run on two cores at once. The
// memory is the blocks, however long the stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/common/util/myioutil/io.h"

namespace tolvan::myioutil {

class ReadAhead {
 public:
  // Starts reading src, which must stay valid until this is destroyed and
  // may be read from the task (it is read from there alone).
  ReadAhead(Reader& src, size_t blockSize, size_t blocks);
  // Stops after the read under way and waits for the task: the source is
  // the caller's again once this returns.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next bytes, in order, valid until the next call; empty at the end.
  // A read failure of the source is thrown here, after the bytes before it.
  std::string_view Next();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace tolvan::myioutil
