#include "floor_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

namespace korvane::bench {
namespace {

enum class Step { connecting, handshaking, sending, reading };

struct Progress {
  const FloorMachine* exchanges = nullptr;
  std::size_t next = 0;  // the exchange under way
  int fd = -1;
  SSL* tls = nullptr;
  SSL_SESSION* tls_session = nullptr;  // resumed by the machine's next TLS exchange, as the agent does
  Step step = Step::connecting;
  bool got_bytes = false;
};

class Floor {
 public:
  explicit Floor(const std::vector<FloorMachine>& machines)
      : epoll_(epoll_create1(0)), tls_context_(SSL_CTX_new(TLS_client_method())), machines_(machines.size()) {
    SSL_CTX_set_verify(tls_context_, SSL_VERIFY_NONE, nullptr);
    for (std::size_t i = 0; i < machines.size(); ++i) machines_[i].exchanges = &machines[i];
  }
  ~Floor() {
    for (std::size_t i = 0; i < machines_.size(); ++i) {
      release(machines_[i]);
      SSL_SESSION_free(machines_[i].tls_session);
    }
    SSL_CTX_free(tls_context_);
    close(epoll_);
  }

  FloorFigures run(double deadline_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadline_s);
    for (std::size_t i = 0; i < machines_.size(); ++i) start_next(i);
    epoll_event events[256];
    while (open_ > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        figures_.timed_out = true;
        break;
      }
      const int n = epoll_wait(epoll_, events, 256, static_cast<int>(left.count()));
      for (int e = 0; e < n; ++e) on_event(events[e].data.u32, events[e].events);
    }
    return figures_;
  }

 private:
  const FloorExchange& current(const Progress& m) const { return (*m.exchanges)[m.next]; }

  void watch(std::size_t i, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(epoll_, op, machines_[i].fd, &ev);
  }

  static void release(Progress& m) {
    if (m.tls) SSL_free(m.tls);
    if (m.fd >= 0) close(m.fd);  // also leaves the epoll set
    m.tls = nullptr;
    m.fd = -1;
  }

  // Opens the machine's next exchange; a connection refused at once moves on to the next one.
  void start_next(std::size_t i) {
    Progress& m = machines_[i];
    while (m.next < m.exchanges->size()) {
      const FloorExchange& x = current(m);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(x.port));
      inet_pton(AF_INET, x.ip.c_str(), &to.sin_addr);
      m.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      m.step = Step::connecting;
      m.got_bytes = false;
      if (connect(m.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS) {
        watch(i, EPOLLOUT, EPOLL_CTL_ADD);
        ++open_;
        return;
      }
      ++figures_.refused;
      release(m);
      ++m.next;
    }
  }

  void finish(std::size_t i) {
    Progress& m = machines_[i];
    if (m.tls && m.got_bytes) keep_session(m);
    release(m);
    --open_;
    if (m.got_bytes) ++figures_.replies;
    ++m.next;
    start_next(i);
  }

  static void keep_session(Progress& m) {
    SSL_set_shutdown(m.tls, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_SESSION_free(m.tls_session);
    m.tls_session = SSL_get1_session(m.tls);
  }

  // What a TLS call that did not complete waits for; false when it failed.
  bool wait_for_tls(std::size_t i, int result) {
    const int error = SSL_get_error(machines_[i].tls, result);
    if (error == SSL_ERROR_WANT_READ) watch(i, EPOLLIN, EPOLL_CTL_MOD);
    else if (error == SSL_ERROR_WANT_WRITE) watch(i, EPOLLOUT, EPOLL_CTL_MOD);
    else return false;
    return true;
  }

  void on_event(std::size_t i, std::uint32_t events) {
    Progress& m = machines_[i];
    if (m.step == Step::connecting) {
      int error = 0;
      socklen_t len = sizeof error;
      getsockopt(m.fd, SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0 || (events & EPOLLERR)) {
        ++figures_.refused;
        finish(i);
        return;
      }
      ++figures_.connected;
      m.step = Step::sending;
      if (current(m).tls) {
        m.tls = SSL_new(tls_context_);
        if (m.tls_session) SSL_set_session(m.tls, m.tls_session);
        SSL_set_fd(m.tls, m.fd);
        SSL_set_connect_state(m.tls);
        m.step = Step::handshaking;
      }
    }
    if (m.step == Step::handshaking) {
      const int result = SSL_do_handshake(m.tls);
      if (result != 1) {
        if (!wait_for_tls(i, result)) finish(i);
        return;
      }
      m.step = Step::sending;
    }
    if (m.step == Step::sending) {
      const std::string& request = current(m).request;
      const int size = static_cast<int>(request.size());
      const int sent = m.tls ? SSL_write(m.tls, request.data(), size) : static_cast<int>(write(m.fd, request.data(), request.size()));
      if (sent != size) {
        if (!m.tls || !wait_for_tls(i, sent)) finish(i);
        return;
      }
      m.step = Step::reading;
      watch(i, EPOLLIN, EPOLL_CTL_MOD);
      return;
    }
    read_reply(i);
  }

  // Reads what arrived; the peer's close (or a reset) ends the exchange.
  void read_reply(std::size_t i) {
    Progress& m = machines_[i];
    for (;;) {
      const int got = m.tls ? SSL_read(m.tls, buffer_, sizeof buffer_) : static_cast<int>(read(m.fd, buffer_, sizeof buffer_));
      if (got > 0) {
        m.got_bytes = true;
        figures_.bytes += static_cast<std::uint64_t>(got);
        continue;
      }
      if (m.tls ? SSL_get_error(m.tls, got) == SSL_ERROR_WANT_READ : (got < 0 && errno == EAGAIN)) return;
      finish(i);
      return;
    }
  }

  int epoll_;
  SSL_CTX* tls_context_;
  std::vector<Progress> machines_;
  std::size_t open_ = 0;
  FloorFigures figures_;
  char buffer_[65536];
};

}  // namespace

FloorFigures run_floor(const std::vector<FloorMachine>& machines, double deadline_s) {
  auto floor = std::make_unique<Floor>(machines);
  return floor->run(deadline_s);
}

}  // namespace korvane::bench
