// Objects that a host implements, for tests that own them on their stack: a
// reference-counted viewer callback, and a user table, stream and track of
// the host's own making that the module must refuse.
#pragma once

#include <atomic>

#include <tarpon/HostObject.h>
#include <tarpon/Tarpon.h>

namespace tarpon_test {

// A host object that lives on the test's stack: the public helper's
// QueryInterface (tarpon::HostObject), with a count the test can read and
// no delete at the last Release.  It starts with the test's one reference.
template <class First, class... Others>
class HostObject : public tarpon::HostObject<First, Others...> {
public:
    ULONG AddRef() override { return ++mRefs; }
    ULONG Release() override { return --mRefs; }
    ULONG Refs() const { return mRefs; }

protected:
    std::atomic<ULONG> mRefs{1};
};

template <class I>
class HostDispatchObject : public HostObject<I> {
public:
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
};

class HostCallback : public HostObject<IServerMediaSessionCB> {
public:
    HRESULT OnJoinSession(BSTR, ULONG) override { return S_OK; }
    HRESULT OnLeaveSession(BSTR, ULONG) override { return S_OK; }
    HRESULT OnSetParameter(BSTR, BSTR) override { return S_OK; }
    HRESULT OnGetParameter(BSTR, BSTR*) override { return S_OK; }
};

class HostUserTable : public HostDispatchObject<IUserAuthenticationDatabase> {
public:
    HRESULT AddUserRecord(BSTR, BSTR) override { return S_OK; }
    HRESULT RemoveUserRecord(BSTR) override { return S_OK; }
    HRESULT LookupPassword(BSTR, BSTR*) override { return S_OK; }
};

class HostSession : public HostDispatchObject<IServerMediaSession> {
public:
    HRESULT AddSubsession(IServerMediaSubsession*) override { return S_OK; }
    HRESULT SetCallback(IServerMediaSessionCB*) override { return S_OK; }
};

class HostTrack : public HostDispatchObject<IServerMediaSubsession> {
public:
    HRESULT AddFrame(BYTE*, ULONG, BYTE*, ULONG, hyper) override { return S_OK; }
    HRESULT get_SourceInfo(tagSOURCE_INFO*) override { return S_OK; }
};

}  // namespace tarpon_test
