// CUserAuthenticationDatabase: a user table for digest authentication
// (IUserAuthenticationDatabase), wrapping one library
// UserAuthenticationDatabase whose passwords are kept as the host gave them.
//
// Created by IManager::CreateUserAuthenticationDatabase; its three methods
// are marshalled to the manager's loop thread, the thread on which servers
// made with it read the table.  The host keeps it alive longer than those
// servers.  Also answers IUserPublishRights (QueryInterface), marshalled the
// same way: which users may push streams to those servers.
#pragma once

#include <set>
#include <string>

#include <tarpon/Tarpon.h>

#include "core/ComObject.h"
#include "core/Loop.h"

class UserAuthenticationDatabase;

namespace tarpon {

class CLoop;

class CUserAuthenticationDatabase
    : public ComObject<IUserAuthenticationDatabase, ClassKind::UserAuthenticationDatabase, IUserPublishRights> {
public:
    CUserAuthenticationDatabase() = default;

    // IUserAuthenticationDatabase (marshalled)
    HRESULT AddUserRecord(BSTR userName, BSTR password) override;
    HRESULT RemoveUserRecord(BSTR userName) override;
    HRESULT LookupPassword(BSTR userName, BSTR* password) override;

    // IUserPublishRights (marshalled)
    HRESULT SetPublishRight(BSTR userName, VARIANT_BOOL mayPublish) override;
    HRESULT GetPublishRight(BSTR userName, VARIANT_BOOL* mayPublish) override;
    virtual HRESULT SetPublishRightImpl(BSTR userName, VARIANT_BOOL mayPublish);
    virtual HRESULT GetPublishRightImpl(BSTR userName, VARIANT_BOOL* mayPublish);

    // Whether userName holds the publish right.  Loop thread.
    bool MayPublish(const std::string& userName) const { return mPublishers.count(userName) != 0; }

    virtual HRESULT AddUserRecordImpl(BSTR userName, BSTR password);
    virtual HRESULT RemoveUserRecordImpl(BSTR userName);
    virtual HRESULT LookupPasswordImpl(BSTR userName, BSTR* password);

    // Set-up, on the loop thread.  loop is borrowed for the call; the table
    // then owns a reference on it (mLoop).  A null realm gives the library's
    // default realm.
    void Initialize(CLoop* loop, BSTR realm);

    CLoop* MarshalLoop() { return mLoop.Get(); }
    // The library table, for servers made with this database (borrowed).
    UserAuthenticationDatabase* Database() const { return mDatabase; }

protected:
    ~CUserAuthenticationDatabase() override;

private:
    static void DeleteDatabaseOnLoop(void* self);

    LoopRef mLoop;                                    // owns one reference
    UserAuthenticationDatabase* mDatabase = nullptr;  // owns; loop thread only
    std::set<std::string> mPublishers;                // users with the publish right; loop thread only
};

}  // namespace tarpon
