// Pieces for running our own server and our own client against each other in
// one process: a published one-track stream on one manager, a viewer that
// plays it through the client interfaces of another manager into the kit's
// FrameRecorder, and an MPEG-4 Visual clip made by Debian's ffmpeg.  Shared by tests/interop and the bench programs, so
// it uses no test framework: failures come back as text.
//
// Threads: everything here is called from the host (main) thread.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

#include "support/Basics.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/FrameRecorder.h"
#include "support/Media.h"

namespace tarpon_test {

using tarpon::ComPtr;

// Wall-clock time in microseconds since 1970, the clock AddFrame stamps
// frames with.
inline int64_t WallMicroseconds() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return int64_t(now.tv_sec) * 1000000 + now.tv_usec;
}

inline int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A server on a free loopback port publishing one stream "live" with one
// track, optionally with an HTTP tunnelling port.  The objects are released
// with this one; the manager must outlive it.
class PublishedStream {
public:
    using MakeTrack = std::function<HRESULT(IManager*, IServerMediaSubsession**)>;

    // Empty on success, otherwise what went wrong.
    std::string Start(IManager* manager, const MakeTrack& makeTrack, bool http) {
        for (int attempt = 0; attempt < 5 && !mServer; ++attempt) {
            mPort = FreePort();
            manager->CreateServer(mPort, nullptr, 0, mServer.Receive());
        }
        if (!mServer) return "no server could listen on a free port";
        Text name("live"), info("tarpon client-server stream"), description("Tarpon");
        HRESULT hr = manager->CreateServerMediaSession(name, info, description, mSession.Receive());
        if (hr != S_OK) return "CreateServerMediaSession failed: " + Hex(hr);
        hr = makeTrack(manager, mTrack.Receive());
        if (hr != S_OK || !mTrack) return "creating the track failed: " + Hex(hr);
        hr = mSession->AddSubsession(mTrack.Get());
        if (hr != S_OK) return "AddSubsession failed: " + Hex(hr);
        hr = mServer->AddServerMediaSession(mSession.Get());
        if (hr != S_OK) return "AddServerMediaSession failed: " + Hex(hr);
        if (http) {
            VARIANT_BOOL opened = VARIANT_FALSE;
            for (int attempt = 0; attempt < 5 && opened != VARIANT_TRUE; ++attempt) {
                mHttpPort = FreePort();
                hr = mServer->SetupRTSPOverHTTP(mHttpPort, &opened);
                if (hr != S_OK) return "SetupRTSPOverHTTP failed: " + Hex(hr);
            }
            if (opened != VARIANT_TRUE) return "no HTTP tunnelling port could be opened";
        }
        return "";
    }

    // Releases the server, the stream and the track, in that order.
    void Release() {
        mServer.Reset();
        mSession.Reset();
        mTrack.Reset();
    }

    // The URL a viewer opens: the RTSP port, or the tunnelling port.
    std::string Url(bool http) const {
        return "rtsp://127.0.0.1:" + std::to_string(http ? mHttpPort : mPort) + "/live";
    }
    // The RTSP port, or the tunnelling port.
    unsigned short Port(bool http) const { return http ? mHttpPort : mPort; }
    IServerMediaSubsession* Track() const { return mTrack.Get(); }
    int Viewers() const {
        tagSOURCE_INFO info{};
        mTrack->get_SourceInfo(&info);
        return info.mNumClients;
    }

    static std::string Hex(HRESULT hr) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", unsigned(hr));
        return text;
    }

private:
    unsigned short mPort = 0;
    unsigned short mHttpPort = 0;
    ComPtr<IServer> mServer;
    ComPtr<IServerMediaSession> mSession;
    ComPtr<IServerMediaSubsession> mTrack;
};

// Makes a video track of one format and size, 90 kHz clock, for
// PublishedStream::Start.
inline PublishedStream::MakeTrack VideoTrack(const std::string& format, ULONG width, ULONG height, ULONG estBitrate) {
    return [=](IManager* manager, IServerMediaSubsession** track) {
        Text name(format);
        return manager->CreateServerVideoSubsession(0, width, height, 90000, name, 0, estBitrate, track);
    };
}

// One viewer of a one-track stream through the client interfaces: DESCRIBE,
// media session, SETUP, StartPlaying into a recorder, PLAY.  Close (or the
// destructor) tears down and stops.  The recorder must outlive this object.
class Viewer {
public:
    struct Options {
        bool tcp = false;
        bool http = false;  // tunnel through the port named in url
    };

    ~Viewer() { Close(); }

    // Empty on success, otherwise what went wrong.
    std::string Open(IManager* manager, const std::string& url, const Options& options, FrameRecorder* recorder) {
        // A tunnelling client takes its HTTP port from its own name.
        Text name(options.http ? url.c_str() : "tarpon-client-server");
        HRESULT hr = manager->CreateClient(name, options.http ? 1 : 0, mClient.Receive());
        if (hr != S_OK) return "CreateClient failed: " + PublishedStream::Hex(hr);
        Text bstrUrl(url.c_str());
        BSTR sdp = nullptr;
        hr = mClient->Describe(bstrUrl, &sdp);
        if (hr != S_OK || sdp == nullptr) return "Describe failed: " + PublishedStream::Hex(hr);
        mSdp = Narrow(sdp);
        SysFreeString(sdp);
        Text sdpText(mSdp.c_str());
        hr = manager->CreateMediaSession(sdpText, mSession.Receive());
        if (hr != S_OK) return "CreateMediaSession failed: " + PublishedStream::Hex(hr);
        ComPtr<IEnumMediaSubsessions> tracks;
        hr = mSession->EnumMediaSubsessions(tracks.Receive());
        if (hr != S_OK) return "EnumMediaSubsessions failed: " + PublishedStream::Hex(hr);
        ULONG fetched = 0;
        hr = tracks->Next(1, mTrack.Receive(), &fetched);
        if (hr != S_OK || fetched != 1) return "the description has no track:\n" + mSdp;
        BSTR codec = nullptr;
        if (mTrack->get_CodecName(&codec) == S_OK) mCodec = Narrow(codec);
        SysFreeString(codec);
        hr = mClient->SetupMediaSubsession(mTrack.Get(), options.tcp ? 1 : 0);
        if (hr != S_OK) return "SetupMediaSubsession failed: " + PublishedStream::Hex(hr);
        hr = mTrack->StartPlaying(recorder);
        if (hr != S_OK) return "StartPlaying failed: " + PublishedStream::Hex(hr);
        mPlaying = true;
        hr = mClient->PlayMediaSession(mSession.Get());
        if (hr != S_OK) return "PlayMediaSession failed: " + PublishedStream::Hex(hr);
        return "";
    }

    void Close() {
        if (mClient && mSession) mClient->TeardownMediaSession(mSession.Get());
        if (mPlaying) mTrack->StopPlaying();
        mPlaying = false;
        mTrack.Reset();
        mSession.Reset();
        mClient.Reset();
    }

    const std::string& Sdp() const { return mSdp; }
    const std::string& Codec() const { return mCodec; }

private:
    ComPtr<IClient> mClient;
    ComPtr<IMediaSession> mSession;
    ComPtr<IMediaSubsession> mTrack;
    bool mPlaying = false;
    std::string mSdp;
    std::string mCodec;
};

}  // namespace tarpon_test
