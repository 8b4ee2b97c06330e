#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "core/compress/gzip.h"
#include "core/http/client.h"
#include "scrape/parse_fiber.h"
#include "scrape/textparse/body_reader.h"

// The road of a scrape body from the HTTP client to the parser: the read-ahead reader takes the bytes on the client's
// thread into two buffers, the parser reads them on the loop's executor, and a full pair pauses the transfer until
// the parser has emptied one. The body is never held whole.
namespace quorv::scrape {

class ReadAhead final : public http::BodyConsumer {
 public:
  static constexpr size_t kBufferSize = 32768;

  ReadAhead();

  // Ready for the next exchange of t on client (each redirect hop is one).
  void Begin(http::Client* client, http::Transfer* t);

  // The client's side.
  bool OnHead(const http::Transfer& t) override;
  size_t OnData(std::string_view data) override;
  void OnRoundEnd() override;
  // The transfer has ended: nothing more comes.
  void OnEnd();

  // The reader's side. The next piece of the body, in order, valid until the next Take; empty when none is there now,
  // and then *ended tells whether more may come.
  std::string_view Take(bool* ended);
  // Whether the head of a 200 answer has arrived, whose body comes here.
  bool head() const;
  bool ended() const;
  // Counts what happened (data, end), so that a waiter misses nothing between looking and waiting. A waiting reader
  // is woken at once for a full buffer or the end, and for a part-filled buffer once the client's round is over;
  // never for the head alone, which is there to look at.
  uint64_t events() const;
  // Completes on the caller's executor once events() has passed seen.
  boost::asio::awaitable<void> Changed(uint64_t seen);

  // What the scrape client keeps for the exchange while the body streams.
  std::string url;
  uint64_t cancel_registration = 0;

 private:
  // The reader's coroutine, suspended in Changed until the next event.
  using Waiter = boost::asio::async_result<boost::asio::use_awaitable_t<>, void()>::handler_type;

  void Notify(std::unique_lock<std::mutex>& lock);
  void SetWaiter(uint64_t seen, Waiter wake);
  // Resumes the reader on its own executor.
  static void Wake(Waiter w);

  struct Buffer {
    std::string bytes;
  };
  static constexpr int kNone = -1;

  mutable std::mutex mu_;
  Buffer bufs_[2];
  int filling_ = kNone;  // the buffer the client fills
  int reading_ = kNone;  // the buffer the reader holds
  int ready_[2] = {kNone, kNone};
  int ready_count_ = 0;
  int free_[2] = {0, 1};
  int free_count_ = 2;
  bool paused_ = false;
  bool head_ = false;
  bool ended_ = false;
  uint64_t events_ = 0;
  // Held as it is: a wait costs no allocation of its own, and waking it costs the one post.
  std::optional<Waiter> waiter_;
  http::Client* client_ = nullptr;
  http::Transfer* transfer_ = nullptr;
  uint64_t generation_ = 0;
};

// The body as the parsers read it: from the read-ahead reader, inflated on the way when it is gzip. When no byte is
// there yet, the read suspends the parse fiber it runs on, and the pass resumes it once more bytes (or the end) came.
// Counts the bytes it returns and keeps the first of them.
class BodyStream final : public textparse::BodyReader {
 public:
  static constexpr size_t kSampleSize = 1024;
  // How long a parse on a fiber runs before it lets the other tasks of its worker go first: it looks each time it
  // has used up a buffer, so a body that arrives faster than it is parsed does not hold the worker to its end.
  static constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(2);

  // end_error gives the failure of a transfer that ended early; gzip may be nullptr, and so may fiber when the body
  // has ended before the first read. The sample is kept in sample_storage's storage, emptied first.
  BodyStream(ReadAhead& ra, compress::GzipInflater* gzip, ParseFiber* fiber, std::function<Error()> end_error,
             std::string sample_storage = {})
      : ra_(ra), gzip_(gzip), fiber_(fiber), end_error_(std::move(end_error)), sample_(std::move(sample_storage)) {
    sample_.clear();
  }
  void set_fiber(ParseFiber* fiber) { fiber_ = fiber; }
  // The longest a parse runs before it gives the worker up (tests make it 0: at every buffer).
  void set_slice(std::chrono::nanoseconds slice) { slice_ = slice; }

  // Whether the fiber suspended to let other work run, with more of the body there already; then it is to be resumed
  // once the tasks that waited have run, not when more arrives. Asking clears it.
  bool TakeYield() { return std::exchange(yielded_, false); }

  Result<size_t> Read(std::span<char> dst) override;

  int64_t bytes_read() const { return bytes_read_; }
  // The first bytes read, given up by the stream.
  std::string TakeSample() { return std::move(sample_); }

 private:
  size_t Count(const char* p, size_t n);
  // Gives the worker up when the parse has run for the slice since it last started or resumed.
  void MaybeYield();

  ReadAhead& ra_;
  compress::GzipInflater* gzip_;
  ParseFiber* fiber_;
  std::function<Error()> end_error_;
  std::string_view cur_;
  bool ended_ = false;
  bool yielded_ = false;
  std::chrono::nanoseconds slice_ = kSlice;
  std::chrono::steady_clock::time_point running_since_{};
  int64_t bytes_read_ = 0;
  std::string sample_;
};

}  // namespace quorv::scrape
