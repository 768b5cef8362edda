// Splitter internals that its tests reach.
#pragma once

namespace tolvan::sqlutil::splitter_internal {

// While one is alive, SplitReader on this thread takes every byte through the
// scanner's per-character rules and skips the bulk scanning paths: the
// reference that the bulk paths are checked against.
class ByteByByteScope {
 public:
  ByteByByteScope();
  ~ByteByByteScope();
  ByteByByteScope(const ByteByByteScope&) = delete;
  ByteByByteScope& operator=(const ByteByByteScope&) = delete;

 private:
  bool saved_;
};

}  // namespace tolvan::sqlutil::splitter_internal
