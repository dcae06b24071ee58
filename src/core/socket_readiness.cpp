// The exchanges' epoll set (see socket_readiness.hpp).
#include "core/socket_readiness.hpp"

#if !defined(BOOST_ASIO_WINDOWS)

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <array>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane {

using boost::system::error_code;

namespace {

error_code last_error() { return error_code(errno, boost::system::system_category()); }

}  // namespace

ReadinessSet::ReadinessSet(asio::execution_context& context)
    : asio::execution_context::service(context), set_(::epoll_create1(EPOLL_CLOEXEC)) {}

ReadinessSet::~ReadinessSet() {
  if (set_ >= 0) ::close(set_);
}

ReadinessSet& ReadinessSet::of(const asio::any_io_executor& executor) {
  auto& set = asio::use_service<ReadinessSet>(asio::query(executor, asio::execution::context));
  // asio watches a duplicate of the set: the set itself stays ours to close.
  if (!set.watcher_ && set.set_ >= 0) set.watcher_.emplace(executor, ::dup(set.set_));
  return set;
}

void ReadinessSet::shutdown() {
  // Each frame destroyed may destroy sockets of its own, so the list is read afresh each time.
  while (PolledSocket* socket = first_waiting_) {
    remove_waiting(*socket);
    std::optional<PolledSocket::ReadyHandler> abandoned = std::move(socket->waiting_);
    socket->waiting_.reset();
  }
  // The watcher goes now, while the services it relies on are still there (they may have
  // been made after this one, and are then destroyed before it).
  watcher_.reset();
}

void ReadinessSet::add_waiting(PolledSocket& socket) {
  socket.previous_waiting_ = nullptr;
  socket.next_waiting_ = first_waiting_;
  if (first_waiting_ != nullptr) first_waiting_->previous_waiting_ = &socket;
  first_waiting_ = &socket;
  watch();
}

void ReadinessSet::remove_waiting(PolledSocket& socket) {
  if (socket.previous_waiting_ != nullptr) socket.previous_waiting_->next_waiting_ = socket.next_waiting_;
  else first_waiting_ = socket.next_waiting_;
  if (socket.next_waiting_ != nullptr) socket.next_waiting_->previous_waiting_ = socket.previous_waiting_;
  socket.previous_waiting_ = socket.next_waiting_ = nullptr;
  // A watch left waiting with nothing to wait for would keep the loop running.
  if (first_waiting_ == nullptr && watching_) watcher_->cancel();
}

// asio's loop wakes once the set holds an event, while some wait is under way.
void ReadinessSet::watch() {
  if (watching_ || !watcher_ || !watcher_->is_open()) return;
  watching_ = true;
  watcher_->async_wait(asio::posix::descriptor_base::wait_read, [this](const error_code& ec) {
    watching_ = false;
    if (ec) {
      if (first_waiting_ != nullptr && ec == asio::error::operation_aborted) watch();
      return;
    }
    take_ready();
    if (first_waiting_ != nullptr) watch();
  });
}

void ReadinessSet::take_ready() {
  std::array<epoll_event, 256> events;
  int taken = 0;
  do {
    taken = ::epoll_wait(set_, events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < taken; ++i) static_cast<PolledSocket*>(events[i].data.ptr)->end_wait(events[i].events);
  } while (taken == static_cast<int>(events.size()));
}

PolledSocket::~PolledSocket() { close(); }

error_code PolledSocket::open(int family) {
  close();
  handle_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return handle_ < 0 ? last_error() : error_code();
}

awaitable<std::uint32_t> PolledSocket::wait(std::uint32_t events) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::uint32_t)>(
      [this, events](ReadyHandler handler) { start_wait(std::move(handler), events); }, asio::use_awaitable);
}

void PolledSocket::start_wait(ReadyHandler handler, std::uint32_t events) {
  waiting_.emplace(std::move(handler));
  set_.add_waiting(*this);
  epoll_event interest{};
  interest.events = events | EPOLLONESHOT;
  interest.data.ptr = this;
  if (handle_ >= 0 && ::epoll_ctl(set_.set_, in_set_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, handle_, &interest) == 0) {
    in_set_ = true;
    return;
  }
  // A socket the set refuses ends its wait with no events, from the loop rather than from
  // within the wait's start; by then the expiry may have ended the exchange, and the socket.
  refused_ = std::make_shared<PolledSocket*>(this);
  asio::post(asio::get_associated_executor(*waiting_), [refused = std::weak_ptr(refused_)] {
    if (const auto socket = refused.lock()) (*socket)->end_wait(0);
  });
}

// The handler may end the exchange, and with it this socket: nothing is touched after it.
void PolledSocket::end_wait(std::uint32_t events) {
  if (!waiting_) return;
  set_.remove_waiting(*this);
  ReadyHandler handler = std::move(*waiting_);
  waiting_.reset();
  handler(events);
}

void PolledSocket::close() {
  if (handle_ < 0) return;
  // Closing the socket takes it out of the set (no other descriptor refers to it).
  ::close(handle_);
  handle_ = -1;
  in_set_ = false;
  end_wait(0);
}

}  // namespace korvane

#endif
