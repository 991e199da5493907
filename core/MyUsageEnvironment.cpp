// The usage environment: the library's console output discarded, its result messages kept.
#include "core/MyUsageEnvironment.h"

#include <cerrno>

#include "core/SocketLayer.h"

namespace tarpon {

CMyUsageEnvironment::CMyUsageEnvironment(TaskScheduler& scheduler) : BasicUsageEnvironment0(scheduler) {
    // The module has started the socket layer at load already; this only
    // makes sure, the way the library's own environments do.
    if (!InitializeWinsockIfNecessary()) {
        setResultErrMsg("Failed to initialize 'winsock': ");
        reportBackgroundError();
    }
}

CMyUsageEnvironment::~CMyUsageEnvironment() = default;

void CMyUsageEnvironment::reportBackgroundError() {
    // Background errors are dropped; only callers that read the result
    // message back make it visible.
    (void)getResultMsg();
}

int CMyUsageEnvironment::getErrno() const { return WSAGetLastError(); }

UsageEnvironment& CMyUsageEnvironment::operator<<(char const*) { return *this; }
UsageEnvironment& CMyUsageEnvironment::operator<<(int) { return *this; }
UsageEnvironment& CMyUsageEnvironment::operator<<(unsigned) { return *this; }
UsageEnvironment& CMyUsageEnvironment::operator<<(double) { return *this; }
UsageEnvironment& CMyUsageEnvironment::operator<<(void*) { return *this; }

}  // namespace tarpon
