/*
 * Keeps a response record's header rules and writes its head in a fixed order. setHeader filters
 * and replaces ordinary headers. appendHead derives Content-Length from either the stream's set
 * length or the body bytes. bodyless and sendsBody decide whether body bytes follow. The status
 * tests are shared, but skipBody is left out of the length rule, so a HEAD answer still announces
 * a length.
 */
#include "http/response.h"

#include <charconv>

#include "base/ascii.h"
#include "http/request.h"

namespace http {
namespace {

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

void Response::setHeader(std::string_view name, std::string_view value) {
  // appendHead writes Date from its own argument, so a handler's value is dropped.
  if (base::equalsIgnoreCase(name, "Date")) return;
  if (base::equalsIgnoreCase(name, "Connection")) {
    // Any value other than exactly "close", such as "keep-alive", clears the flag and is kept as
    // an ordinary header.
    closeFlag = value == "close";
    if (closeFlag) return;
  }
  for (auto& [n, v] : headers) {
    // Names match byte for byte here, so "x-a" and "X-A" are kept as two headers.
    if (n == name) {
      v.assign(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::setStream(std::shared_ptr<const BodyStream> s, int64_t length) {
  streamed = true;
  stream = std::move(s);
  streamLength = length;
  // Clearing the bytes leaves the stream as the only body.
  body.clear();
  wholeBody = {};
}

bool Response::bodyless() const {
  int code = status == 0 ? 200 : status;
  return skipBody || (code >= 100 && code < 200) || code == 204 || code == 304;
}

bool sendsBody(const Response& r) {
  if (r.bodyless()) return false;
  // A streamed answer sends only with a non-null stream and a positive length; a null stream only
  // announces its length.
  return r.streamed ? r.stream && r.streamLength > 0 : !r.bodyView().empty();
}

void appendHead(std::string& out, const Response& r, std::string_view date) {
  const int code = r.status == 0 ? 200 : r.status;
  const bool noLength = (code >= 100 && code < 200) || code == 204 || code == 304;

  // The body length: a stream keeps the length set with it; bytes set theirs
  // unless the answer is bodyless and empty.
  std::optional<int64_t> length;
  if (!noLength) {
    if (r.streamed)
      length = r.streamLength;
    else if (!r.bodyless() || !r.bodyView().empty())
      length = static_cast<int64_t>(r.bodyView().size());
  }

  // 24 bytes hold any int64 in decimal, sign included.
  char number[24];
  out += "HTTP/1.1 ";
  out.append(number, std::to_chars(number, number + sizeof number, code).ptr);
  out += ' ';
  out += reasonPhrase(code);
  out += "\r\n";
  if (!r.serverToken.empty()) appendHeader(out, "Server", r.serverToken);
  appendHeader(out, "Date", date);
  // The type is written for a non-zero length or an explicit type, with plain UTF-8 text as the
  // default.
  if ((length && *length != 0) || !r.contentType.empty())
    appendHeader(out, "Content-Type", r.contentType.empty() ? "text/plain; charset=utf-8" : r.contentType);
  if (!r.contentEncoding.empty()) appendHeader(out, "Content-Encoding", r.contentEncoding);
  if (length) {
    out += "Content-Length: ";
    out.append(number, std::to_chars(number, number + sizeof number, *length).ptr);
    out += "\r\n";
  }
  for (const auto& [name, value] : r.headers) appendHeader(out, name, value);
  if (r.closeFlag) out += "Connection: close\r\n";
  out += "\r\n";
}

}  // namespace http
