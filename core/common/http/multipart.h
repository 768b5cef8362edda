// A streaming multipart/form-data reader: parts are read in order straight
// from the request body, so uploads of any size never sit whole in memory.
#pragma once

#include <memory>
#include <string>

#include "core/common/http/http.h"

namespace tolvan::http {

// The boundary of a multipart/form-data (or any multipart/*) content type, or "".
std::string MultipartBoundary(std::string_view contentType);

class MultipartReader;

class MultipartPart : public BodyReader {
 public:
  Headers header;
  // The "name" parameter of Content-Disposition.
  std::string FormName() const { return name_; }
  // The "filename" parameter, reduced to its last path element.
  std::string FileName() const { return filename_; }
  size_t Read(void* p, size_t n) override;

 private:
  friend class MultipartReader;
  explicit MultipartPart(MultipartReader* r) : r_(r) {}
  MultipartReader* r_;
  std::string name_, filename_;
};

class MultipartReader {
 public:
  MultipartReader(std::shared_ptr<BodyReader> body, std::string boundary);
  ~MultipartReader();
  // The next part, valid until the next call; nullptr after the last part.
  // What is left of the previous part is skipped.
  MultipartPart* NextPart();

 private:
  friend class MultipartPart;
  size_t ReadPart(void* p, size_t n);
  bool Fill();  // false at the end of the body
  size_t Find(std::string_view what, size_t from) const;

  std::shared_ptr<BodyReader> body_;
  std::string boundary_;
  std::string delim_;  // "\r\n--" + boundary
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool finished_ = false;
  bool partOver_ = true;
  std::unique_ptr<MultipartPart> part_;
};

}  // namespace tolvan::http
