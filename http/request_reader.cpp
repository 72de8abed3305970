#include "http/request_reader.h"

#include <fmt/format.h>

#include "http/multipart.h"
#include "serverlog/quote.h"

namespace http {
namespace {

constexpr std::string_view kFormFailure = "cannot read multipart/form-data body: ";

// The examined bytes for a log line: all of them quoted when they are few,
// else the first and last 20 quoted around "...".
std::string snippet(std::string_view b) {
  if (b.size() <= 40) return serverlog::quote(b);
  return serverlog::quote(b.substr(0, 20)) + "..." + serverlog::quote(b.substr(b.size() - 20));
}

}  // namespace

void RequestReader::reset() {
  phase_ = Phase::kHead;
  head_.reset();
  chunked_ = ChunkedDecoder(kMaxBodyBytes);
  remaining_ = 0;
  form_ = false;
  failure_ = {};
}

RequestReader::Step RequestReader::fail(int status, std::string reason, std::string logText) {
  phase_ = Phase::kDone;
  failure_ = {status, std::move(reason), std::move(logText)};
  return {State::kFailed};
}

RequestReader::Step RequestReader::complete(size_t consumed) {
  phase_ = Phase::kDone;
  return {State::kComplete, consumed};
}

RequestReader::Step RequestReader::read(std::string_view buffered) {
  if (phase_ != Phase::kHead) return readBody(buffered);

  ReadProgress head = head_.read(buffered, request_);
  switch (head.state) {
    case ReadProgress::State::kComplete:
      phase_ = Phase::kBodyFraming;
      return {State::kHeadComplete, head.consumed};
    case ReadProgress::State::kFailed: {
      if (head.failure.isNoMemory()) return refuseForMemory();
      const std::string_view examined = buffered.substr(0, kMaxHeadBytes);
      std::string text = fmt::format("error when reading request headers: {}. Buffer size={}, contents: {}",
                                     head.failure.message(), examined.size(), snippet(examined));
      return fail(400, head.failure.message(), std::move(text));
    }
    case ReadProgress::State::kIncomplete:
      break;
  }
  if (buffered.size() >= kMaxHeadBytes) return fail(431, "header size exceeds the given limit");
  return {State::kNeedBytes};
}

RequestReader::Step RequestReader::readBody(std::string_view buffered) {
  Request& req = request_;
  if (phase_ == Phase::kBodyFraming) {
    if (req.contentLength > static_cast<int64_t>(kMaxBodyBytes)) return fail(413, "body size exceeds the given limit");
    if (req.contentLength > 0) {
      phase_ = Phase::kLengthBody;
      remaining_ = static_cast<size_t>(req.contentLength);
      // The body's room grows as its bytes arrive, so that a client that
      // announces much and sends little holds little.
      req.body.expect(remaining_);
      form_ = !formBoundary(req.contentType).empty() && req.header("Content-Encoding").empty();
    } else if (req.chunked) {
      phase_ = Phase::kChunkedBody;
      req.body.expect(kMaxBodyBytes);
    } else {
      // No body: GET and HEAD have none, every other method an empty one.
      return complete(0);
    }
  }

  if (phase_ == Phase::kLengthBody) {
    const size_t take = std::min(remaining_, buffered.size());
    if (!req.body.append(buffered.substr(0, take))) return refuseForMemory();
    remaining_ -= take;
    if (remaining_ > 0) return {State::kNeedBytes, take, Wait::kWholeBody};
    // A form body must parse; nothing reads its fields afterwards.
    if (form_) {
      if (base::Status why = readMultipartForm(req.body, formBoundary(req.contentType)); !why.ok())
        return fail(400, std::string(kFormFailure) + why.message());
    }
    return complete(take);
  }

  if (phase_ == Phase::kChunkedBody) {
    ReadProgress r = chunked_.decode(buffered, req.body);
    switch (r.state) {
      case ReadProgress::State::kComplete:
        req.contentLength = static_cast<int64_t>(req.body.size());
        return complete(r.consumed);
      case ReadProgress::State::kIncomplete:
        return {State::kNeedBytes, r.consumed};
      case ReadProgress::State::kFailed:
        if (r.failure.isNoMemory()) return refuseForMemory();
        // Too many body bytes are refused as such, too many trailer bytes
        // like too large a head.
        if (r.failure.isTooLarge()) return fail(chunked_.inTrailer() ? 431 : 413, r.failure.message());
        return fail(400, r.failure.message());
    }
  }
  return fail(400, "the request has already been read");
}

RequestReader::Step RequestReader::refuseForMemory() {
  if (phase_ == Phase::kHead)
    return fail(431, "cannot allocate memory", "error when reading request headers: cannot allocate memory");
  return fail(chunked_.inTrailer() ? 431 : 413, "cannot allocate memory",
              "error when reading request body: cannot allocate memory");
}

RequestReader::Step RequestReader::take(InputBuffer& in, bool ended) {
  for (;;) {
    Step step = read(in.view());
    in.consume(step.consumed);
    if (step.state == State::kHeadComplete) {
      // Compared byte for byte: "100-Continue" gets no interim answer.
      if (request_.header("Expect") == "100-continue") return step;
      continue;
    }
    if (step.state == State::kNeedBytes && ended) {
      step = end(in.view());
      in.consume(step.consumed);
    }
    return step;
  }
}

RequestReader::Step RequestReader::end(std::string_view buffered) {
  switch (phase_) {
    case Phase::kHead:
      if (buffered.empty()) {
        phase_ = Phase::kDone;
        return {State::kEnded};
      }
      return fail(400, "error when reading request headers: EOF");
    case Phase::kLengthBody:
      // A form is read as a form, and its failure is answered; plain bytes
      // cut short end the connection without an answer.
      if (form_) return fail(400, std::string(kFormFailure) + "unexpected EOF");
      return fail(0, "unexpected EOF when reading request");
    case Phase::kChunkedBody:
      // A client may close right after the last chunk, before any trailer.
      if (chunked_.mayEndAt(buffered)) {
        request_.contentLength = static_cast<int64_t>(request_.body.size());
        return complete(0);
      }
      return fail(400, "unexpected EOF");
    case Phase::kBodyFraming:
    case Phase::kDone:
      break;
  }
  return fail(400, "unexpected EOF");
}

}  // namespace http
