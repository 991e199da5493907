// The loops beyond the manager's that carry a server's viewers, and their copies of its streams.
#include "server/ServerLoops.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "core/PostedFunction.h"
#include "publishing/MyServerMediaSubsession.h"
#include "publishing/ServerMediaSubsessionImpl.h"
#include "server/MyServerMediaSession.h"

namespace tarpon {

namespace {

constexpr char kSourceFile[] = "ServerImpl";

}  // namespace

// Carries one track reference from the manager's loop to another loop inside a posted task. If the
// task never runs, or the copy can't take the track, the destructor gives the reference back, so
// each recipe accounts for exactly one.
struct CServerLoops::TrackRecipe {
    CServerMediaSubsession* track = nullptr;  // owns one reference until handed to a copy
    CTrackKind* kind = nullptr;               // borrowed: the track's
    unsigned short port = 0;
    unsigned estBitrate = 0;

    TrackRecipe() = default;
    explicit TrackRecipe(CMyServerMediaSubsession& from)
        : track(from.Owner()), kind(&from.Kind()), port(from.InitialPort()), estBitrate(from.EstBitrate()) {
        track->AddLibraryRef();
    }
    // Declaring this copy constructor suppresses the implicit move, so a growing vector or a
    // relocated task takes a further reference and the old recipe's destructor drops its own.
    TrackRecipe(const TrackRecipe& other)
        : track(other.track), kind(other.kind), port(other.port), estBitrate(other.estBitrate) {
        if (track != nullptr) track->AddLibraryRef();
    }
    TrackRecipe& operator=(const TrackRecipe&) = delete;
    ~TrackRecipe() {
        if (track == nullptr) return;
        // As a copy gives its tracks back (MyServerMediaSession.cpp).
        CServerMediaSubsession* held = track;
        // The release belongs on the track's own loop. The task captures held by value because
        // this recipe is gone when it runs; if posting fails, the reference is dropped here
        // instead.
        if (CLoop::Current() == &held->Loop() || !PostFunction(held->Loop(), [held] { held->ReleaseLibraryRef(); })) {
            held->ReleaseLibraryRef();
        }
    }
    // Makes the track's subsession in env and files it with copy, which
    // then keeps the track.
    void AddTo(CMyServerMediaSession& copy) {
        // The subsession lives in the copy's environment but refers to the original track and
        // kind. On failure track stays set, so the destructor still releases it.
        CMyServerMediaSubsession* subsession =
            CMyServerMediaSubsession::createNew(copy.envir(), track, *kind, port, estBitrate);
        if (subsession == nullptr) return;
        if (!copy.addSubsession(subsession)) {
            // A subsession the copy did not take has no other owner, so it is closed here.
            Medium::close(subsession);
            return;
        }
        copy.KeepTrack(track);
        // The reference now belongs to the copy; clearing the pointer stops the destructor
        // releasing it a second time. A recipe can therefore be used for one copy only.
        track = nullptr;
    }
};

HRESULT CServerLoops::Resolve(ULONG requested, ULONG* count) {
    // A refused request leaves *count untouched.
    if (requested > kMaxLoops) return E_INVALIDARG;
    if (requested != 0) {
        *count = requested;
        return S_OK;
    }
    // hardware_concurrency may return 0 when the number is unknown, which becomes 1 loop; 8 cores
    // give 8 and 32 give 16. Only an explicit request can go from 17 to 64.
    const unsigned cores = std::thread::hardware_concurrency();
    *count = cores == 0 ? 1 : (cores > kMaxLoopsPerCore ? kMaxLoopsPerCore : cores);
    return S_OK;
}

unsigned CServerLoops::LoopIndexFor(const struct sockaddr_storage& address, unsigned count) {
    // Also keeps a count of 0 away from the modulo below.
    if (count <= 1) return 0;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    if (address.ss_family == AF_INET) {
        bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr);
        length = 4;
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        bytes = reinterpret_cast<const uint8_t*>(&in6);
        length = 16;
        // A mapped address holds the IPv4 address in its last four bytes, in the same network
        // order as sin_addr, so both forms hash the same bytes.
        if (IN6_IS_ADDR_V4MAPPED(&in6)) {
            bytes += 12;
            length = 4;
        }
    } else {
        return 0;
    }
    // FNV-1a: neighbouring addresses (a test's 127.0.0.x, a subnet's hosts)
    // spread over every loop.
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return unsigned(hash % count);
}

CServerLoops::CServerLoops(CMyRTSPServer& home, UserAuthenticationDatabase* database, unsigned reclamationSeconds)
    : mHome(home), mDatabase(database), mReclamationSeconds(reclamationSeconds) {}

