// Raw DEFLATE (RFC 1951, no zlib or gzip wrapper) at level 1 for the SQL
// editor's row batches. The compressor and its output buffer come from a
// process-wide pool of pairs, so no compressor state is built per batch.
#pragma once

#include <string>
#include <string_view>

namespace tolvan::handfunc {

// The whole input compressed and finished (final block), copied out of the
// pooled buffer. Throws on a compressor failure.
std::string compressFlate(std::string_view data);

}  // namespace tolvan::handfunc
