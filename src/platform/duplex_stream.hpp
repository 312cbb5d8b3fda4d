// An in-memory, bidirectional byte stream: two connected ends, each direction with its own
// bounded buffer (64 KiB by default). Each end models Asio's AsyncReadStream and
// AsyncWriteStream, so asio::async_read/async_write and Beast work on it. Used by tests and
// wherever two parts of the agent talk through a byte stream without a socket.
//
// - A read completes with whatever is buffered (at least one byte), waiting while the
//   buffer is empty; it gives asio::error::eof once the other end has shut down its writing
//   side or is gone and the buffer is drained.
// - A write copies as much as fits, waiting while the buffer is full; it gives
//   asio::error::broken_pipe when the other end is gone (or this side was shut down).
// - Reading and writing are independent: one coroutine may read while another writes, also
//   through the halves of split(). Two concurrent reads (or two concurrent writes) on the
//   same end are not supported.
// - Pending operations honour per-operation cancellation (operation_aborted).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "platform/channel.hpp"

namespace velmora::platform {

namespace detail {
struct DuplexEnd;
using IoHandler = ErasedHandler<boost::system::error_code, std::size_t>;
// A pending operation's completion: the erased handler, the executor it runs on and the
// cancellation slot it listens to.
struct IoCompletion {
  IoHandler handler;
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_slot slot;
};
template <typename Handler>
IoCompletion make_io_completion(Handler handler, const boost::asio::any_io_executor& fallback) {
  boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, fallback);
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  return IoCompletion{IoHandler(std::move(handler)), std::move(ex), slot};
}
void duplex_start_read(const std::shared_ptr<DuplexEnd>& end, std::vector<boost::asio::mutable_buffer> buffers,
                       IoCompletion completion);
void duplex_start_write(const std::shared_ptr<DuplexEnd>& end, std::vector<boost::asio::const_buffer> buffers,
                        IoCompletion completion);
void duplex_shutdown_write(const std::shared_ptr<DuplexEnd>& end);
void duplex_close(const std::shared_ptr<DuplexEnd>& end);
}  // namespace detail

inline constexpr std::size_t DUPLEX_DEFAULT_BUFFER = 64 * 1024;

// Common implementation of the stream end and its halves.
class DuplexIo {
 public:
  using executor_type = boost::asio::any_io_executor;
  executor_type get_executor() const { return executor_; }

 protected:
  DuplexIo(executor_type ex, std::shared_ptr<detail::DuplexEnd> end) : executor_(std::move(ex)), end_(std::move(end)) {}

  template <typename MutableBufferSequence, typename ReadToken>
  auto read_some_impl(const MutableBufferSequence& buffers, ReadToken&& token) {
    std::vector<boost::asio::mutable_buffer> bufs(boost::asio::buffer_sequence_begin(buffers),
                                                  boost::asio::buffer_sequence_end(buffers));
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<detail::DuplexEnd> end, std::vector<boost::asio::mutable_buffer> b,
           executor_type ex) {
          detail::duplex_start_read(end, std::move(b), detail::make_io_completion(std::move(handler), ex));
        },
        token, end_, std::move(bufs), executor_);
  }

  template <typename ConstBufferSequence, typename WriteToken>
  auto write_some_impl(const ConstBufferSequence& buffers, WriteToken&& token) {
    std::vector<boost::asio::const_buffer> bufs(boost::asio::buffer_sequence_begin(buffers),
                                                boost::asio::buffer_sequence_end(buffers));
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<detail::DuplexEnd> end, std::vector<boost::asio::const_buffer> b,
           executor_type ex) {
          detail::duplex_start_write(end, std::move(b), detail::make_io_completion(std::move(handler), ex));
        },
        token, end_, std::move(bufs), executor_);
  }

  executor_type executor_;
  std::shared_ptr<detail::DuplexEnd> end_;
};

class DuplexReadHalf;
class DuplexWriteHalf;

// One end of the stream. Destroying it (with no half left) or close() is seen by the other
// end as end of stream on reads and broken pipe on writes.
class DuplexStream : public DuplexIo {
 public:
  // Two connected ends running their completions on `ex`.
  static std::pair<DuplexStream, DuplexStream> make_pair(executor_type ex,
                                                         std::size_t buffer_size = DUPLEX_DEFAULT_BUFFER);

  DuplexStream(DuplexStream&&) noexcept = default;
  DuplexStream& operator=(DuplexStream&&) noexcept;
  ~DuplexStream();

  template <typename MutableBufferSequence, typename ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return read_some_impl(buffers, std::forward<ReadToken>(token));
  }
  template <typename ConstBufferSequence, typename WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return write_some_impl(buffers, std::forward<WriteToken>(token));
  }

  // Ends this side's writing: the other end reads the buffered bytes, then EOF.
  void shutdown_write();
  // Closes the end in both directions (as destruction does).
  void close();

  // Splits the end into halves usable from two coroutines at once. The end is closed when
  // both halves are gone.
  static std::pair<DuplexReadHalf, DuplexWriteHalf> split(DuplexStream&& stream);

 private:
  friend class DuplexReadHalf;
  friend class DuplexWriteHalf;
  DuplexStream(executor_type ex, std::shared_ptr<detail::DuplexEnd> end) : DuplexIo(std::move(ex), std::move(end)) {}
};

// Closes its end when it and its sibling half are both gone (they share a closer).
class DuplexReadHalf : public DuplexIo {
 public:
  template <typename MutableBufferSequence, typename ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return read_some_impl(buffers, std::forward<ReadToken>(token));
  }

 private:
  friend class DuplexStream;
  DuplexReadHalf(executor_type ex, std::shared_ptr<detail::DuplexEnd> end, std::shared_ptr<void> closer)
      : DuplexIo(std::move(ex), std::move(end)), closer_(std::move(closer)) {}
  std::shared_ptr<void> closer_;
};

class DuplexWriteHalf : public DuplexIo {
 public:
  template <typename ConstBufferSequence, typename WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return write_some_impl(buffers, std::forward<WriteToken>(token));
  }
  // Ends the writing direction: the other end reads the buffered bytes, then EOF.
  void shutdown_write();

 private:
  friend class DuplexStream;
  DuplexWriteHalf(executor_type ex, std::shared_ptr<detail::DuplexEnd> end, std::shared_ptr<void> closer)
      : DuplexIo(std::move(ex), std::move(end)), closer_(std::move(closer)) {}
  std::shared_ptr<void> closer_;
};

}  // namespace velmora::platform
