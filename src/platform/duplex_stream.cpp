/*
 * Implements the in-memory byte pipe pair behind DuplexStream. A Shared block guarded by one mutex
 * holds two Pipe buffers, and each DuplexEnd reads one of them and writes the other. A read or
 * write runs under the mutex and finishes at once when data, room, EOF or an error allows;
 * otherwise it parks as the pipe's single Pending read or write. Later actions on either side (a
 * write, a read, shutdown_write or duplex_close) serve parked operations through serve_reader and
 * serve_writer. Every completion is posted to its handler's executor, and a parked operation's id
 * lets a late cancellation see that the operation already finished.
 */
#include "platform/duplex_stream.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::platform {

namespace detail {

namespace {

using boost::system::error_code;

// A parked operation: its buffers, the handler and executor to complete on, and an id that the
// cancellation handler compares, so that it aborts only this operation and not a later one parked
// in the same slot.
template <typename Buffer>
struct Pending {
  std::uint64_t id;
  std::vector<Buffer> buffers;
  IoHandler handler;
  boost::asio::any_io_executor executor;
};

// One direction of the stream.
struct Pipe {
  // Upper bound on data.size(); make_pair sets it to at least 1, so a write can make progress once
  // the reader drains.
  std::size_t capacity = 0;
  std::string data;
  bool writer_done = false;  // no more bytes will come: EOF once drained
  bool reader_gone = false;  // nobody reads: writes fail
  // At most one parked read and one parked write per pipe: a read parks only while data is empty,
  // a write only while data is full.
  std::optional<Pending<boost::asio::mutable_buffer>> read;
  std::optional<Pending<boost::asio::const_buffer>> write;
};

// Kept alive by each DuplexEnd and by each cancellation handler that captured it; m guards both
// pipes and next_id.
struct Shared {
  std::mutex m;
  Pipe pipes[2];
  // Drawn for every parked operation on either pipe, so no two parked operations share an id.
  std::uint64_t next_id = 1;
};

// Completions never run inside the initiating call: they are posted to the handler's
// executor.
void complete(IoHandler h, const boost::asio::any_io_executor& ex, error_code ec, std::size_t n) {
  boost::asio::post(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
}

template <typename P>
void complete(P p, error_code ec, std::size_t n) {
  complete(std::move(p.handler), p.executor, ec, n);
}

// Sum of the buffer sizes; used only to detect an all-empty buffer sequence.
std::size_t total_size(const auto& buffers) {
  std::size_t n = 0;
  for (const auto& b : buffers) n += b.size();
  return n;
}

// Moves buffered bytes into `buffers`; gives the count.
std::size_t drain_into(Pipe& p, const std::vector<boost::asio::mutable_buffer>& buffers) {
  std::size_t copied = 0;
  for (const auto& b : buffers) {
    // Example: data "abcde" with buffers of 2 and 10 bytes copies 2, then min(10, 3) = 3, stops at
    // 5 and erases all five.
    const std::size_t n = std::min(b.size(), p.data.size() - copied);
    std::memcpy(b.data(), p.data.data() + copied, n);
    copied += n;
    if (copied == p.data.size()) break;
  }
  p.data.erase(0, copied);
  return copied;
}

// Appends as much of `buffers` as fits; gives the count.
std::size_t fill_from(Pipe& p, const std::vector<boost::asio::const_buffer>& buffers) {
  std::size_t copied = 0;
  for (const auto& b : buffers) {
    // Example: capacity 4 holding 1 byte, with buffers of 2 and 5 bytes: room 3 takes 2, room 1
    // takes 1 of 5, the short copy stops the loop, and the count is 3.
    const std::size_t room = p.capacity - p.data.size();
    const std::size_t n = std::min(b.size(), room);
    p.data.append(static_cast<const char*>(b.data()), n);
    copied += n;
    if (n < b.size()) break;
  }
  return copied;
}

// After bytes were added (or the writer finished), serves a waiting reader.
void serve_reader(Pipe& p) {
  // A waiting reader gets as much of the buffered bytes as its buffers hold; with nothing buffered
  // it completes only with EOF once writing has ended, and otherwise keeps waiting.
  if (!p.read) return;
  if (!p.data.empty()) {
    auto r = std::move(*p.read);
    p.read.reset();
    const std::size_t n = drain_into(p, r.buffers);
    complete(std::move(r), {}, n);
  } else if (p.writer_done) {
    auto r = std::move(*p.read);
    p.read.reset();
    complete(std::move(r), boost::asio::error::eof, 0);
  }
}

// After room was made (or the reader left), serves a waiting writer.
void serve_writer(Pipe& p) {
  if (!p.write) return;
  // A parked write fails with broken_pipe if the reading end closed or this pipe's writing side
  // was shut down; otherwise it fills whatever room exists, possibly taking only part of its
  // buffers.
  if (p.reader_gone || p.writer_done) {
    auto w = std::move(*p.write);
    p.write.reset();
    complete(std::move(w), boost::asio::error::broken_pipe, 0);
  } else if (p.data.size() < p.capacity) {
    auto w = std::move(*p.write);
    p.write.reset();
    const std::size_t n = fill_from(p, w.buffers);
    complete(std::move(w), {}, n);
  }
}

}  // namespace

// One end's view: which pipe it reads and which it writes, the default executor, and whether close
// ran; closed is read and set only under shared->m.
struct DuplexEnd {
  std::shared_ptr<Shared> shared;
  int in;   // index of the pipe this end reads
  int out;  // index of the pipe this end writes
  boost::asio::any_io_executor executor;
  bool closed = false;
};

// The checks run in order and each early return unlocks before completing: a closed end fails with
// bad_descriptor, an all-empty buffer sequence completes with 0 even at EOF, buffered bytes win
// over EOF, and only an empty, still-open pipe parks the read.
void duplex_start_read(const std::shared_ptr<DuplexEnd>& end, std::vector<boost::asio::mutable_buffer> buffers,
                       IoCompletion completion) {
  const auto& ex = completion.executor;
  auto slot = completion.slot;
  IoHandler handler = std::move(completion.handler);
  auto shared = end->shared;
  std::unique_lock lk(shared->m);
  Pipe& p = shared->pipes[end->in];
  if (end->closed) {
    lk.unlock();
    return complete(std::move(handler), ex, boost::asio::error::bad_descriptor, 0);
  }
  if (total_size(buffers) == 0) {
    lk.unlock();
    return complete(std::move(handler), ex, {}, 0);
  }
  if (!p.data.empty()) {
    const std::size_t n = drain_into(p, buffers);
    // Draining made room, so a write parked by the other end can proceed now.
    serve_writer(p);
    lk.unlock();
    return complete(std::move(handler), ex, {}, n);
  }
  if (p.writer_done) {
    lk.unlock();
    return complete(std::move(handler), ex, boost::asio::error::eof, 0);
  }
  // The slot is set before the operation is published (still under the lock): once
  // published it may complete on another thread and free the slot's owner.
  const std::uint64_t id = shared->next_id++;
  if (slot.is_connected()) {
    // Re-locks and aborts only if the parked read is still this one (same id); if it already
    // completed, the handler does nothing.
    slot.assign([shared, in = end->in, id](boost::asio::cancellation_type) {
      std::unique_lock lk2(shared->m);
      Pipe& pp = shared->pipes[in];
      if (!pp.read || pp.read->id != id) return;
      auto op = std::move(*pp.read);
      pp.read.reset();
      lk2.unlock();
      complete(std::move(op), boost::asio::error::operation_aborted, 0);
    });
  }
  p.read.emplace(Pending<boost::asio::mutable_buffer>{id, std::move(buffers), std::move(handler), ex});
}

// Mirrors duplex_start_read: a closed end gives bad_descriptor, a pipe whose reader left or whose
// writing was shut down gives broken_pipe, empty buffers complete with 0, any free room takes a
// partial write, and only a full pipe parks the write.
void duplex_start_write(const std::shared_ptr<DuplexEnd>& end, std::vector<boost::asio::const_buffer> buffers,
                        IoCompletion completion) {
  const auto& ex = completion.executor;
  auto slot = completion.slot;
  IoHandler handler = std::move(completion.handler);
  auto shared = end->shared;
  std::unique_lock lk(shared->m);
  Pipe& p = shared->pipes[end->out];
  if (end->closed) {
    lk.unlock();
    return complete(std::move(handler), ex, boost::asio::error::bad_descriptor, 0);
  }
  if (p.reader_gone || p.writer_done) {
    lk.unlock();
    return complete(std::move(handler), ex, boost::asio::error::broken_pipe, 0);
  }
  if (total_size(buffers) == 0) {
    lk.unlock();
    return complete(std::move(handler), ex, {}, 0);
  }
  if (p.data.size() < p.capacity) {
    const std::size_t n = fill_from(p, buffers);
    // The new bytes may complete the other end's parked read.
    serve_reader(p);
    lk.unlock();
    return complete(std::move(handler), ex, {}, n);
  }
  // The slot is set before the operation is published (still under the lock): once
  // published it may complete on another thread and free the slot's owner.
  const std::uint64_t id = shared->next_id++;
  if (slot.is_connected()) {
    slot.assign([shared, out = end->out, id](boost::asio::cancellation_type) {
      std::unique_lock lk2(shared->m);
      Pipe& pp = shared->pipes[out];
      if (!pp.write || pp.write->id != id) return;
      auto op = std::move(*pp.write);
      pp.write.reset();
      lk2.unlock();
      complete(std::move(op), boost::asio::error::operation_aborted, 0);
    });
  }
  p.write.emplace(Pending<boost::asio::const_buffer>{id, std::move(buffers), std::move(handler), ex});
}

// Marks this end's outgoing pipe finished: the other end's parked read gets the buffered bytes and
// then EOF, and a write this end had parked fails with broken_pipe.
void duplex_shutdown_write(const std::shared_ptr<DuplexEnd>& end) {
  std::lock_guard lk(end->shared->m);
  Pipe& p = end->shared->pipes[end->out];
  p.writer_done = true;
  serve_reader(p);
  serve_writer(p);
}

// Runs once per end; later calls stop at the closed check. It drops the buffered incoming bytes
// and aborts this end's parked read. Through reader_gone, the other end's parked write fails with
// broken_pipe, and the outgoing pipe is finished as by duplex_shutdown_write.
void duplex_close(const std::shared_ptr<DuplexEnd>& end) {
  std::lock_guard lk(end->shared->m);
  if (end->closed) return;
  end->closed = true;
  Pipe& in = end->shared->pipes[end->in];
  Pipe& out = end->shared->pipes[end->out];
  in.reader_gone = true;
  in.data.clear();
  if (in.read) {
    auto r = std::move(*in.read);
    in.read.reset();
    complete(std::move(r), boost::asio::error::operation_aborted, 0);
  }
  serve_writer(in);
  out.writer_done = true;
  serve_reader(out);
  serve_writer(out);
}

}  // namespace detail

std::pair<DuplexStream, DuplexStream> DuplexStream::make_pair(executor_type ex, std::size_t buffer_size) {
  auto shared = std::make_shared<detail::Shared>();
  // A size of 0 becomes 1; with capacity 0 the room check in duplex_start_write would never pass
  // and every write would park.
  for (auto& p : shared->pipes) p.capacity = buffer_size == 0 ? 1 : buffer_size;
  // End a reads pipe 0 and writes pipe 1, end b the reverse, so each end's writes arrive at the
  // other end's reads.
  auto a = std::make_shared<detail::DuplexEnd>(detail::DuplexEnd{shared, 0, 1, ex});
  auto b = std::make_shared<detail::DuplexEnd>(detail::DuplexEnd{shared, 1, 0, ex});
  return {DuplexStream(ex, a), DuplexStream(ex, b)};
}

DuplexStream& DuplexStream::operator=(DuplexStream&& o) noexcept {
  if (this != &o) {
    // The end held so far is closed first, so its peer sees EOF and broken pipe before this object
    // takes over another end.
    close();
    executor_ = std::move(o.executor_);
    end_ = std::move(o.end_);
  }
  return *this;
}

DuplexStream::~DuplexStream() { close(); }

void DuplexStream::shutdown_write() {
  if (end_) detail::duplex_shutdown_write(end_);
}

// A moved-from stream has a null end_, so only the object that still holds an end closes it.
void DuplexStream::close() {
  if (end_) detail::duplex_close(end_);
}

std::pair<DuplexReadHalf, DuplexWriteHalf> DuplexStream::split(DuplexStream&& stream) {
  auto end = std::move(stream.end_);
  auto ex = stream.executor_;
  // closer owns no object; its deleter runs when the last copy, held by the two halves, is
  // destroyed, and closes the end then. stream.end_ is left null, so destroying the moved-from
  // stream does not close the end.
  std::shared_ptr<void> closer(nullptr, [end](void*) { detail::duplex_close(end); });
  return {DuplexReadHalf(ex, end, closer), DuplexWriteHalf(ex, end, closer)};
}

void DuplexWriteHalf::shutdown_write() {
  if (end_) detail::duplex_shutdown_write(end_);
}

}  // namespace velmora::platform