CServerLoops::~CServerLoops() { Close(); }

void CServerLoops::Start(unsigned count) {
    TARPON_DCHECK_ON_LOOP(&mHome.Loop());
    Close();
    try {
        // Index 0 is the manager's loop, so a count of 3 makes loops 1 and 2, and a count of 0 or
        // 1 makes none.
        for (unsigned i = 1; i < count; ++i) {
            Extra extra;
            extra.loop = new CLoop();
            // Recorded before it is started, so that Close finds and releases it if a later step
            // throws.
            mExtras.push_back(extra);
            CHECK_HR(extra.loop->Start());
            mHome.Loop().AddFollower(extra.loop);
            struct Make {
                CServerLoops* self;
                Extra* extra;
                bool made;
            } make{this, &mExtras.back(), false};
            // The server is made on the thread that will run it. This call waits, which keeps make
            // on the stack and the pointer into mExtras valid until the next push_back.
            extra.loop->RunOnLoop(
                [](void* context) {
                    auto* m = static_cast<Make*>(context);
                    CLoop& loop = *m->extra->loop;
                    m->extra->server = CMyRTSPServer::createCopy(
                        *loop.Environment(), loop, m->self->mHome, m->self->mDatabase, m->self->mReclamationSeconds);
                    m->made = m->extra->server != nullptr;
                },
                &make);
            CHECK_HR(make.made ? S_OK : E_OUTOFMEMORY);
        }
        // Limits and TLS are posted ahead of the streams, so each loop has them in place before it
        // has anything to serve.
        SetLimits(mHome.RequestTimeout(), mHome.IdleTimeout(), mHome.MaxConnectionsPerAddress());
        if (mHome.TlsEnabled()) ServeTls(mHome.Tls());
        for (CMyServerMediaSession* stream : mHome.Streams()) FileStream(*stream);
    } catch (...) {
        Close();
        throw;
    }
}

void CServerLoops::Close() {
    std::vector<Extra> extras;
    // Emptied first, so a second Close, or a host callback that comes back into this object, finds
    // no loops to use.
    extras.swap(mExtras);
    for (Extra& extra : extras) {
        // Null when Start failed before this loop's server was made.
        if (extra.server != nullptr) {
            struct Closing {
                CMyRTSPServer* server;
                std::vector<std::function<void()>> callbacks;
            } closing{extra.server, {}};
            extra.loop->RunOnLoop(
                [](void* context) {
                    auto* c = static_cast<Closing*>(context);
                    // While this is set, leave callbacks gather in closing instead of being
                    // posted. It is reset before the task ends because closing is a local of the
                    // waiting thread.
                    CMyServerMediaSession::Collector() = &c->callbacks;
                    c->server->SayGoodbyeToAll();
                    Medium::close(c->server);
                    CMyServerMediaSession::Collector() = nullptr;
                },
                &closing);
            // The viewers' leave callbacks, here on the home loop, before
            // the host's release returns.
            for (auto& callback : closing.callbacks) callback();
        }
        // The manager's loop must forget the follower before the reference on it is dropped.
        mHome.Loop().RemoveFollower(extra.loop);
        extra.loop->Stop();
        extra.loop->Release();
    }
}

unsigned CServerLoops::ConnectionCount() const {
    unsigned total = 0;
    for (const Extra& extra : mExtras) total += extra.server->OpenConnections();
    return total + mHandedOver.load(std::memory_order_acquire);
}

void CServerLoops::Hand(unsigned index, int socket, const struct sockaddr_storage& address) {
    // Loop 1 is the first entry. Index 0 wraps to a huge value, so at() throws for it as for one
    // past the end.
    Extra& extra = mExtras.at(index - 1);
    CMyRTSPServer* server = extra.server;
    // Counted from the accept until its loop has made the connection (and
    // counts it itself); a hand-over that loop never runs (stopped, or out
    // of memory) closes the socket.  The count outlives every task: the
    // loops are stopped and their tasks discarded before this object goes.
    struct Handed {
        std::atomic<unsigned>* count;
        int socket;
        Handed(std::atomic<unsigned>* c, int s) : count(c), socket(s) {
            count->fetch_add(1, std::memory_order_acq_rel);
        }
        // The moved-from object is left with no count and no socket, so one Handed alone closes
        // and counts down.
        Handed(Handed&& other) noexcept
            : count(std::exchange(other.count, nullptr)), socket(std::exchange(other.socket, -1)) {}
        Handed(const Handed&) = delete;
        ~Handed() {
            if (socket >= 0) ::close(socket);
            if (count != nullptr) count->fetch_sub(1, std::memory_order_acq_rel);
        }
    };
    PostFunction(*extra.loop, [server, handed = Handed(&mHandedOver, socket), address]() mutable {
        // Adopt takes over the socket; the -1 left behind makes the destructor only lower the
        // count, once the task is destroyed.
        server->Adopt(std::exchange(handed.socket, -1), address);
    });
}

