// Conversion between UTF-8 and the charset a terminal, serial line, telnet
// host or SFTP server speaks. Names match ignoring case and punctuation
// (utf8 = UTF-8, gb-18030 = GB18030). Bytes the source charset cannot decode
// become U+FFFD; characters the target lacks become "?" (U+FFFD for UTF-8).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tolvan::charsetutil {

// The text in the target charset. Equal names (exactly, with case) return the
// text unchanged; an unknown source name takes the text as UTF-8 already, an
// unknown target name leaves the result in UTF-8.
std::string ConvertCharset(std::string_view text, std::string_view from, std::string_view to);

// The same on bytes, but always through the decoder and the encoder, so even
// equal names replace what the charset cannot read.
std::string ConvertCharsetBytes(std::string_view data, std::string_view from, std::string_view to);

// True when the converter knows the charset name.
bool KnownCharset(std::string_view name);

// Exact conversion between two charsets named as glibc's iconv names them
// ("UTF-8", "GBK"), for data that must arrive unchanged: a character the
// target lacks, or bytes the source cannot read, fail the conversion instead
// of being replaced. One converter serves one thread at a time.
class ExactConverter {
 public:
  // Throws when iconv has no converter between the two.
  ExactConverter(const std::string& from, const std::string& to);
  ~ExactConverter();
  ExactConverter(const ExactConverter&) = delete;
  ExactConverter& operator=(const ExactConverter&) = delete;
  // Appends the converted data to out; throws "cannot convert ... from X to
  // Y" at the first byte or character it cannot convert.
  void Append(std::string_view data, std::string& out);
  std::string Convert(std::string_view data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes a stream of bytes in one charset to UTF-8 piece by piece: a
// character cut between two pieces is held back and decoded whole with the
// next piece. An unknown or UTF-8 name reads the bytes as UTF-8 (invalid
// bytes become U+FFFD).
class StreamDecoder {
 public:
  explicit StreamDecoder(std::string_view charset);
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;
  std::string Decode(std::string_view data);
  // The end of the stream: a character still held back is incomplete and
  // comes out as U+FFFD ("" when nothing is held).
  std::string Flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvan::charsetutil
