// Carrying calls to the loop thread and back, and turning interface
// arguments back into the objects behind them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <tarpon/ComPtr.h>

#include "core/Marshal.h"
#include "module/ManagerImpl.h"
#include "platform/Bstr.h"
#include "support/DebugCapture.h"

using tarpon::ComPtr;
using tarpon::ScopedBstr;
using namespace std::chrono_literals;

namespace {

// Checks how a call made on a host thread is carried to the manager's loop thread and answered,
// and how an interface argument is resolved to the object behind it. The fixture makes one manager
// and one probe; the probe's public methods pass their Impl counterparts to MarshalCall, which
// finds the loop through MarshalLoop. Tests that need the loop call Run first and then read the
// probe's vectors to see where, and in what order, the calls ran. The tests on argument resolving,
// get_This and QueryInterface leave the manager stopped, since those need no loop.
constexpr char kSourceFile[] = "Probe";

// A component object with marshalled methods that records how they ran.
class CProbe : public tarpon::ComObject<IUserAuthenticationDatabase, tarpon::ClassKind::UserAuthenticationDatabase> {
public:
    // Stores a plain pointer and takes no reference, so the manager must outlive every call made
    // on the probe.
    explicit CProbe(tarpon::CManager* manager) : mManager(manager) {}

    // Null when there is no manager; MarshalCall then has no loop to use and answers E_POINTER.
    tarpon::CLoop* MarshalLoop() { return mManager != nullptr ? mManager->LoopForTesting() : nullptr; }

    HRESULT AddUserRecord(BSTR userName, BSTR password) override {
        return tarpon::MarshalCall(this, &CProbe::AddUserRecordImpl, userName, password);
    }
    HRESULT RemoveUserRecord(BSTR userName) override {
        // The Impl method is virtual, so this member pointer reaches the override in a derived
        // probe. CThrowingProbe depends on that.
        return tarpon::MarshalCall(this, &CProbe::RemoveUserRecordImpl, userName);
    }
    HRESULT LookupPassword(BSTR userName, BSTR* password) override {
        return tarpon::MarshalCall(this, &CProbe::LookupPasswordImpl, userName, password);
    }

    // Records the call; the result is the number in userName as an HRESULT.
    virtual HRESULT AddUserRecordImpl(BSTR userName, BSTR) {
        std::lock_guard<std::mutex> g(mLock);
        onLoop.push_back(mManager->SchedulerForTesting().IsLoopThread());
        // Reads the text as hexadecimal, so "80004005" becomes E_FAIL and "1" becomes S_FALSE. The
        // caller thereby chooses the result it expects back. Text that holds no number makes stoul
        // throw.
        const HRESULT hr = HRESULT(std::stoul(tarpon::NarrowFromBstr(userName).Text(), nullptr, 16));
        calls.push_back(hr);
        return hr;
    }
    virtual HRESULT RemoveUserRecordImpl(BSTR) { return S_OK; }
    virtual HRESULT LookupPasswordImpl(BSTR, BSTR* password) {
        try {
            // A null pointer leaves here as a ComError, which the catch below turns into the
            // returned HRESULT. The error line is written on the way.
            CHECK_POINTER(password);
            *password = SysAllocString(u"secret");
            return S_OK;
        } catch (const tarpon::ComError& e) {
            return e.Hr();
        }
    }

    std::mutex mLock;  // guards onLoop and calls
    std::vector<bool> onLoop;
    std::vector<HRESULT> calls;

private:
    tarpon::CManager* mManager;
};

class MarshalTest : public ::testing::Test {
protected:
    // Each test starts with its own manager, not yet running. The raw pointers reach the test
    // hooks and recorded data, while the ComPtr members call through the interfaces as a host
    // would.
    void SetUp() override {
        manager = new tarpon::CManager();
        managerRef = ComPtr<IManager>(manager);
        probe = new CProbe(manager);
        probeRef = ComPtr<IUserAuthenticationDatabase>(probe);
    }

