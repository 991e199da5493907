// ReleasedGil: lets other Python threads run while native code waits or
// copies, as pybind11's gil_scoped_release does, but in a form the
// interpreter can end a thread through.  At shutdown Python ends a daemon
// thread that takes the GIL back by unwinding it (pthread_exit); an unwind
// through pybind11's destructor, which cannot throw, would end the whole
// process instead.  Made and destroyed on the thread that holds the GIL.
#pragma once

#include <Python.h>

namespace tarpon_py {

class ReleasedGil {
public:
    ReleasedGil() : mState(PyEval_SaveThread()) {}
    // May end the thread (during interpreter shutdown): not noexcept.
    ~ReleasedGil() noexcept(false) { PyEval_RestoreThread(mState); }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* mState;
};

}  // namespace tarpon_py
