#pragma once
// The process's one HTTP client: two transfer threads drive every fetch, each with its own
// curl multi handle, so connections, DNS answers and TLS sessions are reused across all
// fetches without a connection cache shared between threads (which libcurl forbids).
// Used by http.cpp only; the rest of the engine fetches through http.h.
#include <cstddef>
#include <functional>
#include <string>

#include "core/error.h"

// Receives a body with a success status, piece by piece, on a transfer thread.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // False stops the transfer; the sink then knows why.
  virtual bool write(const char* data, std::size_t size) = 0;
};

struct FetchResult {
  long status = 0;            // the final response's status, 0 when none arrived
  bool body_started = false;  // the final response's head was in and its body began
  bool sink_stopped = false;  // the sink refused a piece
  Error error;                // the transport's failure, if any
};

// Turns the text into the address sent on the wire: characters a URL may not hold as
// they are (a space) are percent-encoded; a text that is no URL is an error.
Error http_request_url(const std::string& text, std::string& url);

// Receives a transfer's outcome on its transfer thread (or at once on the caller's when
// the client has stopped). It must not block, and must never wait for another fetch: that
// fetch would need this very thread.
using FetchDone = std::function<void(const FetchResult&)>;

// Sends GET `url` (from http_request_url) and returns at once; `done` hears the outcome.
// The sink must live until then. Only a body with a 2xx status reaches the sink; error
// pages are read and dropped so that the connection stays usable.
void http_fetch_async(const std::string& url, BodySink& sink, FetchDone done);

// The same, blocking until the transfer is over. Never call it from a FetchDone.
FetchResult http_fetch(const std::string& url, BodySink& sink);
