/* The two C23 entry points that LIVE555's programs were built against, for a
 * C library older than 2.38.  Built as a small shared object that the fetched
 * LIVE555 programs load next to the library, so they can serve as test peers. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

long __isoc23_strtol(const char* nptr, char** endptr, int base) { return strtol(nptr, endptr, base); }

int __isoc23_sscanf(const char* str, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsscanf(str, format, ap);
    va_end(ap);
    return n;
}
