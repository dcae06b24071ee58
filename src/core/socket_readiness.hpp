// Readiness of the socket exchanges' connections, on POSIX systems: one epoll set per event
// loop holds the sockets of the exchanges under way, and asio's loop wakes for the set as a
// whole. A wait registers its socket for one event (EPOLLONESHOT), and the exchange's
// coroutine is resumed when that event comes. This spares each wait asio's own machinery
// for a socket (its registration, the operation it allocates, the executor it dispatches
// through) and the event that re-registering a writable socket would report at once.
//
// A `PolledSocket` is one exchange's non-blocking socket. Everything happens on the thread
// that runs the event loop. Windows waits through its completion port instead (asio's sockets).
#pragma once

#include "core/net.hpp"

#if !defined(BOOST_ASIO_WINDOWS)

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace korvane {

class PolledSocket;

// The epoll set of one event loop, as a service of its execution context. Closing the loop
// ends the coroutines still waiting: their frames are destroyed without being resumed, as
// asio does with the operations it holds.
class ReadinessSet : public asio::execution_context::service {
 public:
  using key_type = ReadinessSet;

  explicit ReadinessSet(asio::execution_context& context);
  ~ReadinessSet() override;
  ReadinessSet(const ReadinessSet&) = delete;
  ReadinessSet& operator=(const ReadinessSet&) = delete;

  // The set of the executor's event loop.
  static ReadinessSet& of(const asio::any_io_executor& executor);

 private:
  friend class PolledSocket;

  void shutdown() override;
  void add_waiting(PolledSocket& socket);
  void remove_waiting(PolledSocket& socket);
  void watch();
  void take_ready();

  int set_ = -1;
  std::optional<asio::posix::stream_descriptor> watcher_;  // made with the loop's first executor
  bool watching_ = false;
  PolledSocket* first_waiting_ = nullptr;  // the sockets with a wait under way
};

class PolledSocket {
 public:
  using ReadyHandler = asio::async_result<asio::use_awaitable_t<>, void(std::uint32_t)>::handler_type;

  explicit PolledSocket(ReadinessSet& set) : set_(set) {}
  ~PolledSocket();
  PolledSocket(const PolledSocket&) = delete;
  PolledSocket& operator=(const PolledSocket&) = delete;

  // A new non-blocking socket of the family (AF_INET or AF_INET6), closed in any program
  // the process starts.
  boost::system::error_code open(int family);
  int handle() const { return handle_; }
  bool is_open() const { return handle_ >= 0; }

  // The events (EPOLLIN, EPOLLOUT...) that ended the wait; an error or a hang-up ends it
  // too. None when the socket was closed during the wait.
  awaitable<std::uint32_t> wait(std::uint32_t events);

  // Closes the socket; a wait under way ends at once, with no events.
  void close();
  void close(boost::system::error_code&) { close(); }  // as asio's sockets close

 private:
  friend class ReadinessSet;

  void start_wait(ReadyHandler handler, std::uint32_t events);
  void end_wait(std::uint32_t events);

  ReadinessSet& set_;
  int handle_ = -1;
  bool in_set_ = false;
  std::optional<ReadyHandler> waiting_;
  std::shared_ptr<PolledSocket*> refused_;  // made when the set refused a wait, whose end is posted
  PolledSocket* previous_waiting_ = nullptr;
  PolledSocket* next_waiting_ = nullptr;
};

}  // namespace korvane

#endif
