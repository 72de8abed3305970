// Feeding the request readers the way a connection does: the same bytes cut
// into arrivals in different ways, so that tests and fuzz targets can check
// that every cut gives the same result. Each driver keeps its buffered bytes
// in a string that grows and shrinks, so they move in memory between calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/counted_bytes.h"
#include "http/chunked.h"
#include "http/head_reader.h"
#include "http/input_buffer.h"
#include "http/request_reader.h"

namespace arrivals {

// The sizes of successive arrivals; they add up to the whole input.
using Plan = std::vector<size_t>;

inline Plan whole(size_t n) { return {n}; }

inline Plan byteByByte(size_t n) { return n == 0 ? Plan{0} : Plan(n, 1); }

// Cuts at random places; about `pieces` arrivals.
inline Plan randomCuts(size_t n, uint64_t seed, size_t pieces) {
  std::mt19937_64 random(seed);
  std::vector<size_t> cuts;
  if (n > 1)
    for (size_t i = 0; i + 1 < pieces; ++i) cuts.push_back(1 + random() % (n - 1));
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  Plan plan;
  size_t at = 0;
  for (size_t c : cuts) {
    plan.push_back(c - at);
    at = c;
  }
  plan.push_back(n - at);
  return plan;
}

// Whether the unfinished request line of some arrival shows a byte that no
// method has (its first 11 bytes up to a blank must be token characters), so
// the head is refused however it would have gone on.
inline bool refusedEarly(std::string_view input, const Plan& plan) {
  const size_t lf = input.find('\n');
  size_t longest = 0;  // the longest arrived prefix without the line's end
  for (size_t at = 0, i = 0; i < plan.size(); ++i) {
    at += plan[i];
    if (lf != std::string_view::npos && at > lf) break;
    longest = at;
  }
  for (size_t i = 0; i < longest && i < 11 && input[i] != ' '; ++i)
    if (!base::isTokenChar(input[i])) return true;
  return false;
}

// Every request field as text, for comparing two reads.
inline std::vector<std::string> fields(const http::Request& req) {
  std::vector<std::string> f{std::string(req.method),           std::string(req.target),
                             std::string(req.protocol),         std::string(req.host),
                             std::string(req.contentType),      std::string(req.userAgent),
                             std::to_string(req.contentLength), req.chunked ? "chunked" : "-",
                             req.closeFlag ? "close" : "-",     "trailers"};
  for (std::string_view t : req.trailerNames) f.emplace_back(t);
  f.emplace_back("headers");
  for (const auto& [name, value] : req.headers) {
    f.emplace_back(name);
    f.emplace_back(value);
  }
  return f;
}

struct HeadOutcome {
  http::ReadProgress::State state = http::ReadProgress::State::kIncomplete;
  size_t length = 0;
  std::string reason;
  std::vector<std::string> fields;

  bool operator==(const HeadOutcome&) const = default;
};

// Reads a head arriving as `plan` says; stops at the first answer that is
// not "incomplete".
inline HeadOutcome readHead(std::string_view raw, const Plan& plan, http::Request& req) {
  http::HeadReader reader;
  std::string buffered;
  size_t at = 0;
  http::ReadProgress r;
  for (size_t piece : plan) {
    buffered.append(raw.substr(at, piece));
    at += piece;
    r = reader.read(buffered, req);
    if (r.state != http::ReadProgress::State::kIncomplete) break;
  }
  HeadOutcome out{r.state, r.consumed, r.failure.message(), {}};
  if (r.state == http::ReadProgress::State::kComplete) out.fields = fields(req);
  return out;
}

struct ChunkedOutcome {
  http::ReadProgress::State state = http::ReadProgress::State::kIncomplete;
  size_t consumed = 0;  // of the whole input, when complete
  std::string body;
  std::string reason;   // of a failure
  bool mayEnd = false;  // when incomplete: whether a close here ends the body

  bool operator==(const ChunkedOutcome&) const = default;
};

// Decodes a chunked body arriving as `plan` says, consuming as the decoder
// asks.
inline ChunkedOutcome decodeChunked(std::string_view raw, const Plan& plan, size_t limit = http::kMaxBodyBytes) {
  using State = http::ReadProgress::State;
  http::ChunkedDecoder decoder(limit);
  ChunkedOutcome out;
  base::CountedBytes body;
  std::string unconsumed;
  size_t at = 0, consumed = 0;
  for (size_t piece : plan) {
    unconsumed.append(raw.substr(at, piece));
    at += piece;
    const http::ReadProgress r = decoder.decode(unconsumed, body);
    unconsumed.erase(0, r.consumed);
    consumed += r.consumed;
    out.state = r.state;
    out.reason = r.failure.message();
    if (r.state != State::kIncomplete) break;
  }
  if (out.state == State::kComplete) out.consumed = consumed;
  if (out.state == State::kIncomplete) out.mayEnd = decoder.mayEndAt(unconsumed);
  if (out.state == State::kComplete) out.body = body.view();
  return out;
}

// What reading one request from a connection comes to.
struct RequestOutcome {
  enum Kind { kWaiting, kComplete, kFailed, kEnded } kind = kWaiting;
  int status = 0;       // of an error answer
  std::string reason;   // of a failure
  std::string logText;  // of a failure; may name how many bytes had arrived
  size_t consumed = 0;  // bytes of the input that the request took
  std::vector<std::string> fields;
  std::string body;
  int interim = 0;  // how often the interim answer was due

  // Equal but for the log text, which shows the bytes buffered at the verdict.
  bool sameVerdict(const RequestOutcome& o) const {
    return kind == o.kind && status == o.status && reason == o.reason && consumed == o.consumed && fields == o.fields &&
           body == o.body && interim == o.interim;
  }
};

// Reads one request arriving as `plan` says, then, when `closeAtEnd`, as
// the client closes: through the serve loop's own read step, on a
// connection's input buffer.
inline RequestOutcome readRequest(std::string_view raw, const Plan& plan, bool closeAtEnd) {
  http::Request req;
  http::RequestReader reader(req);
  RequestOutcome out;
  http::InputBuffer in;
  bool ended = false;
  size_t at = 0;
  size_t next = 0;  // of the plan
  for (;;) {
    const http::RequestReader::Step step = reader.take(in, ended);
    switch (step.state) {
      case http::RequestReader::State::kHeadComplete:
        ++out.interim;
        continue;
      case http::RequestReader::State::kNeedBytes:
        if (next < plan.size()) {
          const size_t piece = plan[next++];
          if (!in.reserve(piece)) throw std::bad_alloc();
          raw.copy(in.writePtr(), piece, at);
          in.commit(piece);
          at += piece;
          continue;
        }
        if (!closeAtEnd) {
          out.consumed = at - in.size();
          return out;
        }
        ended = true;
        continue;
      case http::RequestReader::State::kComplete:
        out.kind = RequestOutcome::kComplete;
        out.consumed = at - in.size();
        out.fields = fields(req);
        out.body = req.body.view();
        return out;
      case http::RequestReader::State::kFailed:
        out.kind = RequestOutcome::kFailed;
        out.status = reader.failure().status;
        out.reason = reader.failure().reason;
        out.logText = reader.failure().logText;
        return out;
      case http::RequestReader::State::kEnded:
        out.kind = RequestOutcome::kEnded;
        out.consumed = at - in.size();
        return out;
    }
  }
}

}  // namespace arrivals
