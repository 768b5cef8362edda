// The multiplexed stream of a command's two outputs, as the Docker Engine
// API frames it and "/ssh-exec" writes it: per record a stream byte (1
// standard output, 2 standard error), three zero bytes, a 32-bit big-endian
// length, then that many bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/util/myioutil/io.h"

namespace tolvan::myioutil {

// The 8-byte head of one record.
std::string MuxHeader(uint8_t stream, uint32_t length);

// The head of the next record: false when the reader ended at a record
// boundary; a head cut short throws UnexpectedEofError.
bool ReadMuxHead(Reader& r, uint8_t& stream, uint32_t& length);
// Copies a record's length bytes to the writer (null: dropped) in pieces; a
// payload cut short throws UnexpectedEofError.
void CopyMuxPayload(Reader& r, uint32_t length, Writer* to);

// Splits the records into the two writers (null: dropped) until the reader
// ends at a record boundary. A record cut short throws UnexpectedEofError,
// a stream byte other than 1 or 2 "invalid stream type <n>"; the payload is
// copied in pieces, whatever length a record announces.
void DemuxStream(Reader& r, Writer* out, Writer* err);

}  // namespace tolvan::myioutil