    tarpon::CManager* manager = nullptr;
    ComPtr<IManager> managerRef;
    CProbe* probe = nullptr;
    // Declared after managerRef and so destroyed before it, which keeps the probe's plain manager
    // pointer valid for the probe's whole life.
    ComPtr<IUserAuthenticationDatabase> probeRef;
};

// Writes a result code as the hexadecimal text that AddUserRecordImpl reads back: E_INVALIDARG
// becomes "80070057". The holder owns the string, so the returned pointer is good only while the
// holder lives and is not refilled.
BSTR Hex(HRESULT hr, ScopedBstr& holder) {
    // Eight digits and the terminator are the longest text a 32-bit code can need.
    char text[16];
    std::snprintf(text, sizeof text, "%x", unsigned(hr));
    *holder.Receive() = tarpon::BstrFromNarrow(text);
    return holder.Get();
}

}  // namespace

TEST_F(MarshalTest, CallsRunOnTheLoopInTheOrderMadeEachWithItsOwnResult) {
    ASSERT_EQ(managerRef->Run(), S_OK);
    // Neighbouring values differ, so a result left over from the previous call would be noticed.
    const HRESULT results[] = {S_OK, S_FALSE, E_FAIL, E_INVALIDARG, HRESULT(0x80070005), S_OK};
    for (HRESULT hr : results) {
        ScopedBstr name;
        EXPECT_EQ(probeRef->AddUserRecord(Hex(hr, name), nullptr), hr);
    }
    // Comparing whole vectors checks the order and the number of calls together. No lock is
    // needed, as every call has already returned.
    EXPECT_EQ(probe->calls, std::vector<HRESULT>(std::begin(results), std::end(results)));
    for (bool b : probe->onLoop) EXPECT_TRUE(b);
}

// Host threads calling at once each get the result of their own call, never
// another thread's.
TEST_F(MarshalTest, CallsFromSeveralThreadsAtOnceEachGetTheirOwnResult) {
    ASSERT_EQ(managerRef->Run(), S_OK);
    constexpr int kThreads = 6;
    constexpr int kCalls = 300;
    // Counted atomically because all the host threads may add to it.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Gives every call in the test its own code: thread 2, call 5 expects 0x80042005.
                // The call number stays below 300, or 0x12C, so it never runs into the next
                // thread's range, 0x1000 further on.
                const HRESULT mine = HRESULT(0x80040000u + unsigned(t) * 0x1000u + unsigned(i));
                ScopedBstr name;
                if (probeRef->AddUserRecord(Hex(mine, name), nullptr) != mine) wrong.fetch_add(1);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // 6 threads with 300 calls each make 1800 entries, so no call was lost or run twice.
    EXPECT_EQ(probe->calls.size(), size_t(kThreads * kCalls));
}

// What a marshalled operation throws becomes its caller's result; the loop
// goes on.
class CThrowingProbe : public CProbe {
public:
    using CProbe::CProbe;
    HRESULT RemoveUserRecordImpl(BSTR) override { throw std::bad_alloc(); }
};

TEST_F(MarshalTest, AnOperationThatThrowsReturnsAnErrorAndTheLoopGoesOn) {
    ASSERT_EQ(managerRef->Run(), S_OK);
    ComPtr<IUserAuthenticationDatabase> throwing(new CThrowingProbe(manager));
    ScopedBstr name;
    // The bad_alloc thrown on the loop thread comes back to this thread as a result code.
    EXPECT_EQ(throwing->RemoveUserRecord(Hex(S_OK, name)), E_OUTOFMEMORY);
    // Uses the same loop after the exception, which shows that its thread survived.
    EXPECT_EQ(probeRef->AddUserRecord(Hex(S_FALSE, name), nullptr), S_FALSE);
}

