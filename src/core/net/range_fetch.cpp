#include "net/range_fetch.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "base/session_log.h"
#include "net/http.h"
#include "net/partial.h"

namespace {

// What the parts of one fetch share. The parts after the first run on the steps' pool at
// once, so what they change is atomic or under the lock.
struct Parts {
  Parts(HttpClient& client, Executor& steps, const std::string& url, const SpansFetch& what, const SpanWriter& write)
      : client(client), steps(steps), url(url), what(what), write(write), all_ended(steps) {}
  HttpClient& client;
  Executor& steps;
  const std::string& url;
  std::string wire;
  const SpansFetch& what;
  const SpanWriter& write;
  // Asked to stop by the caller's cancel, or by the first part that fails.
  std::stop_source stop;
  // Of the copy the first part came from; set before the other parts start.
  std::string validator;
  std::atomic<std::uint64_t> fetched{0};
  std::mutex m;
  std::size_t next = 1;  // the next part a lane takes
  Error first_error;
  bool first_broke = false;  // the first failure was a transfer that broke
  std::atomic<int> lanes_left{0};
  Signal all_ended;
};

// Takes one part's answer: only "206" with exactly the range asked for, its bytes written
// at their offsets, never past the part's end.
class SpanSink : public BodySink {
 public:
  SpanSink(Parts& parts, std::uint64_t from, std::uint64_t to) : parts_(parts), at_(from), from_(from), to_(to) {}

  bool begin(const ResponseHead& head) override {
    if (head.status != 206) {
      error_ = Error("the server ignores range requests (it answered " + std::to_string(head.status) +
                     " with the whole file)");
      return false;
    }
    const std::string range = "bytes " + std::to_string(from_) + "-" + std::to_string(to_ - 1) + "/";
    const std::string_view total =
        std::string_view(head.content_range).substr(std::min(range.size(), head.content_range.size()));
    if (!head.content_range.starts_with(range) ||
        (total != "*" && total != std::to_string(parts_.what.file_size))) {
      error_ = Error("the server answered with another part of the file (" +
                     (head.content_range.empty() ? std::string("no range") : head.content_range) + " for " +
                     range.substr(0, range.size() - 1) + ")");
      return false;
    }
    validator_ = validator_of(head.etag, head.last_modified);
    return true;
  }

  bool write(const char* data, std::size_t size) override {
    if (size > to_ - at_) {
      error_ = Error("the server sent more than the part asked for");
      return false;
    }
    if ((error_ = parts_.write(at_, std::string_view(data, size)))) return false;
    at_ += size;
    parts_.fetched.fetch_add(size, std::memory_order_relaxed);
    if (parts_.what.received)
      parts_.what.received->fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    return true;
  }

  std::uint64_t at() const { return at_; }
  const std::string& validator() const { return validator_; }
  const Error& error() const { return error_; }

 private:
  Parts& parts_;
  std::uint64_t at_;
  const std::uint64_t from_, to_;
  std::string validator_;
  Error error_;
};

// One part, and once more from the byte it reached if its transfer broke. `broke` tells
// whether a failure was the transfer's.
Task<Error> fetch_part(Parts& parts, std::size_t index, bool& broke) {
  const ByteSpan span = parts.what.spans[index];
  std::uint64_t at = span.from;
  for (bool again = false;; again = true) {
    SpanSink sink(parts, at, span.to);
    RangeRequest range{at, parts.validator, span.to - 1};
    const FetchResult r = co_await on_callback<FetchResult>(parts.steps, [&](auto resume) {
      fetch_in_turn(parts.client, parts.wire, sink, std::move(resume), parts.stop.get_token(), std::move(range));
    });
    // The first answer names the copy every other part must come from (the others start
    // only once it has ended).
    if (index == 0 && parts.validator.empty()) parts.validator = sink.validator();
    at = sink.at();
    if (r.sink_stopped) co_return sink.error();
    if (r.status != 0 && r.status != 206) {
      if (r.status >= 200 && r.status <= 299)
        co_return Error("the server ignores range requests (it answered " + std::to_string(r.status) + ")");
      co_return Error("HTTP status " + std::to_string(r.status));
    }
    if (!r.error && at == span.to) co_return Error();
    if (parts.stop.stop_requested()) co_return Error("cancelled");
    Error e = r.error ? r.error
                      : Error("the part " + std::to_string(span.from) + "-" + std::to_string(span.to - 1) +
                              " ended at byte " + std::to_string(at));
    if (again) {
      broke = true;
      co_return e;
    }
    LogDebug("Asking again for", parts.url, "from byte", at, e);
  }
}

// Takes parts one after the other until none is left or one failed.
Task<void> lane(Parts& parts) {
  for (;;) {
    std::size_t index = 0;
    {
      std::lock_guard g(parts.m);
      if (parts.stop.stop_requested() || parts.next >= parts.what.spans.size()) co_return;
      index = parts.next++;
    }
    bool broke = false;
    Error e = co_await fetch_part(parts, index, broke);
    if (e) {
      std::lock_guard g(parts.m);
      // A part stopped because another failed is not why the fetch failed.
      if (!parts.first_error) {
        parts.first_error = std::move(e);
        parts.first_broke = broke;
      }
      parts.stop.request_stop();
      co_return;
    }
  }
}

}  // namespace

Task<Error> fetch_spans(HttpClient& client, Executor& steps, const std::string& url, const SpansFetch& what,
                        const SpanWriter& write, SpansFetched& fetched, std::stop_token cancel) {
  fetched = {};
  if (what.spans.empty()) co_return Error();
  Parts parts(client, steps, url, what, write);
  if (Error e = http_request_url(url, parts.wire)) co_return e;
  std::stop_callback relay(cancel, [&parts] { parts.stop.request_stop(); });
  Error e = co_await fetch_part(parts, 0, fetched.broke);
  if (!e && what.spans.size() > 1) {
    const int lanes = static_cast<int>(std::min<std::size_t>(spans_at_once, what.spans.size() - 1));
    parts.lanes_left = lanes;
    for (int i = 0; i < lanes; ++i)
      // The signal is copied: the last lane's end may free `parts` as soon as it is set.
      start_on(steps, lane(parts), [&left = parts.lanes_left, ended = parts.all_ended] {
        if (left.fetch_sub(1) == 1) ended.set();
      });
    co_await parts.all_ended.wait();
    e = std::move(parts.first_error);
    fetched.broke = parts.first_broke;
  }
  fetched.bytes = parts.fetched.load();
  if (!e && cancel.stop_requested()) e = Error("cancelled");
  co_return e;
}
