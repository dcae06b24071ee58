#include "core/tls_stream.hpp"

#include "core/net_stream.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>

#if !defined(_WIN32)
#include <cerrno>
#include <sys/socket.h>
#endif

namespace korvane {

namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;

#if defined(_WIN32)
int last_socket_error() { return WSAGetLastError(); }
bool would_block(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }
constexpr int SEND_FLAGS = 0;
#else
int last_socket_error() { return errno; }
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }
// A peer that has closed its end makes a send fail with EPIPE instead of raising SIGPIPE.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#endif

}  // namespace

// ---- the socket end of OpenSSL ------------------------------------------------------------
// OpenSSL reads and writes the socket through these, as through its own socket BIO, except
// that a send never raises SIGPIPE and a failure's error is kept for the caller.

struct TlsSocketStream::SocketBio {
  static int read(BIO* bio, char* out, int size) {
    auto* connection = static_cast<Connection*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const auto got = ::recv(connection->socket.native_handle(), out, size, 0);
    if (got > 0) return static_cast<int>(got);
    if (got == 0) {
      connection->peer_closed = true;
      return 0;
    }
    return failed(bio, connection, /*reading=*/true);
  }

  static int write(BIO* bio, const char* in, int size) {
    auto* connection = static_cast<Connection*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const auto sent = ::send(connection->socket.native_handle(), in, size, SEND_FLAGS);
    if (sent >= 0) return static_cast<int>(sent);
    return failed(bio, connection, /*reading=*/false);
  }

  static long control(BIO* bio, int command, long, void*) {
    if (command == BIO_CTRL_FLUSH) return 1;
    if (command == BIO_CTRL_EOF) return static_cast<Connection*>(BIO_get_data(bio))->peer_closed ? 1 : 0;
    return 0;
  }

  static int failed(BIO* bio, Connection* connection, bool reading) {
    const int error = last_socket_error();
    if (would_block(error)) {
      if (reading) BIO_set_retry_read(bio);
      else BIO_set_retry_write(bio);
    } else {
      connection->socket_error = error;
    }
    return -1;
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* const made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket of a TLS stream");
      BIO_meth_set_read(m, &SocketBio::read);
      BIO_meth_set_write(m, &SocketBio::write);
      BIO_meth_set_ctrl(m, &SocketBio::control);
      return m;
    }();
    return made;
  }
};

// ---- the connection --------------------------------------------------------------------------

TlsSocketStream::Connection::Connection(tcp::socket connected, SSL* tls)
    : socket(std::move(connected)), ssl(tls), expiry(socket.get_executor()) {
  // OpenSSL must find the socket non-blocking; a socket connected by Asio on Linux already is.
  error_code ignored;
  if (!socket.non_blocking()) socket.non_blocking(true, ignored);
  if (BIO* bio = BIO_new(SocketBio::method())) {
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
  }
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // All that the socket holds is taken in one receive, not a record header and then its body.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_connect_state(ssl);
}

TlsSocketStream::Connection::~Connection() { SSL_free(ssl); }

TlsSocketStream::Outcome TlsSocketStream::Connection::attempt(Call call, void* data, std::size_t size) {
  if (expiry.passed()) return Outcome::failure(boost::beast::error::timeout);
  if (call != Call::handshake && size == 0) return Outcome::transferred(0);
  ERR_clear_error();
  socket_error = 0;
  const int length = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  int result = 0;
  switch (call) {
    case Call::handshake: result = SSL_do_handshake(ssl); break;
    case Call::read: result = SSL_read(ssl, data, length); break;
    case Call::write: result = SSL_write(ssl, data, length); break;
  }
  if (result > 0) return Outcome::transferred(call == Call::handshake ? 0 : static_cast<std::size_t>(result));

  const int ssl_error = SSL_get_error(ssl, result);
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  switch (ssl_error) {
    case SSL_ERROR_WANT_READ:
      return Outcome::wait_for(asio::socket_base::wait_read);
    case SSL_ERROR_WANT_WRITE:
      return Outcome::wait_for(asio::socket_base::wait_write);
    case SSL_ERROR_ZERO_RETURN:  // the peer closed the session properly
      return Outcome::failure(asio::error::eof);
    case SSL_ERROR_SYSCALL:
      if (queued != 0) return Outcome::failure(error_code(static_cast<int>(queued), asio::error::get_ssl_category()));
      if (socket_error != 0) return Outcome::failure(error_code(socket_error, asio::error::get_system_category()));
      return Outcome::failure(asio::ssl::error::stream_truncated);
    case SSL_ERROR_SSL:
#if defined(SSL_R_UNEXPECTED_EOF_WHILE_READING)
      // The peer closed the connection without closing the session first.
      if (ERR_GET_LIB(queued) == ERR_LIB_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return Outcome::failure(asio::ssl::error::stream_truncated);
#endif
      return Outcome::failure(error_code(static_cast<int>(queued), asio::error::get_ssl_category()));
    default:
      return Outcome::failure(asio::ssl::error::unexpected_result);
  }
}

error_code TlsSocketStream::Connection::wait_failure(const error_code& ec) const {
  return expiry.passed() ? error_code(boost::beast::error::timeout) : ec;
}

// ---- the stream ------------------------------------------------------------------------------

TlsSocketStream::TlsSocketStream(tcp::socket socket, SSL_CTX* context) {
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) throw HttpError("TLS: cannot start a session");
  connection_ = std::make_shared<Connection>(std::move(socket), ssl);
}

TlsSocketStream::~TlsSocketStream() {
  connection_->expiry.cancel();
  close();
}

bool TlsSocketStream::set_server(const std::string& host, bool verify) {
  SSL* ssl = connection_->ssl;
  error_code not_an_address;
  ip_literal(host, not_an_address);
  const bool address = !not_an_address;
  if (!address && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  if (!verify) return true;
  if (address) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set1_host(ssl, host.c_str()) == 1;
}

void TlsSocketStream::expires_at(Deadline expiry) { connection_->expiry.move_to(expiry, *connection_); }

void TlsSocketStream::close() {
  error_code ignored;
  connection_->socket.close(ignored);
}

}  // namespace korvane
