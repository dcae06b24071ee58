// The listening side of the simulated fleet: one acceptor per machine, one coroutine per
// connection, all on the caller's io_context.
#include "minersim/fleet.hpp"

#include "minersim/http_panel.hpp"
#include "minersim/replies.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace korvane::minersim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t MAX_REQUEST = 64 * 1024;

struct MachineRt {
  SimMachine machine;  // resolved
  MachineReplies replies;
  std::atomic<Behaviour> behaviour{Behaviour::answer};
  std::shared_ptr<tcp::acceptor> acceptor;  // io thread only
  std::deque<ReceivedCommand> log;          // under Fleet::Impl::mutex
};

struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
};

std::string bytes_for(Behaviour b, const MachineReplies& replies, const std::string& command, Stamp stamp) {
  switch (b) {
    case Behaviour::garbage: return std::string(garbage_bytes());
    case Behaviour::nul: return std::string(32, '\0');
    case Behaviour::trailing_comma: return with_trailing_commas(reply_for(replies, command, stamp));
    case Behaviour::deep: return deeply_nested_reply(600'000);
    case Behaviour::many_keys: return many_keys_reply(100'000);
    default: return reply_for(replies, command, stamp);
  }
}

std::string_view padding_block() {
  static const std::string block(64 * 1024, 'x');
  return block;
}

}  // namespace

struct Fleet::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& io) : io(io), web(io) {}

  asio::io_context& io;
  WebListeners web;
  std::unordered_map<std::string, std::shared_ptr<MachineWeb>> webs;  // by ip
  std::vector<SimMachine> input;
  std::vector<SimMachine> resolved_machines;
  std::vector<std::shared_ptr<MachineRt>> machines;
  std::unordered_map<std::string, std::vector<MachineRt*>> by_ip;
  std::chrono::steady_clock::time_point started_at;
  bool started = false;

  mutable std::mutex mutex;  // guards every MachineRt::log
  std::atomic<std::uint64_t> requests{0};

  // io thread only
  std::unordered_set<std::shared_ptr<Conn>> conns;
  bool stopped = false;

  Stamp stamp_for(const MachineRt& rt) const {
    const auto now = std::chrono::system_clock::now();
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at);
    return {std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(),
            rt.machine.elapsed_s + up.count()};
  }

  void record(MachineRt& rt, std::string command) {
    requests.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex);
    rt.log.push_back({std::chrono::system_clock::now(), std::move(command)});
    if (rt.log.size() > MAX_RECORDED) rt.log.pop_front();
  }

  void listen(MachineRt& rt) {
    const SimMachine& m = rt.machine;
    error_code ec;
    const auto address = asio::ip::make_address_v4(m.ip, ec);
    if (ec || address.to_bytes()[0] != 127) throw ScenarioError("machine " + m.ip + ": not a loopback address");
    auto acceptor = std::make_shared<tcp::acceptor>(io);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(m.port));
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      throw ScenarioError("cannot listen on " + m.ip + ":" + std::to_string(m.port) + ": " + ec.message());
    rt.acceptor = acceptor;
    asio::co_spawn(io, accept_loop(shared_from_this(), rt, acceptor), asio::detached);
  }

  void close_listener(MachineRt& rt) {
    if (rt.acceptor) {
      error_code ignored;
      rt.acceptor->close(ignored);
      rt.acceptor.reset();
    }
  }

  void close_all() {
    stopped = true;
    web.close_all();
    for (auto& rt : machines) close_listener(*rt);
    for (const auto& c : conns) {
      error_code ignored;
      c->timer.cancel();
      c->socket.close(ignored);
    }
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self, MachineRt& rt,
                                           std::shared_ptr<tcp::acceptor> acceptor) {
    asio::steady_timer pause(self->io);
    while (acceptor->is_open()) {
      error_code ec;
      tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) {  // out of descriptors and the like: try again shortly instead of spinning
        pause.expires_after(std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      asio::co_spawn(self->io, session(self, rt, std::move(socket)), asio::detached);
    }
  }

  // Reads one request: until it is a whole JSON value, the peer closes or 64 KiB.
  static asio::awaitable<std::string> read_request(Conn& conn) {
    std::string request;
    RequestFramer framer;
    std::array<char, 4096> buf;
    while (!framer.complete() && request.size() < MAX_REQUEST) {
      error_code ec;
      const std::size_t n =
          co_await conn.socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      request.append(buf.data(), n);
      framer.feed(std::string_view(buf.data(), n));
      if (ec) break;
    }
    co_return request;
  }

  // Waits until the peer closes (or the fleet stops), discarding what it sends.
  static asio::awaitable<void> drain_until_closed(Conn& conn) {
    std::array<char, 1024> buf;
    for (;;) {
      error_code ec;
      co_await conn.socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  // false when the fleet stopped meanwhile
  static asio::awaitable<bool> pause(Impl& self, Conn& conn, int ms) {
    if (ms <= 0) co_return !self.stopped;
    conn.timer.expires_after(std::chrono::milliseconds(ms));
    error_code ec;
    co_await conn.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !self.stopped;
  }

  static asio::awaitable<bool> send(Conn& conn, std::string_view bytes) {
    error_code ec;
    co_await asio::async_write(conn.socket, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  static asio::awaitable<void> send_trickle(Impl& self, Conn& conn, std::string_view bytes, std::size_t chunk,
                                            int delay_ms) {
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      if (at > 0 && !co_await pause(self, conn, delay_ms)) co_return;
      if (!co_await send(conn, bytes.substr(at, chunk))) co_return;
    }
  }

  // The reply grown to about `size` bytes by a padding member, streamed without building it.
  static asio::awaitable<void> send_huge(Conn& conn, std::string_view reply, std::size_t size) {
    while (!reply.empty() && reply.back() == '\0') reply.remove_suffix(1);
    std::string head(reply), tail;
    if (!head.empty() && head.back() == '}') {
      head.pop_back();
      head += head.size() > 1 ? ",\"Padding\":\"" : "\"Padding\":\"";
      tail = "\"}";
    }
    if (!co_await send(conn, head)) co_return;
    std::size_t left = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
    const std::string_view block = padding_block();
    const char fill = tail.empty() ? ' ' : 'x';
    const std::string spaces(fill == ' ' ? block.size() : 0, ' ');
    while (left > 0) {
      const std::size_t n = std::min(left, block.size());
      if (!co_await send(conn, (fill == ' ' ? std::string_view(spaces) : block).substr(0, n))) co_return;
      left -= n;
    }
    co_await send(conn, tail);
  }

  // Sends FIN, discards anything already received (a close with unread bytes would reset
  // the connection and could destroy the reply in flight), then closes.
  static void finish(Conn& conn) {
    error_code ec;
    conn.socket.shutdown(tcp::socket::shutdown_send, ec);
    conn.socket.non_blocking(true, ec);
    std::array<char, 1024> buf;
    for (int i = 0; i < 64 && !ec; ++i) conn.socket.read_some(asio::buffer(buf), ec);
    conn.socket.close(ec);
  }

  static asio::awaitable<void> session(std::shared_ptr<Impl> self, MachineRt& rt, tcp::socket socket) {
    auto conn = std::make_shared<Conn>(std::move(socket));
    if (self->stopped) co_return;
    self->conns.insert(conn);
    struct Untrack {
      Impl& self;
      std::shared_ptr<Conn> conn;
      ~Untrack() { self.conns.erase(conn); }
    } untrack{*self, conn};

    if (rt.machine.type == "port_only") {  // an open port and nothing behind it
      error_code ignored;
      conn->socket.close(ignored);
      co_return;
    }
    const Behaviour behaviour = rt.behaviour.load();
    const std::string request = co_await read_request(*conn);
    if (self->stopped) co_return;
    const std::string command = request_command(request);
    if (!command.empty() || request.find_first_not_of(std::string_view(" \t\r\n\0", 5)) != std::string::npos)
      self->record(rt, command);
    else {  // the peer sent nothing: nothing to answer
      finish(*conn);
      co_return;
    }

    const SimMachine& m = rt.machine;
    const bool hangs = behaviour == Behaviour::hang || (behaviour == Behaviour::hang_after_summary && command != "summary");
    if (hangs) {
      co_await drain_until_closed(*conn);
    } else if (behaviour != Behaviour::close && behaviour != Behaviour::refuse) {
      // refuse: the listener was closed after this connection arrived; treated as close
      if (behaviour == Behaviour::slow && !co_await pause(*self, *conn, m.delay_ms)) co_return;
      const std::string bytes = bytes_for(behaviour, rt.replies, command, self->stamp_for(rt));
      if (behaviour == Behaviour::trickle)
        co_await send_trickle(*self, *conn, bytes, static_cast<std::size_t>(m.chunk_bytes), m.delay_ms);
      else if (behaviour == Behaviour::huge)
        co_await send_huge(*conn, bytes, m.huge_bytes);
      else
        co_await send(*conn, bytes);
    }
    if (!self->stopped) finish(*conn);
  }
};

Fleet::Fleet(asio::io_context& io, std::vector<SimMachine> machines) : impl_(std::make_shared<Impl>(io)) {
  impl_->input = std::move(machines);
}

Fleet::~Fleet() {
  if (impl_->started) stop();
}

void Fleet::start() {
  Impl& impl = *impl_;
  if (impl.started) return;
  raise_open_file_limit();
  impl.started_at = std::chrono::steady_clock::now();
  for (const SimMachine& in : impl.input) {
    auto rt = std::make_shared<MachineRt>();
    rt->machine = resolved(in);
    rt->replies = build_replies(rt->machine);
    rt->behaviour = rt->machine.behaviour;
    if (rt->machine.serves_web() && !impl.webs.contains(rt->machine.ip)) {
      auto web = std::make_shared<MachineWeb>(rt->machine);
      // A pool written over the web shows in the socket "pools" reply too (io thread).
      web->on_pools_changed = [rt = rt.get()](const std::vector<SimPool>& pools) {
        rt->machine.pools = pools;
        rt->replies = build_replies(rt->machine);
      };
      impl.webs[rt->machine.ip] = std::move(web);
    }
    impl.resolved_machines.push_back(rt->machine);
    impl.by_ip[rt->machine.ip].push_back(rt.get());
    impl.machines.push_back(std::move(rt));
  }
  impl.started = true;
  try {
    for (auto& rt : impl.machines)
      if (rt->machine.behaviour != Behaviour::refuse && rt->machine.serves_socket()) impl.listen(*rt);
    for (auto& [ip, web] : impl.webs) impl.web.listen(web);
  } catch (...) {
    impl.close_all();
    throw;
  }
}

void Fleet::stop() {
  asio::dispatch(impl_->io, [impl = impl_] { impl->close_all(); });
}

const std::vector<SimMachine>& Fleet::machines() const { return impl_->resolved_machines; }

std::vector<ReceivedCommand> Fleet::received_log(const std::string& ip) const {
  std::vector<ReceivedCommand> out;
  auto it = impl_->by_ip.find(ip);
  if (it == impl_->by_ip.end()) return out;
  std::lock_guard lock(impl_->mutex);
  for (const MachineRt* rt : it->second) {  // each log is in time order: merge them
    std::vector<ReceivedCommand> merged;
    merged.reserve(out.size() + rt->log.size());
    std::merge(out.begin(), out.end(), rt->log.begin(), rt->log.end(), std::back_inserter(merged),
               [](const auto& a, const auto& b) { return a.at < b.at; });
    out = std::move(merged);
  }
  return out;
}

std::vector<std::string> Fleet::received(const std::string& ip) const {
  std::vector<std::string> out;
  for (auto& r : received_log(ip)) out.push_back(std::move(r.command));
  return out;
}

void Fleet::clear_received() {
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& rt : impl_->machines) rt->log.clear();
  }
  for (auto& [ip, web] : impl_->webs) web->clear_received();
}

std::vector<ReceivedHttp> Fleet::received_http(const std::string& ip) const {
  auto it = impl_->webs.find(ip);
  return it == impl_->webs.end() ? std::vector<ReceivedHttp>{} : it->second->received();
}

void Fleet::set_http_behaviour(const std::string& ip, HttpBehaviour b) {
  if (auto it = impl_->webs.find(ip); it != impl_->webs.end()) it->second->set_behaviour(b);
}

std::uint64_t Fleet::requests_total() const { return impl_->requests.load(std::memory_order_relaxed); }

void Fleet::set_behaviour(const std::string& ip, Behaviour b, int port) {
  auto it = impl_->by_ip.find(ip);
  if (it == impl_->by_ip.end()) return;
  for (MachineRt* rt : it->second) {
    if (port != 0 && rt->machine.port != port) continue;
    const Behaviour old = rt->behaviour.exchange(b);
    if ((old == Behaviour::refuse) == (b == Behaviour::refuse)) continue;
    asio::dispatch(impl_->io, [impl = impl_, rt, b] {
      if (impl->stopped) return;
      if (b == Behaviour::refuse) {
        impl->close_listener(*rt);
      } else if (!rt->acceptor && rt->machine.serves_socket()) {
        try {
          impl->listen(*rt);
        } catch (const ScenarioError&) {
          // the address is taken meanwhile: the machine stays silent
        }
      }
    });
  }
}

// ---- FleetRunner ----------------------------------------------------------------------

struct FleetRunner::Impl {
  explicit Impl(std::vector<SimMachine> machines) : fleet(io, std::move(machines)) {}
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  Fleet fleet;
  std::thread thread;
};

FleetRunner::FleetRunner(std::vector<SimMachine> machines) : impl_(std::make_unique<Impl>(std::move(machines))) {
  impl_->fleet.start();
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FleetRunner::~FleetRunner() {
  impl_->fleet.stop();
  impl_->work.reset();
  impl_->thread.join();
}

Fleet& FleetRunner::fleet() { return impl_->fleet; }

}  // namespace korvane::minersim