TEST_F(MarshalTest, NullOutPointerFailsOnTheLoopWithOneErrorLine) {
    ASSERT_EQ(managerRef->Run(), S_OK);
    tarpon_test::DebugCapture capture;
    // The null user name plays no part, as LookupPasswordImpl ignores it; only the null result
    // pointer causes the failure.
    EXPECT_EQ(probeRef->LookupPassword(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Count(tarpon_test::ErrorLinePattern("Probe", 0x80004003)), 1u);

    ScopedBstr password;
    EXPECT_EQ(probeRef->LookupPassword(nullptr, password.Receive()), S_OK);
    EXPECT_EQ(tarpon::NarrowFromBstr(password.Get()).Text(), "secret");
}

// The loop thread cannot wait for a task queued to itself, since it would be the one to run it.
// The nested call therefore has to run directly, inside the task that makes it.
TEST_F(MarshalTest, ACallFromTheLoopThreadRunsAtOnce) {
    ASSERT_EQ(managerRef->Run(), S_OK);
    struct Context {
        CProbe* probe;
        // E_UNEXPECTED marks that no answer has come yet; the expected S_FALSE differs from it, so
        // the wait below can tell them apart.
        std::atomic<HRESULT> result{E_UNEXPECTED};
    } context{probe};
    manager->SchedulerForTesting().ScheduleTask(
        [](void* c) {
            auto* ctx = static_cast<Context*>(c);
            ScopedBstr name;
            ctx->result = ctx->probe->AddUserRecord(Hex(S_FALSE, name), nullptr);
        },
        &context);
    // Gives up after 5000 sleeps of at least 1 ms each, so a deadlock fails the check below and
    // does not spin here for ever.
    for (int i = 0; i < 5000 && context.result == E_UNEXPECTED; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(context.result, S_FALSE);
    ASSERT_EQ(probe->onLoop.size(), 1u);
    EXPECT_TRUE(probe->onLoop[0]);
}

TEST_F(MarshalTest, ACallDiscardedByStopReleasesItsCaller) {
    ASSERT_EQ(managerRef->Run(), S_OK);
    // A plain task occupies the loop, so the host's call waits in the queue.
    struct Gate {
        // The task sets entered once it holds the loop, and the test sets open to let it go.
        std::atomic<bool> entered{false};
        std::atomic<bool> open{false};
    } gate;
    manager->SchedulerForTesting().ScheduleTask(
        [](void* c) {
            auto* g = static_cast<Gate*>(c);
            g->entered = true;
            while (!g->open) std::this_thread::sleep_for(100us);
        },
        &gate);
    for (int i = 0; i < 5000 && !gate.entered; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(gate.entered);

    std::atomic<HRESULT> result{E_UNEXPECTED};
    // The call blocks until it is answered, so it needs a thread of its own while this one
    // arranges the stop.
    std::thread host([&] {
        ScopedBstr name;
        result = probeRef->AddUserRecord(Hex(S_OK, name), nullptr);
    });
    // The call is queued behind the gate before the stop is asked, and the
    // stop is asked before the gate opens: the drain must release the caller.
    tarpon::CMyTaskScheduler& scheduler = manager->SchedulerForTesting();
    for (int i = 0; i < 5000 && scheduler.QueuedTaskCountForTesting() == 0; ++i) std::this_thread::sleep_for(1ms);
    // The gate task has already left the queue to run, so the one task counted is the host's call.
    ASSERT_EQ(scheduler.QueuedTaskCountForTesting(), 1u);
    // Stop also gets its own thread: the loop is still held by the gate, and this thread must stay
    // free to open it.
    std::thread stopper([&] { managerRef->Stop(); });
    for (int i = 0; i < 5000 && !scheduler.StopRequested(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(scheduler.StopRequested());
    gate.open = true;
    stopper.join();
    host.join();
    EXPECT_EQ(result, TARPON_E_NOT_RUNNING);
    // The caller was answered although the probe's method never ran.
    EXPECT_TRUE(probe->calls.empty());
}

TEST_F(MarshalTest, AnObjectWithoutAManagerQueuesNothing) {
    ComPtr<IUserAuthenticationDatabase> orphan(new CProbe(nullptr));
    tarpon_test::DebugCapture capture;
    // A null result pointer on a running loop also gives E_POINTER, but leaves an error line. The
    // empty capture is what shows that LookupPasswordImpl was never reached.
    EXPECT_EQ(orphan->LookupPassword(nullptr, nullptr), E_POINTER);
    EXPECT_TRUE(capture.Lines().empty());
}

namespace {

// A host object that claims to be one of the module's.
class FakeInternal : public IUserAuthenticationDatabase, public IInternalObject {
public:
    // The address is whatever the test chooses; get_This reports it as if it were the object's
    // own.
    explicit FakeInternal(ULONG_PTR address) : mAddress(address) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IInternalObject::iid) {
            *ppv = static_cast<IInternalObject*>(this);
            // Counts the reference handed out, so that the test can see whether it is given back.
            ++refs;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Never deletes, because the tests keep these objects on the stack.
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    HRESULT AddUserRecord(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT RemoveUserRecord(BSTR) override { return E_NOTIMPL; }
    HRESULT LookupPassword(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT get_This(ULONG_PTR* pVal) override {
        *pVal = mAddress;
        return S_OK;
    }
    int refs = 1;

private:
    ULONG_PTR mAddress;
};

// Turns the ComError that ImplementationOf throws into a result code. On failure the assignment is
// not reached, so the caller's pointer keeps its old value.
HRESULT Resolve(IUserAuthenticationDatabase* argument, CProbe** out) {
    try {
        *out = tarpon::ImplementationOf<CProbe>(argument);
        return S_OK;
    } catch (const tarpon::ComError& e) {
        return e.Hr();
    }
}

}  // namespace

TEST_F(MarshalTest, ArgumentsAreTurnedBackOnlyIntoLiveObjectsOfTheirClass) {
    tarpon_test::DebugCapture capture;
    CProbe* found = nullptr;
    EXPECT_EQ(Resolve(probeRef.Get(), &found), S_OK);
    EXPECT_EQ(found, probe);

    // Cleared so that the null check at the end shows that none of the failed attempts stored an
    // object.
    found = nullptr;
    EXPECT_EQ(Resolve(nullptr, &found), E_POINTER);
    // Host objects: one that is not the module's, one that names a made-up
    // address, and one that names a live object of another class.
    FakeInternal bogus(0x1234);
    EXPECT_EQ(Resolve(&bogus, &found), E_POINTER);
    EXPECT_EQ(bogus.refs, 1);  // the reference taken by the query was given back
    // A real, live address, but of a manager: being alive is not enough, the class has to match as
    // well.
    ULONG_PTR managerAddress = 0;
    ComPtr<IInternalObject> managerInternal;
    ASSERT_EQ(managerRef->QueryInterface(IInternalObject::iid, managerInternal.ReceiveVoid()), S_OK);
    ASSERT_EQ(managerInternal->get_This(&managerAddress), S_OK);
    FakeInternal otherClass(managerAddress);
    EXPECT_EQ(Resolve(&otherClass, &found), E_POINTER);
    EXPECT_EQ(found, nullptr);
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(MarshalTest, ThisIsStablePerObjectAndDistinctAcrossObjects) {
    ComPtr<IInternalObject> a, b;
    ASSERT_EQ(probeRef->QueryInterface(IInternalObject::iid, a.ReceiveVoid()), S_OK);
    ASSERT_EQ(managerRef->QueryInterface(IInternalObject::iid, b.ReceiveVoid()), S_OK);
    ULONG_PTR first = 0, second = 0, other = 0;
    ASSERT_EQ(a->get_This(&first), S_OK);
    ASSERT_EQ(a->get_This(&second), S_OK);
    ASSERT_EQ(b->get_This(&other), S_OK);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);

    tarpon_test::DebugCapture capture;
    // This check sits in the code shared by the component objects, so the line carries
    // InternalObject and not Probe.
    EXPECT_EQ(a->get_This(nullptr), E_POINTER);
    EXPECT_EQ(capture.Count(tarpon_test::ErrorLinePattern("InternalObject", 0x80004003)), 1u);
}

TEST_F(MarshalTest, QueryInterfaceAnswersForTheClassInterfacesOnly) {
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(probeRef->QueryInterface(IUnknown::iid, unknown.ReceiveVoid()), S_OK);
    // COM identifies an object by its IUnknown pointer; here it has the same address as the
    // object's main interface.
    EXPECT_EQ(static_cast<void*>(unknown.Get()), static_cast<void*>(probeRef.Get()));
    ComPtr<IDispatch> dispatch;
    EXPECT_EQ(probeRef->QueryInterface(IDispatch::iid, dispatch.ReceiveVoid()), S_OK);
    // Starts at 7 so that the 0 read below must have been written by the call.
    UINT count = 7;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(dispatch->GetIDsOfNames(IUnknown::iid, nullptr, 0, 0, nullptr), E_NOTIMPL);
    ComPtr<IProvideClassInfo> info;
    EXPECT_EQ(probeRef->QueryInterface(IProvideClassInfo::iid, info.ReceiveVoid()), S_OK);
    ComPtr<IManager> notThis;
    EXPECT_EQ(probeRef->QueryInterface(IManager::iid, notThis.ReceiveVoid()), E_NOINTERFACE);
    EXPECT_FALSE(notThis);
}
