// API v3 listeners: one acceptor per machine, one coroutine per connection; every request
// (length + JSON) gets one framed reply, until the peer closes.
#include "minersim/api_v3.hpp"

#include "minersim/current_firmware.hpp"
#include "miners/whatsminer_v3.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <unordered_set>
#include <vector>

namespace korvane::minersim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::uint32_t MAX_REQUEST = 64 * 1024;

std::uint32_t little_endian(const std::array<unsigned char, 4>& bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The bytes answering one request under the machine's behaviour.
std::string answer_bytes(const SimMachine& m, const Json& request) {
  const std::string frame = miners::v3_frame(v3_reply(m, request));
  switch (m.v3_behaviour) {
    case V3Behaviour::heartbeat: return std::string(4, '\0') + frame;
    case V3Behaviour::oversize: return std::string("\xff\xff\xff\x7f", 4) + frame.substr(4);
    case V3Behaviour::short_reply: return frame.substr(0, 4 + (frame.size() - 4) / 2);
    default: return frame;
  }
}

}  // namespace

struct V3Listeners::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& io) : io(io) {}
  asio::io_context& io;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::unordered_set<std::shared_ptr<tcp::socket>> sockets;

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acceptor,
                                           std::shared_ptr<const SimMachine> machine,
                                           std::function<void(std::string)> record) {
    while (acceptor->is_open()) {
      error_code ec;
      tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto conn = std::make_shared<tcp::socket>(std::move(socket));
      self->sockets.insert(conn);
      asio::co_spawn(self->io, session(self, conn, machine, record), asio::detached);
    }
  }

  static asio::awaitable<void> session(std::shared_ptr<Impl> self, std::shared_ptr<tcp::socket> conn,
                                       std::shared_ptr<const SimMachine> shared_machine,
                                       std::function<void(std::string)> record) {
    const SimMachine& machine = *shared_machine;
    for (;;) {
      error_code ec;
      std::array<unsigned char, 4> head{};
      co_await asio::async_read(*conn, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
      const std::uint32_t length = little_endian(head);
      if (ec || length == 0 || length > MAX_REQUEST) break;
      std::string body(length, '\0');
      co_await asio::async_read(*conn, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      const Json request = parse_json(body).value_or(Json(nullptr));
      record(v3_command_key(request));
      if (machine.v3_behaviour == V3Behaviour::hang) continue;  // read on, never answer
      const std::string bytes = answer_bytes(machine, request);
      co_await asio::async_write(*conn, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || machine.v3_behaviour == V3Behaviour::short_reply || machine.v3_behaviour == V3Behaviour::oversize) break;
    }
    error_code ignored;
    conn->shutdown(tcp::socket::shutdown_both, ignored);
    conn->close(ignored);
    self->sockets.erase(conn);
  }
};

V3Listeners::V3Listeners(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}
V3Listeners::~V3Listeners() = default;

void V3Listeners::listen(const SimMachine& machine, std::function<void(std::string)> record) {
  error_code ec;
  const auto address = asio::ip::make_address_v4(machine.ip, ec);
  if (ec || address.to_bytes()[0] != 127) throw ScenarioError("machine " + machine.ip + ": not a loopback address");
  auto acceptor = std::make_shared<tcp::acceptor>(impl_->io);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(machine.v3_port));
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw ScenarioError("cannot listen on " + machine.ip + ":" + std::to_string(machine.v3_port) + ": " + ec.message());
  impl_->acceptors.push_back(acceptor);
  asio::co_spawn(impl_->io,
                 Impl::accept_loop(impl_, acceptor, std::make_shared<const SimMachine>(machine), std::move(record)),
                 asio::detached);
}

void V3Listeners::close_all() {
  error_code ignored;
  for (auto& acceptor : impl_->acceptors) acceptor->close(ignored);
  impl_->acceptors.clear();
  for (const auto& socket : impl_->sockets) socket->close(ignored);
}

}  // namespace korvane::minersim
