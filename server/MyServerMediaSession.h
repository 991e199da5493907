// CMyServerMediaSession: the library session behind a published stream, with
// a link back to the CServerMediaSession that made it, through which client
// sessions reach the host's callback.  A server that spreads its viewers
// over several loops (server/ServerLoops.h) files a copy of the stream on
// each of its other loops: a session of that loop's environment with a
// subsession of each track, which has no owner of its own and reaches the
// host's callback through the stream's link, on the link's loop.
//
// Created by CServerMediaSession::Initialize on the loop thread; closed
// there by its CServerMediaSession while unpublished, afterwards by its
// server.  A copy is made and closed by its server, on its loop.  Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <liveMedia.hh>

#include "core/Loop.h"
#include "core/PostedFunction.h"

namespace tarpon {

class CMyRTSPServer;
class CServerMediaSession;
class CServerMediaSubsession;

// The way from a stream's copies to its component object, shared by the
// stream, its library session and every copy.  owner is read and cleared on
// home's thread only (cleared as the component object goes).
struct CStreamLink {
    CServerMediaSession* owner = nullptr;  // borrowed: null once the component object is going
    LoopRef home;                          // owns one reference: the loop the host's callbacks run on
};

class CMyServerMediaSession : public ServerMediaSession {
public:
    static CMyServerMediaSession* createNew(UsageEnvironment& env, CServerMediaSession* owner, char const* streamName,
        char const* info, char const* description) {
        return new CMyServerMediaSession(env, owner, streamName, info, description);
    }

    // The component object, or null once the host has released it while the
    // server still serves the stream: notifications then go nowhere.  Null
    // for a copy on another loop too (see ToOwner).
    CServerMediaSession* Owner() const { return mOwner; }
    void OwnerGone() { mOwner = nullptr; }

    // The server this stream was filed with (borrowed: a server closes its
    // streams before it goes), or null while unpublished.
    CMyRTSPServer* Server() const { return mServer; }
    void FiledWith(CMyRTSPServer* server) { mServer = server; }

    // The link shared with the copies; null before it is set.
    const std::shared_ptr<CStreamLink>& Link() const { return mLink; }
    void SetLink(std::shared_ptr<CStreamLink> link) { mLink = std::move(link); }
    // A copy keeps its tracks until its subsessions are gone, and gives them
    // back on their own loop.  One reference on track is handed over.
    void KeepTrack(CServerMediaSubsession* track) { mTracks.push_back(track); }
    // The info and description the stream was made with (null: none).
    const char* Info() const { return mHasInfo ? mInfo.c_str() : nullptr; }
    const char* Description() const { return mHasDescription ? mDescription.c_str() : nullptr; }

    // Runs emit(CServerMediaSession&) with the stream's component object: at
    // once on the stream's own loop, or as a task posted there from a copy
    // (emit is moved into it, with what it captured: the copy's viewers'
    // callbacks keep their order).  Nothing happens once the component
    // object is gone.
    template <class Emit>
    void ToOwner(Emit&& emit) {
        if (mOwner != nullptr) {
            emit(*mOwner);
            return;
        }
        if (!mLink || mLink->home == nullptr || mLink->home->IsLoopThread()) return;
        auto call = [link = mLink, emit = std::forward<Emit>(emit)]() mutable {
            if (link->owner != nullptr) emit(*link->owner);
        };
        if (std::vector<std::function<void()>>* collected = Collector()) {
            collected->emplace_back(std::move(call));
            return;
        }
        PostFunction(*mLink->home.Get(), std::move(call));
    }
    // While set on a thread, ToOwner from a copy keeps its calls there
    // rather than posting them: the home loop, waiting for a loop's server
    // to close, runs them itself once the close is over, so that they all
    // come before the host's release of the server returns.
    static std::vector<std::function<void()>>*& Collector() {
        thread_local std::vector<std::function<void()>>* collected = nullptr;
        return collected;
    }

protected:
    CMyServerMediaSession(UsageEnvironment& env, CServerMediaSession* owner, char const* streamName, char const* info,
        char const* description)
        : ServerMediaSession(env, streamName, info, description, False, nullptr),
          mOwner(owner),
          mHasInfo(info != nullptr),
          mInfo(info != nullptr ? info : ""),
          mHasDescription(description != nullptr),
          mDescription(description != nullptr ? description : "") {}
    ~CMyServerMediaSession() override;

private:
    CServerMediaSession* mOwner;  // borrowed: the owner destroys this session before it goes
    CMyRTSPServer* mServer = nullptr;
    std::shared_ptr<CStreamLink> mLink;
    const bool mHasInfo;
    const std::string mInfo;
    const bool mHasDescription;
    const std::string mDescription;
    // A copy's tracks (each owning one library reference), given back after its
    // subsessions, which point at them, are deleted.
    std::vector<CServerMediaSubsession*> mTracks;
};

}  // namespace tarpon
