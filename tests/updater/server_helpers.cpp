#include "server_helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <thread>

namespace korvane::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ScriptedServer::Impl {
  Handler handler;
  std::string host;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  int connections = 0;
  std::vector<std::string> requests;
  std::vector<std::shared_ptr<tcp::socket>> held;

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    boost::system::error_code ec;
    asio::streambuf buffer(64 * 1024);
    const std::size_t n = co_await asio::async_read_until(*socket, buffer, "\r\n\r\n",
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    {
      std::lock_guard lock(mutex);
      requests.push_back(head);
    }
    const RawReply reply = handler(head);
    co_await asio::async_write(*socket, asio::buffer(reply.bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (reply.hold) {
      held.push_back(socket);
      co_return;
    }
    socket->shutdown(tcp::socket::shutdown_both, ec);
    socket->close(ec);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = std::make_shared<tcp::socket>(io);
      co_await acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      asio::co_spawn(io, serve(socket), asio::detached);
    }
  }
};

ScriptedServer::ScriptedServer(Handler handler, std::string host) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->host = host;
  const tcp::endpoint endpoint(asio::ip::make_address(host), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ScriptedServer::~ScriptedServer() {
  impl_->io.stop();
  impl_->thread.join();
}

unsigned short ScriptedServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ScriptedServer::url(const std::string& path) const {
  return "http://" + impl_->host + ":" + std::to_string(port()) + path;
}

int ScriptedServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::string http_reply(int status, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

}  // namespace korvane::testing
