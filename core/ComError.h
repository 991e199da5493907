// How failures travel inside the module: a failed check writes one error
// line and throws ComError carrying its HRESULT; every interface method and
// every LIVE555 virtual the module overrides runs its body inside Guard (or
// GuardOr), the one error boundary, so no exception leaves the module or
// enters the library:
//   ComError        -> its HRESULT (the check already wrote its line)
//   std::bad_alloc  -> E_OUTOFMEMORY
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

// Writes the line of an exception that is neither ComError nor bad_alloc.
void ReportUnexpectedException(const char* boundary);

// The error boundary of a method returning HRESULT: runs body and turns what
// it throws into a code (see the top of this file).  boundary names the
// method in the line written for an unexpected exception.
template <class Body>
HRESULT Guard(const char* boundary, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const ComError& e) {
        return e.Hr();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        ReportUnexpectedException(boundary);
        return E_FAIL;
    }
}

// The same boundary for a LIVE555 override that returns something else (or
// nothing): a ComError or bad_alloc gives failed, anything else writes the
// line and gives failed.
template <class Result, class Body>
Result GuardOr(const char* boundary, Result failed, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const ComError&) {
    } catch (const std::bad_alloc&) {
    } catch (...) {
        ReportUnexpectedException(boundary);
    }
    return failed;
}

// The same boundary as a function-try-block, for a void override whose body
// is better left as it is:
//   void X::handleCmd_PLAY(...) try { ... } TARPON_GUARD_CATCH("X::handleCmd_PLAY")
#define TARPON_GUARD_CATCH(boundary)                  \
    catch (...) {                                     \
        ::tarpon::GuardVoid(boundary, [] { throw; }); \
    }

// GuardOr for a void override.
template <class Body>
void GuardVoid(const char* boundary, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (const ComError&) {
    } catch (const std::bad_alloc&) {
    } catch (...) {
        ReportUnexpectedException(boundary);
    }
}

}  // namespace tarpon

#define CHECK_HR(hr) ::tarpon::CheckHr((hr), kSourceFile, __LINE__)
// A null out-pointer or missing library object fails with E_POINTER.
#define CHECK_POINTER(p) ::tarpon::CheckHr((p) != nullptr ? S_OK : E_POINTER, kSourceFile, __LINE__)
