// The host's user table for digest authentication.
#include "server/UserAuthenticationDatabaseImpl.h"

#include <mutex>
#include <string>

#include <liveMedia.hh>

#include "core/Marshal.h"
#include "core/RunClose.h"
#include "platform/Bstr.h"

namespace tarpon {

namespace {

constexpr char kSourceFile[] = "UserAuthenticationDatabaseImpl";

// The library table needs a text key: a null user name is the empty name.
const char* UserKey(const NarrowString& name) { return name.IsNull() ? "" : name.CStr(); }

}  // namespace

CUserAuthenticationDatabase::~CUserAuthenticationDatabase() {
    if (mDatabase == nullptr) return;
    // A running server of this manager reads the table on the loop thread.
    RunClose(mLoop.Get(), &DeleteDatabaseOnLoop, this);
}

namespace {

// The library table, readable from every loop of a server that spreads its
// viewers over several (server/ServerLoops.h) while the manager's loop
// changes it.  A password found is copied for the calling thread: the
// library reads it right away, and a removal on another thread may free the
// table's copy meanwhile.
class CSharedUserTable final : public UserAuthenticationDatabase {
public:
    explicit CSharedUserTable(char const* realm) : UserAuthenticationDatabase(realm, False) {}

    void addUserRecord(char const* username, char const* password) override {
        std::lock_guard<std::mutex> lock(mLock);
        UserAuthenticationDatabase::addUserRecord(username, password);
    }
    void removeUserRecord(char const* username) override {
        std::lock_guard<std::mutex> lock(mLock);
        UserAuthenticationDatabase::removeUserRecord(username);
    }
    char const* lookupPassword(char const* username) override {
        thread_local std::string found;
        std::lock_guard<std::mutex> lock(mLock);
        char const* password = UserAuthenticationDatabase::lookupPassword(username);
        if (password == nullptr) return nullptr;
        found = password;
        return found.c_str();
    }

private:
    std::mutex mLock;  // guards the library's table; nothing is called under it but the table's own code
};

}  // namespace

void CUserAuthenticationDatabase::DeleteDatabaseOnLoop(void* self) {
    auto* database = static_cast<CUserAuthenticationDatabase*>(self);
    delete database->mDatabase;
    database->mDatabase = nullptr;
}

void CUserAuthenticationDatabase::Initialize(CLoop* loop, BSTR realm) {
    delete mDatabase;
    mDatabase = nullptr;
    const NarrowString text = NarrowFromBstr(realm);
    mDatabase = new CSharedUserTable(text.CStr());
    mLoop = loop;
}

HRESULT CUserAuthenticationDatabase::AddUserRecord(BSTR userName, BSTR password) {
    return MarshalCall(this, &CUserAuthenticationDatabase::AddUserRecordImpl, userName, password);
}

HRESULT CUserAuthenticationDatabase::RemoveUserRecord(BSTR userName) {
    return MarshalCall(this, &CUserAuthenticationDatabase::RemoveUserRecordImpl, userName);
}

HRESULT CUserAuthenticationDatabase::LookupPassword(BSTR userName, BSTR* password) {
    return MarshalCall(this, &CUserAuthenticationDatabase::LookupPasswordImpl, userName, password);
}

HRESULT CUserAuthenticationDatabase::AddUserRecordImpl(BSTR userName, BSTR password) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CUserAuthenticationDatabase::AddUserRecordImpl", [&]() -> HRESULT {
        CHECK_POINTER(mDatabase);
        const NarrowString name = NarrowFromBstr(userName);
        const NarrowString secret = NarrowFromBstr(password);
        // The library copies the password; a null one is stored as empty.
        mDatabase->addUserRecord(UserKey(name), secret.IsNull() ? "" : secret.CStr());
        return S_OK;
    });
}

HRESULT CUserAuthenticationDatabase::RemoveUserRecordImpl(BSTR userName) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CUserAuthenticationDatabase::RemoveUserRecordImpl", [&]() -> HRESULT {
        CHECK_POINTER(mDatabase);
        const NarrowString name = NarrowFromBstr(userName);
        mDatabase->removeUserRecord(UserKey(name));
        mPublishers.erase(UserKey(name));
        return S_OK;
    });
}

HRESULT CUserAuthenticationDatabase::LookupPasswordImpl(BSTR userName, BSTR* password) {
    TARPON_DCHECK_ON_LOOP(mLoop);
    return Guard("CUserAuthenticationDatabase::LookupPasswordImpl", [&]() -> HRESULT {
        CHECK_POINTER(password);
        CHECK_POINTER(mDatabase);
        const NarrowString name = NarrowFromBstr(userName);
        const char* found = mDatabase->lookupPassword(UserKey(name));
        BSTR result = nullptr;
        if (found != nullptr) {
            result = BstrFromNarrow(found);
            CHECK_HR(result != nullptr ? S_OK : E_OUTOFMEMORY);
        }
        *password = result;
        return S_OK;
    });
}

HRESULT CUserAuthenticationDatabase::SetPublishRight(BSTR userName, VARIANT_BOOL mayPublish) {
    return MarshalCall(this, &CUserAuthenticationDatabase::SetPublishRightImpl, userName, mayPublish);
}

HRESULT CUserAuthenticationDatabase::GetPublishRight(BSTR userName, VARIANT_BOOL* mayPublish) {
    return MarshalCall(this, &CUserAuthenticationDatabase::GetPublishRightImpl, userName, mayPublish);
}

HRESULT CUserAuthenticationDatabase::SetPublishRightImpl(BSTR userName, VARIANT_BOOL mayPublish) {
    return Guard("CUserAuthenticationDatabase::SetPublishRightImpl", [&]() -> HRESULT {
        CHECK_POINTER(mDatabase);
        const NarrowString name = NarrowFromBstr(userName);
        if (mayPublish != VARIANT_FALSE) {
            mPublishers.insert(UserKey(name));
        } else {
            mPublishers.erase(UserKey(name));
        }
        return S_OK;
    });
}

HRESULT CUserAuthenticationDatabase::GetPublishRightImpl(BSTR userName, VARIANT_BOOL* mayPublish) {
    return Guard("CUserAuthenticationDatabase::GetPublishRightImpl", [&]() -> HRESULT {
        CHECK_POINTER(mayPublish);
        CHECK_POINTER(mDatabase);
        const NarrowString name = NarrowFromBstr(userName);
        *mayPublish = MayPublish(UserKey(name)) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    });
}

}  // namespace tarpon
