// One request and its answer, as a connection serves them: the request and
// response records, the reader, and the answer on its way out with how much
// of it has gone.
//
// Exchanges are kept per I/O thread between uses (ExchangePool): a
// connection that waits for its next request holds none, and a busy thread
// reuses the room its records have grown.
//
// A larger file body leaves a step at a time, each step read into a buffer
// lent for that step alone, so that between steps an answer keeps only its
// position and a client that stops reading holds no buffer.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "http/context.h"
#include "http/request.h"
#include "http/request_reader.h"
#include "http/response.h"

namespace http {

struct Connection;

struct Exchange {
  Request request;
  Response response;
  RequestReader reader{request};
  CallContext ctx;

  // The answer as it goes out: `out` (the head, and a small file body after
  // it), then `body` or the stream's bytes.
  std::string out;
  std::string_view body;
  int64_t streamLength = 0;  // bytes of the stream to send after `out`; 0: none
  // How much has gone, counted over `out` and `body` together, and of the stream.
  size_t sent = 0;
  int64_t streamSent = 0;
  // A short body: the bytes the stream gave, and the length announced.
  int64_t shortCopied = -1, shortLength = 0;
  // Room for a small file's bytes, read whole to go out with the head in one
  // write; kept across requests unless a full socket let it go.
  base::Buffer fileBytes;
  // The rest of the stream goes straight from its file, from `streamSent` on.
  bool fromFile = false;

  // Clears everything for the next request; the room of the records and of
  // `fileBytes` stays.
  void clear();
};

class ExchangePool {
 public:
  static std::unique_ptr<Exchange> take();
  static void give(std::unique_ptr<Exchange> e);
};

// Frames the response as the answer to send: the Connection header by the
// close rule (`stopping` when the server no longer runs; the response's
// close flag then says whether the connection closes once the answer is
// out), no body for HEAD, a small file's body read whole to go out with the
// head. Static file bodies are read here and in sendAtOnce with pread on
// the calling I/O thread. The exchange has sent nothing since it was made or
// cleared.
void prepareAnswer(Exchange& ex, bool stopping);

enum class Sent { kAll, kBlocked, kYield, kFailed };
// Sends what of the answer the socket takes now. kBlocked: the socket is
// full, wait until it is writable and call again. kYield: a piece of a
// larger body has gone and more follows; call again once the thread has
// served its other ready connections, so that one large answer does not
// hold theirs back. kFailed: the connection failed (`error`), or the body
// stream ended short of its announced length (logged here; `error` is then
// eof). A file body never fails for want of memory once its head has gone:
// without a buffer it goes straight from the file.
Sent sendAtOnce(Connection& c, Exchange& ex, asio::error_code& error);

// Writes bytes that do not belong to an answer (the interim "100 Continue")
// at once, as far as the socket takes them; returns the count.
size_t writeAtOnce(Connection& c, std::string_view bytes, asio::error_code& error);

}  // namespace http
