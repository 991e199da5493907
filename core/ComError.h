// How failures travel inside the module: a failed check writes one error
// line and throws ComError carrying its HRESULT; every boundary (an
// interface method, a LIVE555 virtual the module overrides, a marshalled
// call, a loop's dispatch of a task or handler) runs its body inside one of
// the guards below, which all catch through CaughtHr, so no exception leaves
// the module or enters the library:
//   ComError        -> its HRESULT (the check already wrote its line)
//   std::bad_alloc  -> E_OUTOFMEMORY (with the line below in a dispatch,
//                      whose code nobody receives)
//   anything else   -> E_FAIL, with one line naming the boundary
// A body written as [&]() -> HRESULT { ...; CHECK_HR(hr); ...; return S_OK; }.
//
// Each source file that checks results names itself once for the error line:
//   static constexpr const char kSourceFile[] = "ManagerImpl";
// and then writes CHECK_HR(hr).
#pragma once

#include <new>
#include <utility>

#include <tarpon/WinTypes.h>

namespace tarpon {

class ComError {
public:
    explicit ComError(HRESULT hr) : mHr(hr) {}
    HRESULT Hr() const { return mHr; }

private:
    HRESULT mHr;
};

// Writes "tarpon: WORDS (hr=0x..., FILE line N)" and throws when hr is a
// failure: the words (ErrorText) for the host's user, the code and place
// for whoever reads the debug sink to report a fault.
void CheckHr(HRESULT hr, const char* sourceFile, int line);

// Writes "tarpon: WHAT: WORDS (hr=0x...)", the line of a boundary that ends
// with a failure: what says what could not be done.
void ReportFailure(const char* what, HRESULT hr);

// The one catcher of every boundary, called from inside its catch (...):
// the HRESULT of the exception in flight, after the line the boundary owes
// (see the top of this file).  A dispatch of the loop (a task, a handler, a
// posted item) has no caller to receive the code, so there an out-of-memory
// writes the unexpected-exception line too.
enum class Boundary { kReturnsCode, kDispatch };
HRESULT CaughtHr(const char* boundary, Boundary kind = Boundary::kReturnsCode) noexcept;

// The error boundary of a method returning HRESULT: runs body and turns what
// it throws into a code.  boundary names the method in the line written for
// an unexpected exception.
template <class Body>
HRESULT Guard(const char* boundary, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return CaughtHr(boundary);
    }
}

// The same boundary for a LIVE555 override that returns something else:
// whatever is thrown gives failed (with the line Guard would write).
template <class Result, class Body>
Result GuardOr(const char* boundary, Result failed, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        CaughtHr(boundary);
        return failed;
    }
}

// GuardOr for a void override.
template <class Body>
void GuardVoid(const char* boundary, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        CaughtHr(boundary);
    }
}

// The same boundary as a function-try-block, for a void override whose body
// is better left as it is:
//   void X::handleCmd_PLAY(...) try { ... } TARPON_GUARD_CATCH("X::handleCmd_PLAY")
#define TARPON_GUARD_CATCH(boundary)  \
    catch (...) {                     \
        ::tarpon::CaughtHr(boundary); \
    }

// The boundary of one dispatch of a loop: what the task or handler throws
// ends it there, with its line, and the loop goes on.
template <class Body>
void GuardDispatch(const char* boundary, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        CaughtHr(boundary, Boundary::kDispatch);
    }
}

}  // namespace tarpon

#define CHECK_HR(hr) ::tarpon::CheckHr((hr), kSourceFile, __LINE__)
// A null out-pointer or missing library object fails with E_POINTER.
#define CHECK_POINTER(p) ::tarpon::CheckHr((p) != nullptr ? S_OK : E_POINTER, kSourceFile, __LINE__)
