// The certificate authorities this system trusts, loaded into an OpenSSL context: the
// default verify paths of OpenSSL's build (the Linux distribution's bundle), and on
// Windows the current user's and the machine's "ROOT" certificate stores, which OpenSSL
// does not read on its own.
#pragma once

#include <cstddef>

struct ssl_ctx_st;

namespace korvane::platform {

// Adds the system's trusted authorities to `ctx`; returns how many certificates came from
// a Windows store (0 elsewhere). Failures leave the context as it was.
std::size_t trust_system_authorities(ssl_ctx_st* ctx);

}  // namespace korvane::platform
