// TLS run by OpenSSL straight on a connected socket, as a stream for Beast's HTTP reads and
// writes. The handshake and every transfer first call OpenSSL, which reads and writes the
// socket itself, and wait for the socket only when OpenSSL asks to. Unlike Asio's
// ssl::stream, nothing sits between OpenSSL and the socket: no buffers of the stream's own
// and no copies through a BIO pair, which matters with hundreds of machine panels read at
// once. Every operation ends by the expiry last set, as with beast::tcp_stream: the expiry
// closes the socket and the operation under way fails with beast::error::timeout.
#pragma once

#include "core/net.hpp"
#include "core/net_stream.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace korvane {

class TlsSocketStream {
 public:
  using executor_type = asio::any_io_executor;
  using error_code = boost::system::error_code;

  // Takes a connected socket; the TLS settings (trust, verification) come from context.
  TlsSocketStream(asio::ip::tcp::socket socket, SSL_CTX* context);
  ~TlsSocketStream();
  TlsSocketStream(const TlsSocketStream&) = delete;
  TlsSocketStream& operator=(const TlsSocketStream&) = delete;

  executor_type get_executor() { return connection_->socket.get_executor(); }
  SSL* native_handle() const { return connection_->ssl; }

  // Names the server: indication for a host name (never for an address literal) and, with
  // verify, the name or address that the peer's certificate must show. False when OpenSSL
  // refuses the name.
  bool set_server(const std::string& host, bool verify);

  // The current and later operations must end by expiry.
  void expires_at(Deadline expiry);

  // Closes the socket; the TLS session stays readable through native_handle.
  void close();

  template <class Token>
  auto async_handshake(Token&& token) {
    return start(Call::handshake, nullptr, 0, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const asio::mutable_buffer first = first_of<asio::mutable_buffer>(buffers);
    return start(Call::read, first.data(), first.size(), std::forward<Token>(token));
  }

  // Writes at most one gathering of the buffers: small ones are gathered into one record, so
  // that a request's head and body leave in one send.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const asio::const_buffer first = first_of<asio::const_buffer>(buffers);
    if (first.size() >= GATHER_ROOM || asio::buffer_size(buffers) == first.size())
      return start(Call::write, const_cast<void*>(first.data()), first.size(), std::forward<Token>(token));
    // The gathered bytes live in the operation's connection until it ends: a retried write
    // must offer OpenSSL the same bytes again.
    const std::size_t size = asio::buffer_copy(asio::buffer(connection_->gathered), buffers);
    return start(Call::write, connection_->gathered.data(), size, std::forward<Token>(token));
  }

 private:
  static constexpr std::size_t GATHER_ROOM = 4096;
  enum class Call { handshake, read, write };

  // What one call of OpenSSL came to: done (with bytes or an error), or a wait for the
  // socket before the same call is made again.
  struct Outcome {
    std::size_t bytes = 0;
    error_code ec;
    bool done = true;
    asio::socket_base::wait_type wait = asio::socket_base::wait_read;

    static Outcome transferred(std::size_t bytes) { return {bytes, {}, true, asio::socket_base::wait_read}; }
    static Outcome failure(error_code ec) { return {0, ec, true, asio::socket_base::wait_read}; }
    static Outcome wait_for(asio::socket_base::wait_type wait) { return {0, {}, false, wait}; }
  };

  struct SocketBio;

  // The socket, its TLS connection and the expiry of the operation under way.
  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(asio::ip::tcp::socket socket, SSL* ssl);
    ~Connection();
    Outcome attempt(Call call, void* data, std::size_t size);
    // The error of a wait that failed: the expiry's, or the socket's own.
    error_code wait_failure(const error_code& ec) const;

    asio::ip::tcp::socket socket;
    SSL* ssl;
    OperationExpiry expiry;
    int socket_error = 0;      // of the last send or receive that failed
    bool peer_closed = false;  // a receive found the end of the peer's bytes
    std::array<char, GATHER_ROOM> gathered;  // left unwritten until a write gathers into it
  };

  // One handshake, read or write: OpenSSL is called, and called again after each wait it asks
  // for. An operation that ends without waiting completes through the executor, never inside
  // the call that started it.
  class Operation {
   public:
    Operation(std::shared_ptr<Connection> connection, Call call, void* data, std::size_t size)
        : connection_(std::move(connection)), call_(call), data_(data), size_(size) {}

    template <class Self>
    void operator()(Self& self, error_code wait_error = {}) {
      if (finished_) return self.complete(result_.ec, result_.bytes);
      if (wait_error) return self.complete(connection_->wait_failure(wait_error), 0);
      Outcome outcome = connection_->attempt(call_, data_, size_);
      if (!outcome.done) {
        waited_ = true;
        connection_->socket.async_wait(outcome.wait, std::move(self));
        return;
      }
      if (waited_) return self.complete(outcome.ec, outcome.bytes);
      finished_ = true;
      result_ = outcome;
      asio::post(std::move(self));
    }

   private:
    std::shared_ptr<Connection> connection_;
    Call call_;
    void* data_;
    std::size_t size_;
    bool waited_ = false;
    bool finished_ = false;
    Outcome result_;
  };

  template <class Token>
  auto start(Call call, void* data, std::size_t size, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(Operation(connection_, call, data, size), token,
                                                                      connection_->socket);
  }

  template <class Buffer, class Buffers>
  static Buffer first_of(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (Buffer buffer(*it); buffer.size() > 0) return buffer;
    return Buffer();
  }

  std::shared_ptr<Connection> connection_;
};

}  // namespace korvane
