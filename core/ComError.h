// How failures travel inside the module: a failed check writes one error
// line and throws ComError carrying its HRESULT; every interface method
// catches it at its boundary and returns the code.  Nothing else crosses the
// boundary.
//
// Each source file that checks results names itself once for the error line:
//   static constexpr const char kSourceFile[] = "ManagerImpl";
// and then writes CHECK_HR(hr).
#pragma once

#include "../platform/WinTypes.h"

namespace tarpon {

class ComError {
public:
    explicit ComError(HRESULT hr) : mHr(hr) {}
    HRESULT Hr() const { return mHr; }

private:
    HRESULT mHr;
};

// Writes "COM error occured in file ..." and throws when hr is a failure.
void CheckHr(HRESULT hr, const char* sourceFile, int line);

}  // namespace tarpon

#define CHECK_HR(hr) ::tarpon::CheckHr((hr), kSourceFile, __LINE__)
// A null out-pointer or missing library object fails with E_POINTER.
#define CHECK_POINTER(p) ::tarpon::CheckHr((p) != nullptr ? S_OK : E_POINTER, kSourceFile, __LINE__)
