// The module's entry points: class objects, unloading and the ProgID table.
#include <gtest/gtest.h>

#include <string>

#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

#include "module/ClassTable.h"

using tarpon::ComPtr;

// Follows the way a host reaches the module: a ProgID gives a CLSID, the CLSID a class object, and
// the class object a manager. The unload checks depend on a count shared by the whole process, so
// they hold only if no object or lock is left from earlier tests. For the same reason the steps in
// the class-object test must keep their order, as each answer reflects what is alive at that
// moment.
TEST(Module, EveryClassHasBothProgIdsAndTheServerKeepsItsOddPair) {
    struct Row {
        const char* versioned;
        const char* independent;
        const CLSID* clsid;
    };
    const Row rows[] = {
        {"Tarpon.Manager.1", "Tarpon.Manager", &CLSID_Manager},
        {"Tarpon.Client.1", "Tarpon.Client", &CLSID_Client},
        {"Tarpon.MediaSubsession.1", "Tarpon.MediaSubsession", &CLSID_MediaSubsession},
        {"Tarpon.MediaSession.1", "Tarpon.MediaSession", &CLSID_MediaSession},
        {"Tarpon.EnumMediaSubsessions.1", "Tarpon.EnumMediaSubsessions", &CLSID_EnumMediaSubsessions},
        {"Tarpon.RTSPServer.1", "Tarpon.Server", &CLSID_Server},
        {"Tarpon.ServerMediaSession.1", "Tarpon.ServerMediaSession", &CLSID_ServerMediaSession},
        {"Tarpon.ServerMediaSubsession.1", "Tarpon.ServerMediaSubsession", &CLSID_ServerMediaSubsession},
        {"Tarpon.UserAuthenticationDatabase.1", "Tarpon.UserAuthenticationDatabase", &CLSID_UserAuthenticationDatabase},
    };
    size_t count = 0;
    tarpon::ClassEntries(&count);
    // Matches the nine rows above, so a class added to the module without a row here fails the
    // test.
    EXPECT_EQ(count, 9u);
    for (const Row& r : rows) {
        CLSID a{}, b{};
        EXPECT_EQ(TarponCLSIDFromProgID(r.versioned, &a), S_OK) << r.versioned;
        EXPECT_EQ(TarponCLSIDFromProgID(r.independent, &b), S_OK) << r.independent;
        EXPECT_TRUE(a == *r.clsid) << r.versioned;
        EXPECT_TRUE(b == *r.clsid) << r.independent;
        EXPECT_NE(tarpon::FindClass(*r.clsid), nullptr) << r.versioned;
    }
    CLSID unused{};
    // The server's versioned name does not become its independent one by dropping ".1": only
    // "Tarpon.Server" is known.
    EXPECT_EQ(TarponCLSIDFromProgID("Tarpon.RTSPServer", &unused), REGDB_E_CLASSNOTREG);
    // Names are compared with case, so the lower-case spelling is not found.
    EXPECT_EQ(TarponCLSIDFromProgID("tarpon.manager.1", &unused), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(TarponCLSIDFromProgID(nullptr, &unused), E_POINTER);
    EXPECT_EQ(TarponCLSIDFromProgID("Tarpon.Manager", nullptr), E_POINTER);
    EXPECT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(DllUnregisterServer(), S_OK);
}

TEST(Module, ClassObjectsMakeObjectsAndKeepTheModuleLoaded) {
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_Manager, IClassFactory::iid, factory.ReceiveVoid()), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);  // an unlocked class object does not count

    ComPtr<IManager> manager;
    ASSERT_EQ(factory->CreateInstance(nullptr, IManager::iid, manager.ReceiveVoid()), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    ComPtr<IManager> second;
    ASSERT_EQ(factory->CreateInstance(nullptr, IManager::iid, second.ReceiveVoid()), S_OK);
    manager.Reset();
    // The second manager alone still holds the module; only when it goes too does the answer
    // change to S_OK.
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    second.Reset();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    // A lock keeps the module loaded even with no object alive, until the matching unlock.
    EXPECT_EQ(factory->LockServer(1), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(0), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    // Aggregation is not supported; unknown interfaces and classes are refused.
    ComPtr<IUnknown> outer;
    ComPtr<IUnknown> aggregated;
    // A real object serves as the outer one, so the refusal is due to aggregation and not to a bad
    // pointer.
    ASSERT_EQ(factory->CreateInstance(nullptr, IUnknown::iid, outer.ReceiveVoid()), S_OK);
    EXPECT_EQ(factory->CreateInstance(outer.Get(), IUnknown::iid, aggregated.ReceiveVoid()), CLASS_E_NOAGGREGATION);
    ComPtr<IClient> wrong;
    EXPECT_EQ(factory->CreateInstance(nullptr, IClient::iid, wrong.ReceiveVoid()), E_NOINTERFACE);
    outer.Reset();
    // Also shows that the two refused creations left no object behind, since one would still be
    // counted.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    // A made-up class ID that matches no row of the class table.
    const GUID unknownClass = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    void* nothing = nullptr;
    EXPECT_EQ(DllGetClassObject(unknownClass, IClassFactory::iid, &nothing), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(nothing, nullptr);
}

TEST(Module, ABareManagerFromTheClassObjectWorks) {
    CLSID clsid{};
    ASSERT_EQ(TarponCLSIDFromProgID("Tarpon.Manager", &clsid), S_OK);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(DllGetClassObject(clsid, IClassFactory::iid, factory.ReceiveVoid()), S_OK);
    ComPtr<IManager> manager;
    ASSERT_EQ(factory->CreateInstance(nullptr, IManager::iid, manager.ReceiveVoid()), S_OK);
    ULONG size = 0;
    EXPECT_EQ(manager->get_OutPacketBufferMaxSize(&size), S_OK);
    // The limit is shared by the process, so this expects that any test that changed it has put it
    // back.
    EXPECT_EQ(size, 3110400u);
    EXPECT_EQ(manager->Run(), S_OK);
    EXPECT_EQ(manager->Stop(), S_OK);
}
