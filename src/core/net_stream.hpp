// The connect step shared by the socket-API and HTTP clients: a connection, within a time
// limit, to an IP literal or a resolved host name; the expiry of each operation of an
// exchange with a whole-exchange deadline. Included only by the .cpp files that
// run socket exchanges, to keep Beast out of widely included headers.
#pragma once

#include "core/net.hpp"

#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <string>

namespace korvane {

// seconds as a stream deadline; zero for a non-positive or invalid value, at most one day.
std::chrono::steady_clock::duration socket_wait(double seconds);

// When the next operation must end: `wait` from now, and never after the exchange's deadline.
inline Deadline operation_expiry(SteadyClock::duration wait, Deadline deadline) {
  const Deadline now = SteadyClock::now();
  return deadline - now < wait ? deadline : now + wait;
}

// The expiry of the operation under way on a socket. Each operation only moves the expiry
// later; one timer, armed once, closes the socket when it fires after the expiry (the
// operation then fails), or waits again until that expiry. The owner is held by shared
// pointer and keeps this as its member `expiry`, beside its `socket`: the timer's handler may
// run after the owner is gone, and then finds nothing to do.
class OperationExpiry {
 public:
  explicit OperationExpiry(const asio::any_io_executor& executor) : timer_(executor) {}

  // The operation under way, and those after it, must end by `when`.
  template <class Owner>
  void move_to(Deadline when, Owner& owner) {
    when_ = when;
    if (!armed_) arm(owner);
  }

  // Whether the expiry has closed the socket.
  bool passed() const { return passed_; }

  void cancel() { timer_.cancel(); }

 private:
  template <class Owner>
  void arm(Owner& owner) {
    armed_ = true;
    timer_.expires_at(when_);
    timer_.async_wait([owner = owner.weak_from_this()](const boost::system::error_code& ec) {
      if (auto alive = owner.lock()) alive->expiry.fired(ec, *alive);
    });
  }

  template <class Owner>
  void fired(const boost::system::error_code& ec, Owner& owner) {
    armed_ = false;
    if (ec == asio::error::operation_aborted || !owner.socket.is_open()) return;
    if (SteadyClock::now() < when_) {
      arm(owner);
      return;
    }
    passed_ = true;
    boost::system::error_code ignored;
    owner.socket.close(ignored);
  }

  asio::steady_timer timer_;
  Deadline when_{};
  bool armed_ = false;
  bool passed_ = false;
};

// The address an IP literal names; ec is set when host is none, such as a host name.
boost::asio::ip::address ip_literal(const std::string& host, boost::system::error_code& ec);

// Connects the socket to peer, or fails by expiry (with beast::error::timeout). Made for the
// farm's many short exchanges: it spares the extra poll() of Asio's connect, and leaves no
// stream deadline behind.
awaitable<boost::system::error_code> connect_before(boost::asio::ip::tcp::socket& socket,
                                                    const boost::asio::ip::tcp::endpoint& peer, Deadline expiry);

// Connects within wait (and by deadline); a host name is resolved first (without a time-out
// of its own). An empty host or a failed resolution is a failed connection.
awaitable<bool> connect_within(boost::beast::tcp_stream& stream, std::string host, int port,
                               std::chrono::steady_clock::duration wait, Deadline deadline = NO_DEADLINE);

}  // namespace korvane
