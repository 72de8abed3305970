// http::parseRequestHead on arbitrary bytes, read whole and as two arrivals
// (a prefix first, then everything) the way a connection reads a head.
//
// Invariants: a complete head lies within the input, ends with its empty
// line and gives the same record however the bytes arrived and wherever they
// sit in memory; a prefix that is already complete gives the same head as
// the whole; an error found in a prefix whose request line has arrived
// stays an error; every view in the record points into the input or into
// the record's own storage.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/request.h"

namespace {

struct Parsed {
  http::HeadStatus status;
  size_t length;
  std::string reason;
  std::vector<std::string> fields;  // everything the record says, as text
};

Parsed snapshot(const http::HeadResult& result, const http::Request& req) {
  Parsed p{result.status, result.length, result.reason, {}};
  if (result.status != http::HeadStatus::Complete) return p;
  auto add = [&](std::string_view s) { p.fields.emplace_back(s); };
  add(req.method);
  add(req.target);
  add(req.protocol);
  add(req.host);
  add(req.contentType);
  add(req.userAgent);
  add(std::to_string(req.contentLength));
  add(req.chunked ? "chunked" : "-");
  add(req.closeFlag ? "close" : "-");
  add("trailers");
  for (std::string_view t : req.trailerNames) add(t);
  add("headers");
  for (const auto& [name, value] : req.headers) {
    add(name);
    add(value);
  }
  return p;
}

bool sameParse(const Parsed& a, const Parsed& b) {
  return a.status == b.status && a.length == b.length && a.reason == b.reason && a.fields == b.fields;
}

bool inRecord(std::string_view v, std::string_view input, const http::Request& req) {
  if (fuzz::inside(v, input)) return true;
  for (const std::string& s : req.rewritten)
    if (fuzz::inside(v, s)) return true;
  return false;
}

void checkComplete(std::string_view input, const http::HeadResult& result, const http::Request& req) {
  if (result.status == http::HeadStatus::Error) FUZZ_CHECK(!result.reason.empty());
  if (result.status != http::HeadStatus::Complete) return;
  FUZZ_CHECK(result.length <= input.size());
  FUZZ_CHECK(result.length <= http::kMaxHeadBytes);
  const std::string_view head = input.substr(0, result.length);
  FUZZ_CHECK(head.ends_with("\n\n") || head.ends_with("\n\r\n"));
  FUZZ_CHECK(!req.method.empty() && fuzz::inside(req.method, head));
  FUZZ_CHECK(!req.target.empty() && fuzz::inside(req.target, head));
  FUZZ_CHECK(req.protocol == "HTTP/1.1" || req.protocol == "HTTP/1.0");
  FUZZ_CHECK(req.contentLength >= -1);
  if (req.chunked) FUZZ_CHECK(req.contentLength == -1);
  if (!req.isHttp11()) FUZZ_CHECK(req.closeFlag || !req.header("Connection").empty());
  for (std::string_view v : {req.host, req.contentType, req.userAgent}) {
    FUZZ_CHECK(inRecord(v, head, req));
    FUZZ_CHECK(v.find_first_of("\r\n") == std::string_view::npos);
    FUZZ_CHECK(!v.starts_with(' ') && !v.ends_with(' '));
  }
  for (std::string_view t : req.trailerNames) FUZZ_CHECK(!t.empty() && inRecord(t, head, req));
  for (const auto& [name, value] : req.headers) {
    FUZZ_CHECK(inRecord(name, head, req) && inRecord(value, head, req));
    FUZZ_CHECK(name.find_first_of(": \t") == std::string_view::npos);
    FUZZ_CHECK(value.find_first_of("\r\n") == std::string_view::npos);
    FUZZ_CHECK(!value.starts_with(' ') && !value.ends_with(' '));
    FUZZ_CHECK(!http::equalsIgnoreCase(name, "Host") && !http::equalsIgnoreCase(name, "Content-Length"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes in a buffer of their own, so that a read past them is caught.
  const std::string owned(fuzz::bytes(data, size));
  const std::string_view input = owned;

  http::Request req;
  const http::HeadResult whole = http::parseRequestHead(input, req);
  checkComplete(input, whole, req);
  const Parsed wholeParsed = snapshot(whole, req);

  // The same bytes elsewhere in memory (a connection re-reads the head after
  // its buffer moved), into a record that was used before.
  {
    const std::string moved = "\n" + owned;
    const http::HeadResult again = http::parseRequestHead(std::string_view(moved).substr(1), req);
    FUZZ_CHECK(sameParse(snapshot(again, req), wholeParsed));
  }

  // Two arrivals: split before and after each LF (a line end arriving on its
  // own) and in the middle.
  std::vector<size_t> splits{size / 2};
  for (size_t at = input.find('\n'); at != std::string_view::npos && splits.size() < 64;
       at = input.find('\n', at + 1)) {
    splits.push_back(at);
    splits.push_back(at + 1);
  }
  for (size_t split : splits) {
    if (split == 0 || split >= size) continue;
    const std::string prefixOwned = owned.substr(0, split);
    http::Request incremental;
    const http::HeadResult first = http::parseRequestHead(prefixOwned, incremental);
    checkComplete(prefixOwned, first, incremental);
    const Parsed firstParsed = snapshot(first, incremental);

    const http::HeadResult second = http::parseRequestHead(input, incremental);
    FUZZ_CHECK(sameParse(snapshot(second, incremental), wholeParsed));

    if (first.status == http::HeadStatus::Complete) {
      FUZZ_CHECK(sameParse(firstParsed, wholeParsed));
    } else if (first.status == http::HeadStatus::Error && prefixOwned.find('\n') != std::string::npos) {
      FUZZ_CHECK(whole.status == http::HeadStatus::Error);
    }
  }
  return 0;
}
