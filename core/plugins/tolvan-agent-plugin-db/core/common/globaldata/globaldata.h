// The database plugin's records handed over through the shared hand-over map
// (util/handover): the files of exports, uploads and imports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/common/util/handover/handover.h"
#include "core/common/util/myioutil/block_buffer.h"

namespace tolvan::globaldata {

using handover::GiveUp;
using handover::GiveUpWatch;
using handover::Load;
using handover::LoadAs;
using handover::LoadWait;
using handover::Size;
using handover::Store;
using handover::StoreByKey;

// One file in hand-over.
struct BlobData {
  // The name offered on download, or the uploaded part's file name.
  std::string Name;
  // The byte count when known, else 0. A one-file upload stores the request's
  // Content-Length (the whole multipart body, framing included).
  int64_t Size = 0;
  // The producer's content type; downloads always go out as octet-stream.
  std::string ContentType;
  // The pipe the producer writes and the consumer reads. A consumer that
  // gives up calls CloseReader, so the producer's next write fails.
  std::shared_ptr<myioutil::BlockBuffer> Reader;
};

// One file of a multiple upload, as the supplier hands it out.
struct BlobFile {
  std::shared_ptr<myioutil::BlockBuffer> Reader;
  // The size the uploader announced; the pipe fails at its end unless it
  // carried exactly this many bytes.
  int64_t Size = 0;
  std::string Name;
};

// Several files of one upload, read one after the other.
struct MultiBlobData {
  // The number of files announced by the upload ("count").
  int64_t Files = 0;
  // Called once by the consumer after its last use of the files; releases
  // the waiting upload request. Safe to call at any time, also late.
  std::function<void()> Done;
  // The next file; nullopt after the last one. Asking for the next file
  // abandons what is left of the previous one. Throws the upload's failure.
  std::function<std::optional<BlobFile>()> ReaderFn;
};

}  // namespace tolvan::globaldata
