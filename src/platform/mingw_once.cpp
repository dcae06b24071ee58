// std::call_once for clang on Debian's mingw-w64 runtime. GCC builds the POSIX-threads
// libstdc++ with emulated thread-locals, so its std::__once_callable and std::__once_call
// exist only in that form, while clang's inline call_once refers to native thread-locals.
// Defining the pair here, with the proxy that calls through them, keeps every call_once
// (this program's, RE2's, GoogleTest's) on one set of variables. Compiling everything with
// -femulated-tls would make this file unnecessary, but the cached cross-built libraries
// would have to be built again with it too.
#if defined(_WIN32) && defined(__clang__) && defined(__GLIBCXX__)
#include <mutex>

namespace std {
__thread void* __once_callable;
__thread void (*__once_call)();
}  // namespace std

extern "C" void __once_proxy() { std::__once_call(); }
#endif
