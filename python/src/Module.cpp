// Module: the _tarpon extension module, the native half of the tarpon package.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "NativeClient.h"
#include "NativeServer.h"
#include "ReleasedGil.h"
#include "TarponError.h"

namespace py = pybind11;
using namespace tarpon_py;

namespace {

// A received frame's bytes, handed to Python without a copy (a memoryview
// over it is what the iterator yields).
struct FrameData {
    std::vector<unsigned char> bytes;
};

// The caller's buffer, held (and so pinned) while the GIL is released.
class HeldBuffer {
public:
    explicit HeldBuffer(const py::object& object) {
        if (PyObject_GetBuffer(object.ptr(), &mView, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~HeldBuffer() { PyBuffer_Release(&mView); }  // with the GIL, as the caller holds it again
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    const uint8_t* Data() const { return static_cast<const uint8_t*>(mView.buf); }
    size_t Size() const { return size_t(mView.len); }

private:
    Py_buffer mView{};
};

// Sets the Python error for a failed library call (with the GIL).
void RaiseTarponError(const TarponError& e) {
    py::object make = py::module_::import("tarpon._errors").attr("from_native");
    py::object error = make(e.what(), long(uint32_t(e.hr)), e.status, e.reason);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

// How often a thread waiting for the library looks for signals: a Ctrl-C
// interrupts a wait within this, well inside the 0.2 s a user notices.
constexpr std::chrono::milliseconds kSignalCheck(50);

// Runs one request of a client on a thread of its own while the calling
// thread (with the GIL between waits) runs Python's signal handlers every
// kSignalCheck.  When a handler raises (KeyboardInterrupt for Ctrl-C), the
// client's loop is stopped, which ends the request in the library at once
// (TARPON_E_CANCELLED), and the handler's exception is raised once the
// request thread has returned.  The request thread takes no GIL and runs no
// Python code; request and client stay valid until it has been joined.
template <class Request>
auto Interruptible(NativeClient& client, Request request) -> decltype(request()) {
    using Result = decltype(request());
    struct Outcome {
        std::mutex mutex;  // guards everything below
        std::condition_variable changed;
        bool done = false;
        std::exception_ptr failure;
    } outcome;
    std::conditional_t<std::is_void_v<Result>, bool, Result> value{};
    std::thread worker([&] {
        try {
            if constexpr (std::is_void_v<Result>) {
                request();
            } else {
                value = request();
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(outcome.mutex);
            outcome.failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(outcome.mutex);
        outcome.done = true;
        outcome.changed.notify_all();
    });
    bool interrupted = false;
    for (;;) {
        bool done;
        {
            ReleasedGil nogil;
            std::unique_lock<std::mutex> lock(outcome.mutex);
            done = outcome.changed.wait_for(lock, kSignalCheck, [&] { return outcome.done; });
        }
        if (done) break;
        if (PyErr_CheckSignals() != 0) {
            interrupted = true;
            break;
        }
    }
    {
        ReleasedGil nogil;
        if (interrupted) client.Cancel();
        worker.join();
    }
    if (interrupted) throw py::error_already_set();
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    if constexpr (!std::is_void_v<Result>) return value;
}

// Frames smaller than this are copied with the GIL held: releasing and
// taking it back costs more than copying them, and the copy never waits on
// anything that needs the GIL (the loop thread never takes it).
constexpr Py_ssize_t kReleaseGilFrom = 16 * 1024;

constexpr const char* kAddFrameCapsule = "tarpon._AddFrame";

void FreeAddFrameCapsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<NativeTrack>*>(PyCapsule_GetPointer(capsule, kAddFrameCapsule));
}

// add_frame(buffer, pts=None) of one track, as a plain vectorcall builtin:
// the call from Python is its hot path, so it skips the generic dispatcher.
PyObject* AddFrameCall(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* buffer = nargs > 0 ? args[0] : nullptr;
    PyObject* ptsArg = nargs > 1 ? args[1] : nullptr;
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        PyObject*& slot = PyUnicode_CompareWithASCIIString(name, "pts") == 0 ? ptsArg : buffer;
        if ((PyUnicode_CompareWithASCIIString(name, "pts") != 0 &&
                PyUnicode_CompareWithASCIIString(name, "buffer") != 0) ||
            slot != nullptr) {
            PyErr_Format(PyExc_TypeError, "add_frame() got an unexpected or repeated argument '%U'", name);
            return nullptr;
        }
        slot = args[nargs + i];
    }
    if (buffer == nullptr || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "add_frame() takes a buffer and an optional pts");
        return nullptr;
    }
    std::optional<double> pts;
    if (ptsArg != nullptr && ptsArg != Py_None) {
        const double v = PyFloat_AsDouble(ptsArg);
        if (v == -1.0 && PyErr_Occurred()) return nullptr;
        pts = v;
    }
    auto* track = static_cast<std::shared_ptr<NativeTrack>*>(PyCapsule_GetPointer(capsule, kAddFrameCapsule));
    if (track == nullptr) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(buffer, &view, PyBUF_SIMPLE) != 0) return nullptr;
    std::exception_ptr failure;
    auto add = [&] {
        try {
            (*track)->AddFrame(static_cast<const uint8_t*>(view.buf), size_t(view.len), pts);
        } catch (...) {
            failure = std::current_exception();
        }
    };
    if (view.len >= kReleaseGilFrom) {
        Py_BEGIN_ALLOW_THREADS add();
        Py_END_ALLOW_THREADS
    } else {
        add();
    }
    PyBuffer_Release(&view);
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const TarponError& e) {
            RaiseTarponError(e);
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef kAddFrameMethod = {"add_frame", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(AddFrameCall)),
    METH_FASTCALL | METH_KEYWORDS, "add_frame(buffer, pts=None): queue one frame (see tarpon.H264.add_frame)."};

TrackRequest TrackRequestFrom(const py::dict& d) {
    TrackRequest s;
    s.kind = d["kind"].cast<std::string>();
    auto get = [&](const char* key, unsigned& out) {
        if (d.contains(key)) out = d[key].cast<unsigned>();
    };
    get("width", s.width);
    get("height", s.height);
    get("object_type", s.objectType);
    get("frequency_index", s.frequencyIndex);
    get("channel_config", s.channelConfig);
    get("max_queued", s.maxQueued);
    get("bitrate_kbps", s.bitrateKbps);
    get("first_port", s.firstPort);
    if (d.contains("start_oldest")) s.startOldest = d["start_oldest"].cast<bool>();
    return s;
}

py::dict TrackDict(const TrackInfo& t) {
    py::dict d;
    d["medium"] = t.medium;
    d["codec"] = t.codec;
    d["clock_rate"] = t.clockRate;
    d["channels"] = t.channels;
    d["fps"] = t.fps;
    d["width"] = t.width;
    d["height"] = t.height;
    py::dict fmtp;
    for (const auto& parameter : t.fmtp) fmtp[py::str(parameter.first)] = parameter.second;
    d["fmtp"] = fmtp;
    return d;
}

// The frames of a pushed stream, for tarpon.Push.
struct PushFrames {
    std::shared_ptr<FrameQueue> queue;
};

// (track index, memoryview, pts, synchronised, truncated), None after
// timeout seconds, False once every track ended.
py::object NextFrame(FrameQueue& queue, double timeout) {
    ReceivedFrame f;
    FrameQueue::Result r = FrameQueue::Result::kTimeout;
    // Waits in slices, running Python's signal handlers between them, so
    // Ctrl-C ends an iteration that waits for frames.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
        {
            ReleasedGil nogil;
            r = queue.Wait(std::max(0.0, std::min(left, 0.05)), &f);
        }
        if (r != FrameQueue::Result::kTimeout || left <= 0.05) break;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    if (r == FrameQueue::Result::kTimeout) return py::none();
    if (r == FrameQueue::Result::kEnded) return py::bool_(false);
    py::object data = py::cast(FrameData{std::move(f.data)});
    return py::make_tuple(f.track, py::memoryview(data), f.pts, f.synchronised, f.truncated);
}

}  // namespace

PYBIND11_MODULE(_tarpon, m) {
    m.doc() = "The native half of the tarpon package: use the tarpon module, not this one.";

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const TarponError& e) {
            RaiseTarponError(e);
        }
    });

    // The library's diagnostic lines go to standard error, or nowhere.
    m.def("set_debug_lines", [](bool shown) {
        const TarponDebugSink drop = [](void*, const char*) {};
        TarponSetDebugSink(shown ? nullptr : drop, nullptr);
    });

    py::class_<FrameData>(m, "_FrameData", py::buffer_protocol()).def_buffer([](FrameData& f) -> py::buffer_info {
        return py::buffer_info(f.bytes.data(), 1, py::format_descriptor<unsigned char>::format(), 1,
            {py::ssize_t(f.bytes.size())}, {py::ssize_t(1)}, true);
    });

    py::class_<NativeTrack, std::shared_ptr<NativeTrack>>(m, "_Track")
        .def(
            "add_frame",
            [](NativeTrack& t, const py::object& buffer, std::optional<double> pts) {
                HeldBuffer held(buffer);
                ReleasedGil nogil;
                t.AddFrame(held.Data(), held.Size(), pts);
            },
            py::arg("buffer"), py::arg("pts") = py::none())
        // The same call as a builtin function bound to this track (faster).
        .def("fast_add_frame",
            [](const std::shared_ptr<NativeTrack>& t) {
                PyObject* capsule =
                    PyCapsule_New(new std::shared_ptr<NativeTrack>(t), kAddFrameCapsule, FreeAddFrameCapsule);
                if (capsule == nullptr) throw py::error_already_set();
                PyObject* f = PyCFunction_New(&kAddFrameMethod, capsule);
                Py_DECREF(capsule);
                if (f == nullptr) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(f);
            })
        .def("source_info", [](NativeTrack& t) {
            tagSOURCE_INFO i;
            {
                ReleasedGil nogil;
                i = t.SourceInfo();
            }
            py::dict d;
            d["readers"] = i.mNumClients;
            d["bytes_queued"] = i.mDataQueued;
            d["frames_queued"] = i.mFrameQueued;
            return d;
        });

    py::class_<NativeServer>(m, "_Server")
        .def(py::init([](unsigned port, const std::vector<std::pair<std::string, std::string>>& users,
                          const std::string& realm, unsigned httpPort) {
            ReleasedGil nogil;
            return new NativeServer(port, users, realm, httpPort);
        }),
            py::arg("port"), py::arg("users"), py::arg("realm"), py::arg("http_port"))
        .def("publish",
            [](NativeServer& s, const std::string& name, const py::list& tracks, const std::string& info,
                const std::string& description) {
                std::vector<TrackRequest> requests;
                for (const auto& t : tracks) requests.push_back(TrackRequestFrom(t.cast<py::dict>()));
                ReleasedGil nogil;
                return s.Publish(name, requests, info, description);
            })
        .def("enable_tls",
            [](NativeServer& s, const std::string& chain, const std::string& key, unsigned tlsPort, bool tlsOnly) {
                ReleasedGil nogil;
                s.EnableTls(chain, key, tlsPort, tlsOnly);
            })
        .def("connection_count",
            [](NativeServer& s) {
                ReleasedGil nogil;
                return s.ConnectionCount();
            })
        .def("set_max_connections",
            [](NativeServer& s, unsigned long n) {
                ReleasedGil nogil;
                s.SetMaxConnections(n);
            })
        // (join, stream, user, address), None after timeout seconds, False once closed.
        .def("next_event",
            [](NativeServer& s, double timeout) -> py::object {
                std::optional<ViewerEvent> e;
                bool closed = false;
                {
                    ReleasedGil nogil;
                    e = s.Events().Wait(timeout);
                    closed = !e && s.Events().Closed();
                }
                if (e) return py::make_tuple(e->join, e->stream, e->user, e->address);
                return closed ? py::object(py::bool_(false)) : py::object(py::none());
            })
        .def("accept_pushes",
            [](NativeServer& s, bool republish, const std::vector<std::string>& publishers, size_t queue) {
                ReleasedGil nogil;
                s.AcceptPushes(republish, publishers, queue);
            })
        // (name, user, address, [track dicts], _Frames), None after timeout
        // seconds, False once closed.
        .def("next_push",
            [](NativeServer& s, double timeout) -> py::object {
                tarpon::ComPtr<PushHost> host = s.Pushes();
                if (!host) return py::bool_(false);
                std::optional<PushedStream> p;
                bool closed = false;
                {
                    ReleasedGil nogil;
                    p = host->Next(timeout);
                    closed = !p && host->Closed();
                }
                if (!p) return closed ? py::object(py::bool_(false)) : py::object(py::none());
                py::list tracks;
                for (const TrackInfo& t : p->tracks) tracks.append(TrackDict(t));
                return py::make_tuple(p->name, p->user, p->address, tracks, PushFrames{p->frames});
            })
        // answer: 0 accepts, 403 refuses with 403, anything else with 406;
        // False when that push waits for no answer.
        .def("decide_push",
            [](NativeServer& s, const std::string& name, int answer) {
                const HRESULT hr = answer == 0 ? S_OK : answer == 403 ? E_ACCESSDENIED : E_FAIL;
                ReleasedGil nogil;
                return s.DecidePush(name, hr);
            })
        .def("close", [](NativeServer& s) {
            ReleasedGil nogil;
            s.Close();
        });

    py::class_<PushFrames>(m, "_Frames")
        // As _Client.next_frame.
        .def("next_frame", [](PushFrames& f, double timeout) -> py::object { return NextFrame(*f.queue, timeout); })
        .def("dropped", [](PushFrames& f) { return f.queue->Dropped(); })
        .def("end_reason", [](PushFrames& f) { return f.queue->EndReason(); })
        .def("close", [](PushFrames& f) { f.queue->Close(); });

    py::class_<NativeClient>(m, "_Client")
        .def(py::init([](const std::string& url, const std::string& name, int transport, double timeout,
                          const std::string& ca, bool insecure, size_t queue) {
            ReleasedGil nogil;
            return new NativeClient(url, name, Transport(transport), timeout, ca, insecure, queue);
        }),
            py::arg("url"), py::arg("name"), py::arg("transport"), py::arg("timeout"), py::arg("ca"),
            py::arg("insecure"), py::arg("queue"))
        .def("describe", [](NativeClient& c) { return Interruptible(c, [&] { return c.Describe(); }); })
        .def("tracks",
            [](NativeClient& c) {
                const std::vector<TrackInfo> tracks = Interruptible(c, [&] { return c.Tracks(); });
                py::list out;
                for (const TrackInfo& t : tracks) out.append(TrackDict(t));
                return out;
            })
        .def("play", [](NativeClient& c) { Interruptible(c, [&] { c.Play(); }); })
        // See NextFrame.
        .def(
            "next_frame", [](NativeClient& c, double timeout) -> py::object { return NextFrame(*c.Frames(), timeout); })
        .def("dropped", [](NativeClient& c) { return c.Frames()->Dropped(); })
        .def("end_reason", [](NativeClient& c) { return c.Frames()->EndReason(); })
        .def("close", [](NativeClient& c) {
            ReleasedGil nogil;
            c.Close();
        });

    m.def(
        "format_error", [](long long hr) { return ErrorWords(HRESULT(uint32_t(hr))); }, py::arg("hresult"));
}
