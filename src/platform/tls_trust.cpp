#include "platform/tls_trust.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace korvane::platform {

#ifdef _WIN32
namespace {

std::size_t add_store_certificates(X509_STORE* store, const wchar_t* name) {
  HCERTSTORE system_store = CertOpenSystemStoreW(0, name);
  if (system_store == nullptr) return 0;
  std::size_t added = 0;
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(system_store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    if (X509_STORE_add_cert(store, x509) == 1) ++added;
    X509_free(x509);
  }
  CertCloseStore(system_store, 0);
  return added;
}

}  // namespace
#endif

std::size_t trust_system_authorities(ssl_ctx_st* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
#ifdef _WIN32
  return add_store_certificates(SSL_CTX_get_cert_store(ctx), L"ROOT");
#else
  return 0;
#endif
}

}  // namespace korvane::platform
