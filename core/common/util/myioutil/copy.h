// Copying a stream into another in blocks, in the caller's task. Failures
// throw the reader's, the writer's or the context's error as it came; where
// given, *written follows the bytes written so far, so a caller that needs the
// count of a copy that failed still has it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common/runtime/context.h"
#include "core/common/util/myioutil/io.h"

namespace tolvan::myioutil {

// Copies until the end of the reader with a buffer of 65,535 bytes. Before each
// write the context is checked: once it has ended, its error is thrown.
int64_t CopyContext(const Context& ctx, Writer& w, Reader& r, int64_t* written = nullptr);

// Copies exactly n bytes; a source that ends first throws EofError.
int64_t CopyN(Writer& w, Reader& r, int64_t n);

// Reads blocks of blockSize bytes (the last one may be short) and writes each
// whole. The end of the reader, also inside a block, ends the copy normally.
int64_t CopyFixedSize(Writer& w, Reader& r, size_t blockSize, int64_t* written = nullptr);

}  // namespace tolvan::myioutil