std::vector<CServerLoops::TrackRecipe> CServerLoops::RecipesOf(CMyServerMediaSession& stream) {
    std::vector<TrackRecipe> recipes;
    ServerMediaSubsessionIterator tracks(stream);
    while (ServerMediaSubsession* track = tracks.next()) {
        auto* ours = dynamic_cast<CMyServerMediaSubsession*>(track);
        // Tracks of another type, or whose owner is gone, are left out of the copies.
        if (ours != nullptr && ours->Owner() != nullptr) recipes.emplace_back(*ours);
    }
    return recipes;
}

void CServerLoops::FileStream(CMyServerMediaSession& stream) {
    for (Extra& extra : mExtras) FileStreamOn(extra, stream);
}

void CServerLoops::FileStreamOn(Extra& extra, CMyServerMediaSession& stream) {
    // Later tasks find the copy by this link, so a stream without one is not filed.
    CHECK_POINTER(stream.Link().get());
    CMyRTSPServer* server = extra.server;
    // The task runs after this call returns, so it needs its own strings. The flags keep a null
    // text distinct from an empty one.
    struct Texts {
        std::string name;
        bool hasInfo, hasDescription;
        std::string info, description;
    } texts{stream.streamName() != nullptr ? stream.streamName() : "", stream.Info() != nullptr,
        stream.Description() != nullptr, stream.Info() != nullptr ? stream.Info() : "",
        stream.Description() != nullptr ? stream.Description() : ""};
    // The recipes are built here, while the stream's tracks can be walked on their own loop.
    PostFunction(*extra.loop, [server, link = stream.Link(), texts, recipes = RecipesOf(stream)]() mutable {
        // The null owner means the copy reaches the host's stream through the link alone.
        CMyServerMediaSession* copy = CMyServerMediaSession::createNew(server->envir(), nullptr, texts.name.c_str(),
            texts.hasInfo ? texts.info.c_str() : nullptr, texts.hasDescription ? texts.description.c_str() : nullptr);
        if (copy == nullptr) return;
        copy->SetLink(link);
        for (TrackRecipe& recipe : recipes) recipe.AddTo(*copy);
        // Filed last, so a viewer who finds the copy sees it with its link and tracks.
        server->FileCopy(copy);
    });
}

void CServerLoops::AddTrack(CMyServerMediaSession& stream, CMyServerMediaSubsession& track) {
    if (track.Owner() == nullptr) return;
    for (Extra& extra : mExtras) {
        CMyRTSPServer* server = extra.server;
        // Each loop's task gets its own recipe, and so its own reference on the track.
        PostFunction(*extra.loop, [server, link = stream.Link(), recipe = TrackRecipe(track)]() mutable {
            // No copy is found if the stream has ended or been replaced there; the recipe then
            // just drops its reference.
            if (CMyServerMediaSession* copy = server->CopyOf(link.get())) recipe.AddTo(*copy);
        });
    }
}

void CServerLoops::EndStream(CMyServerMediaSession& stream) {
    for (Extra& extra : mExtras) {
        CMyRTSPServer* server = extra.server;
        // The captured link outlives the stream, and searching by it rather than by name spares a
        // newer stream that took the same name.
        PostFunction(*extra.loop, [server, link = stream.Link()] {
            if (CMyServerMediaSession* copy = server->CopyOf(link.get())) server->EndStream(copy);
        });
    }
}

void CServerLoops::ServeTls(const CMyRTSPServer::TlsSetup& setup) {
    for (Extra& extra : mExtras) {
        CMyRTSPServer* server = extra.server;
        PostFunction(*extra.loop, [server, setup] { server->ServeTlsLike(setup); });
    }
}

void CServerLoops::SetLimits(unsigned requestTimeoutMs, unsigned idleTimeoutMs, unsigned maxPerAddress) {
    for (Extra& extra : mExtras) {
        CMyRTSPServer* server = extra.server;
        // The per-address bound can be applied by each loop separately, because an address is
        // always sent to the same loop.
        PostFunction(*extra.loop, [server, requestTimeoutMs, idleTimeoutMs, maxPerAddress] {
            server->SetRequestTimeout(requestTimeoutMs);
            server->SetIdleTimeout(idleTimeoutMs);
            server->SetMaxConnectionsPerAddress(maxPerAddress);
        });
    }
}

}  // namespace tarpon
