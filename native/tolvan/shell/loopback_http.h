// A small blocking HTTP/1.1 client for the shell's talks with its backend:
// one connection per request ("Connection: close"), no TLS, no redirects, no
// transfer decoding; the answer is read until the peer closes. Runs on worker
// threads only.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tolvan::shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string body;  // everything after the header block, as received
};

// Splits an http URL (any letter case of the scheme) into host, port ("80"
// when none or the default), the Host header's value and the request target
// (path, "/" when empty, and "?query" when the query is not empty).
bool ParseHttpUrl(const std::string& url, std::string& host, std::string& port, std::string& hostHeader,
                  std::string& target);

// The exact bytes HttpRequest sends.
std::string BuildHttpRequest(const std::string& method, const std::string& target, const std::string& hostHeader,
                             const HeaderList& headers, const std::string& body);
// Reads a status code and body out of a whole answer; false when it has no
// status line with a code of 1 or more.
bool ParseHttpAnswer(const std::string& answer, HttpResponse& out);

// The longest answer HttpRequest takes; a longer one is no answer.
constexpr size_t kMaxHttpAnswer = 1 << 20;
// How long one HttpRequest may take in all, unless its caller says less.
constexpr int kHttpRequestDeadlineMs = 3000;

// Sends the request to each resolved address in turn until one answers with a
// status line; each step on one address is bounded by 1 s, the whole request
// by deadlineMs, and the answer by kMaxHttpAnswer.
bool HttpRequest(const std::string& url, const std::string& method, const HeaderList& headers,
                 const std::string& body, HttpResponse& out, int deadlineMs = kHttpRequestDeadlineMs);

// Resolves host and port (any family, stream sockets) and, for each address
// in turn, connects a socket with both time-outs set to timeoutMs and hands it
// to exchange (which must not close it) until exchange returns true. False
// when resolving fails or no exchange succeeded.
bool TryEachAddress(const std::string& host, const std::string& port, int timeoutMs,
                    const std::function<bool(int fd)>& exchange);

// Sets the socket's receive and send time-outs.
bool SetSocketTimeouts(int fd, int ms);

}  // namespace tolvan::shell
