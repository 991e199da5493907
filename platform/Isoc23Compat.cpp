// LIVE555 as packaged was built against a C library of version 2.38 or newer
// and calls two of its C23 entry points.  With an older C library the module
// provides them, forwarding to the classic functions, which behave the same
// for everything the library parses.
#include <features.h>

#if defined(__GLIBC__) && (__GLIBC__ == 2) && (__GLIBC_MINOR__ < 38)

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) long __isoc23_strtol(const char* nptr, char** endptr, int base) {
    return std::strtol(nptr, endptr, base);
}

extern "C" __attribute__((visibility("default"))) int __isoc23_sscanf(const char* str, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = std::vsscanf(str, format, ap);
    va_end(ap);
    return n;
}

#endif
