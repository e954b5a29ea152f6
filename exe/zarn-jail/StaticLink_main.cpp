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

// The start files of a static program register its whole table of unwinding entries with the
// unwinder, which then sorts the table at the first exception: about 6 ms here, at every refused
// step. The program is linked with the table's search index instead (--eh-frame-hdr), which the
// unwinder finds through the program headers as it does in a dynamically linked program, so the
// registration is left out.
void __wrap___register_frame_info(const void*, void*) {}
void* __wrap___deregister_frame_info(const void*) { return nullptr; }

}  // extern "C"
