// Self-signed certificates with OpenSSL's EVP and X509 interfaces.
#include "core/tls_selfsigned.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace korvane {

namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using Usage = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("self-signed certificate: ") + what);
}

// DNS name, or IP address when the name is an address literal. Built as a structure, so
// that no character of the name is read as extension syntax.
Names alternative_names(const std::string& name) {
  Names names(GENERAL_NAMES_new());
  check(names != nullptr, "names");
  GENERAL_NAME* entry = nullptr;
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
    entry = GENERAL_NAME_new();
    check(entry != nullptr, "name");
    GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
  } else {
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    check(dns != nullptr && ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) == 1, "dns name");
    entry = GENERAL_NAME_new();
    check(entry != nullptr, "name");
    GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
  }
  check(sk_GENERAL_NAME_push(names.get(), entry) > 0, "names");
  return names;
}

std::string pem_of(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

PemPair make_self_signed(std::string common_name) {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");

  Cert cert(X509_new());
  check(cert != nullptr && X509_set_version(cert.get(), 2) == 1, "version");
  BigNum serial(BN_new());
  check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "serial");
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr,
        "validity");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");

  X509_NAME* subject = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                   static_cast<int>(common_name.size()), -1, 0) == 1,
        "subject");
  check(X509_set_issuer_name(cert.get(), subject) == 1, "issuer");

  Names names = alternative_names(common_name);
  check(X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1, "alt names");
  Usage usage(sk_ASN1_OBJECT_new_null());
  check(usage && sk_ASN1_OBJECT_push(usage.get(), OBJ_nid2obj(NID_server_auth)) > 0 &&
            X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, usage.get(), 0, X509V3_ADD_DEFAULT) == 1,
        "key usage");

  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  PemPair out;
  out.cert_pem = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  out.key_pem = pem_of([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace korvane
