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

// While one is alive, the quoted-values lane on this thread classifies its
// blocks with 16-byte vectors even where wider ones are there, so that both
// classifiers are checked on the same processor.
class NarrowLaneScope {
 public:
  NarrowLaneScope();
  ~NarrowLaneScope();
  NarrowLaneScope(const NarrowLaneScope&) = delete;
  NarrowLaneScope& operator=(const NarrowLaneScope&) = delete;

 private:
  bool saved_;
};

}  // namespace tolvan::sqlutil::splitter_internal
