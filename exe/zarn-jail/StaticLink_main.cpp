// The wrapper links whole, the C library included (see CMakeLists.txt); the link routes a few
// calls here.
#include <netdb.h>

#include <cstddef>

extern "C" {

// It loads no shared object and looks up no host name, but libcrypto's archive brings calls to
// these C library functions, which a statically linked program could only make with the shared
// C library of the same version at hand. They fail here as each does when it cannot.
void* __wrap_dlopen(const char*, int) { return nullptr; }

int __wrap_getaddrinfo(const char*, const char*, const struct addrinfo*, struct addrinfo** res) {
  if (res != nullptr) *res = nullptr;
  return EAI_FAIL;
}

struct hostent* __wrap_gethostbyname(const char*) {
  h_errno = NO_RECOVERY;
  return nullptr;
}

}  // extern "C"
