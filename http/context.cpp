/*
 * The handler chain is driven by position_. next() runs the handlers that follow it, while
 * abortWithStatus() and continueOnFileThreads() set position_ to the chain's size, so every
 * running next() loop stops once the current handler returns. The query string is parsed on first
 * use and cached. Body writers append to response.body, except that a moved-in whole body is kept
 * apart until something is written after it.
 */
#include "http/context.h"

#include <fmt/format.h>

namespace http {
namespace {

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20)
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", b);
        else
          out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string_view RequestContext::query(std::string_view key) {
  // Parsed once; later calls reuse queryArgs_.
  if (!queryArgs_) queryArgs_ = parseQuery(uri_.query);
  return queryValue(*queryArgs_, key);
}

std::string_view RequestContext::param(std::string_view name) const {
  for (const auto& [n, v] : params_)
    if (n == name) return v;
  return {};
}

void RequestContext::next(CallContext& ctx) {
  if (!chain_) return;
  // position_ is -1 after setChain, so the first call runs index 0. When a handler calls next()
  // itself, the inner loop runs the rest and leaves position_ at size; the outer loop's increment
  // then ends it. For a chain of 3, the outer loop is at 0, the inner loop runs 1 and 2, and 4 ≥ 3
  // stops it.
  for (++position_; position_ >= 0 && static_cast<size_t>(position_) < chain_->size(); ++position_)
    (*chain_)[static_cast<size_t>(position_)].func(ctx, *this);
}

void RequestContext::abortWithStatus(int status) {
  response_.status = status;
  position_ = chain_ ? static_cast<long>(chain_->size()) : 0;
}

void RequestContext::string(int status, std::string_view text) {
  response_.status = status;
  response_.contentType = "text/plain; charset=utf-8";
  response_.body += text;
}

void RequestContext::json(int status, const std::map<std::string, std::string>& object) {
  response_.status = status;
  response_.contentType = "application/json; charset=utf-8";
  std::string& out = response_.body;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : object) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, k);
    out += ':';
    appendJsonString(out, v);
  }
  out += '}';
}

void RequestContext::redirect(int status, std::string_view location) {
  response_.setHeader("Location", location);
  response_.status = status;
}

void RequestContext::write(std::string_view bytes) {
  // A whole body handed over earlier is copied into body first, so the new bytes follow it.
  if (response_.wholeBody.data) {
    response_.body.assign(response_.wholeBody.view());
    response_.wholeBody = {};
  }
  response_.body += bytes;
}

void RequestContext::write(base::Bytes&& bytes) {
  // The moved bytes are kept as is only when the body is still empty; otherwise they are appended
  // as a copy.
  if (response_.body.empty() && !response_.wholeBody.data)
    response_.wholeBody = std::move(bytes);
  else
    write(bytes.view());
}

}  // namespace http
