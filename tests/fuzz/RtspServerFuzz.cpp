// libFuzzer target: request bytes into a running RTSP server of the real
// module and library, over loopback TCP.
//
// Input: one flags byte, then the bytes of up to four connections separated
// by "\r\n--\r\n", opened in order and held open together (so that the GET
// and POST halves of an HTTP tunnel meet).  Flags bit 0: the server with a
// user table (else the open one); bit 1: the HTTP tunnelling port (else the
// RTSP port).  Each stream serves "live" with an H.264 and an AAC track, and
// accepts pushed streams under other names (republished; the user table's
// "publisher" may push).  Requests, pipelining, interleaved '$' frames,
// SETUP/PLAY/TEARDOWN, ANNOUNCE/SETUP mode=record/RECORD and the tunnel's
// base64 all reach the library's parser and our handlers.
#include <cstring>
#include <vector>

#include "FuzzSupport.h"

namespace {

using namespace tarpon_test;

struct FuzzServer {
    IServer* server = nullptr;
    uint16_t rtspPort = 0;
    uint16_t httpPort = 0;
};

FuzzServer MakeServer(bool withUsers) {
    IManager* manager = Manager();
    FuzzServer result;
    IUserAuthenticationDatabase* users = nullptr;
    if (withUsers) {
        manager->CreateUserAuthenticationDatabase(Text("fuzz"), &users);
        users->AddUserRecord(Text("viewer"), Text("s3cret"));
        users->AddUserRecord(Text("publisher"), Text("s3cret"));
        IUserPublishRights* rights = nullptr;
        users->QueryInterface(IUserPublishRights::iid, reinterpret_cast<void**>(&rights));
        rights->SetPublishRight(Text("publisher"), VARIANT_TRUE);
        rights->Release();
    }
    for (int attempt = 0; attempt < 20 && result.server == nullptr; ++attempt) {
        result.rtspPort = FreePort();
        manager->CreateServer(result.rtspPort, users, 0, &result.server);
    }
    if (result.server == nullptr) std::abort();
    IServerPush* push = nullptr;
    result.server->QueryInterface(IServerPush::iid, reinterpret_cast<void**>(&push));
    push->put_PushOptions(TARPON_PUSH_ACCEPT | TARPON_PUSH_REPUBLISH);
    push->Release();
    for (int attempt = 0; attempt < 20 && result.httpPort == 0; ++attempt) {
        const uint16_t port = FreePort();
        VARIANT_BOOL opened = VARIANT_FALSE;
        result.server->SetupRTSPOverHTTP(port, &opened);
        if (opened == VARIANT_TRUE) result.httpPort = port;
    }
    IServerMediaSession* stream = nullptr;
    manager->CreateServerMediaSession(Text("live"), Text("fuzz"), Text("fuzz"), &stream);
    IServerMediaSubsession* video = nullptr;
    IServerMediaSubsession* audio = nullptr;
    manager->CreateServerVideoSubsession(0, 320, 240, 90000, Text("H264"), 0, 500, &video);
    manager->CreateServerAACSubsession(0, 2, 4, 2, 0, 64, &audio);
    stream->AddSubsession(video);
    stream->AddSubsession(audio);
    result.server->AddServerMediaSession(stream);
    // The server, stream, tracks and users live as long as the process.
    return result;
}

const FuzzServer& Server(bool withUsers) {
    static FuzzServer open = MakeServer(false);
    static FuzzServer guarded = MakeServer(true);
    return withUsers ? guarded : open;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Quiet: the library's lines for every request would drown the findings.
    TarponSetDebugSink([](void*, const char*) {}, nullptr);
    Server(false);
    Server(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const FuzzServer& server = Server(flags & 1);
    const uint16_t port = (flags & 2) != 0 && server.httpPort != 0 ? server.httpPort : server.rtspPort;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    static const std::string kSeparator = "\r\n--\r\n";

    std::vector<int> connections;
    size_t at = 0;
    while (connections.size() < 4) {
        size_t end = input.find(kSeparator, at);
        const bool last = end == std::string::npos || connections.size() == 3;
        if (last) end = input.size();
        const int s = ConnectTcp(port);
        if (s < 0) break;
        connections.push_back(s);
        if (end > at) (void)!send(s, input.data() + at, end - at, MSG_NOSIGNAL);
        if (last) break;
        at = end + kSeparator.size();
    }
    // The server answers what it can, then sees each connection end.
    for (int s : connections) shutdown(s, SHUT_WR);
    for (int s : connections) DrainUntilClosed(s, std::chrono::milliseconds(200));
    for (int s : connections) close(s);
    return 0;
}
