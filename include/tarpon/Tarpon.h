// Tarpon: the interfaces a host uses to stream media over RTSP.
//
// Include <tarpon/Tarpon.h> and link the module alone: pkg-config tarpon, or
// find_package(Tarpon) and the target Tarpon::tarpon.  <tarpon/ComPtr.h>,
// <tarpon/HostObject.h> and <tarpon/HostString.h> are the helpers for hosts.
//
// A host creates the root object through DllGetClassObject (CLSID_Manager, or
// the ProgID "Tarpon.Manager.1" looked up with TarponCLSIDFromProgID), calls
// Run, and makes every other object with the manager's factory methods.  All
// network work of a manager runs on one event-loop thread that it owns; the
// methods marked "marshalled" below are carried to that thread and wait there
// for their result, the others run on the caller's thread.
//
// Threads: call every method from one host thread, except
// IServerMediaSubsession::AddFrame, which any thread may call.  Host callbacks
// (IMediaSubsessionCB, IServerMediaSessionCB) run on the loop thread; a
// marshalled method called from inside one runs at once on that thread.
//
// References: every factory and every out-parameter interface pointer hands
// one reference to the caller.  Interface pointers passed in are borrowed for
// the call unless a method says otherwise.  Strings returned to the host are
// new BSTRs that the host frees with SysFreeString; strings passed to host
// callbacks belong to the module and are valid for the call only.
//
// Lifetime: release every object of a manager before the manager, a user
// database after the servers made with it, and keep a published stream and
// its tracks alive as long as they are served.  A stream ends when the host
// releases it (its last reference) or the server that serves it: each of its
// viewers then gets an RTCP BYE on every track, its viewers' sessions end,
// and the stream is no longer served (DESCRIBE answers 404); the tracks
// themselves stay usable objects.  A track of a stream ends for its viewers
// when the host releases it (its last reference; the library's own hold on
// it does not count): each viewer of it gets an RTCP BYE on that track and
// its stream of that track ends, while its other tracks and its session go
// on.  The stream still describes the track; a later viewer of it gets what
// was still queued and then nothing.
//
// Marshalled methods of a stopped manager (before Run, after Stop) fail at
// once with TARPON_E_NOT_RUNNING and queue nothing.  A marshalled call whose
// task was discarded by a Stop made from another thread returns the same code.
// So do the marshalled methods of an object kept past the release of its
// manager (misuse, but no crash); its direct methods (AddFrame,
// get_SourceInfo, SetCallback, the enumerator's) answer as usual, since they
// need no loop, and the object can still be released.  Out of memory in a
// factory fails it whole with E_OUTOFMEMORY and a null object.
// Objects created through DllGetClassObject instead of a manager factory have
// no manager: their marshalled methods return E_POINTER.
#pragma once

#include "WinTypes.h"

// ==== Error codes and constants ====
//
// Every code a method of the module returns beyond the standard ones
// (E_INVALIDARG, E_POINTER, E_OUTOFMEMORY, E_FAIL, E_NOINTERFACE,
// CLASS_E_CLASSNOTAVAILABLE): one list, each an HRESULT written the same way.
// Failures on a connection that no code below names are HRESULT_FROM_WIN32
// of the system's error number (0x8007xxxx).

// -- The manager and the module
// HRESULT_FROM_WIN32(ERROR_INVALID_STATE): the manager's loop is not running.
#define TARPON_E_NOT_RUNNING ((HRESULT)0x8007139F)
// HRESULT_FROM_WIN32(ERROR_BUSY): an IClient request was made while another
// request of the same client still waits for its answer (possible only from
// inside a host callback); the waiting request is not disturbed.
#define TARPON_E_CLIENT_BUSY ((HRESULT)0x800700AA)

// HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED): DllGetClassObject refuses every
// class because, in this process, the LIVE555 libraries' packet senders do not
// reach the module's send routines (the libraries were loaded before the
// module, for example preloaded or linked ahead of it).  The module wrote a
// diagnostic line at load naming each routine and where it is bound.
#define TARPON_E_SEND_ROUTINES_NOT_BOUND ((HRESULT)0x8007045A)

// -- Client requests: what a request came to when the server's answer does
//    not say it (IClientStatus::GetLastResult, and the methods that wait)
// The server answered with a status other than 2xx (the code and reason
// phrase say which).
#define TARPON_E_RTSP_STATUS ((HRESULT)0x80040201)
// Nobody accepts connections at the URL's host and port.
#define TARPON_E_CONNECTION_REFUSED ((HRESULT)0x800704C9)
// The URL's host name does not resolve.
#define TARPON_E_HOST_NOT_FOUND ((HRESULT)0x80072AF9)
// The server closed or reset the connection before it answered.
#define TARPON_E_CONNECTION_RESET ((HRESULT)0x80072746)
// No answer within the client's request timeout (IClientStatus).
#define TARPON_E_TIMEOUT ((HRESULT)0x800705B4)
// The manager was stopped (IManager::Stop from another thread, or its final
// release) while the request waited.
#define TARPON_E_CANCELLED ((HRESULT)0x800704C7)
// The text is not a URL (no scheme://host).
#define TARPON_E_MALFORMED_URL ((HRESULT)0x800C0002)
// A URL of another protocol (http://...): only rtsp:// is served.
#define TARPON_E_NOT_RTSP ((HRESULT)0x800C000D)
// The server's answer is larger than the client's answer buffer (the reason
// text says how many bytes it holds): a very large SDP or header.
#define TARPON_E_ANSWER_TOO_LARGE ((HRESULT)0x80040202)
// What came back does not begin with an RTSP status line ("RTSP/1.0 200
// OK"): the peer is no RTSP server, or a broken one.  A first line that is
// no status line at all fails the request as soon as it comes (on a plain
// connection before any SETUP over it; over TLS, a tunnel or once media is
// interleaved, the request waits for its timeout), and the connection is
// closed; the reason text quotes the line's start.
#define TARPON_E_NOT_RTSP_ANSWER ((HRESULT)0x80040203)

// -- Servers: why CreateServer could not listen on its port (the module also
//    writes a line naming the port)
// HRESULT_FROM_WIN32(WSAEADDRINUSE): another server or program already
// listens on the port.
#define TARPON_E_ADDRESS_IN_USE ((HRESULT)0x80072740)
// HRESULT_FROM_WIN32(WSAEACCES): this process may not listen on the port
// (ports below 1024 need privileges).
#define TARPON_E_PORT_ACCESS_DENIED ((HRESULT)0x8007271D)

// -- Pushed streams
// The standard "access denied" code: an IServerPushCB that returns it from
// OnAnnounce refuses the push with 403 Forbidden.
#ifndef E_ACCESSDENIED
#define E_ACCESSDENIED ((HRESULT)0x80070005)
#endif

// -- TLS (rtsps://, IClientTls and IServerTls below).  A client's check of
//    the server's certificate failed, or the handshake did; no request was
//    sent.  GetLastResult's reason text says what the check found.
// SEC_E_UNTRUSTED_ROOT: the certificate chain leads to no authority the
// client trusts (or it is not the pinned certificate).
#define TARPON_E_TLS_UNTRUSTED ((HRESULT)0x80090325)
// SEC_E_WRONG_PRINCIPAL: the certificate does not name the URL's host.
#define TARPON_E_TLS_NAME_MISMATCH ((HRESULT)0x80090322)
// SEC_E_CERT_EXPIRED: a certificate of the chain has expired or is not valid yet.
#define TARPON_E_TLS_EXPIRED ((HRESULT)0x80090328)
// SEC_E_ILLEGAL_MESSAGE: the TLS handshake failed for another reason (the
// peer speaks no TLS, no common protocol version or cipher, the connection
// was cut during the handshake).
#define TARPON_E_TLS_HANDSHAKE_FAILED ((HRESULT)0x80090326)
// SEC_E_CERT_UNKNOWN: a certificate given to IClientTls or IServerTls
// cannot be read (no such file, not PEM, no certificate in it).
#define TARPON_E_TLS_BAD_CERTIFICATE ((HRESULT)0x80090327)
// SEC_E_NO_CREDENTIALS: the private key given to IServerTls cannot be read,
// is protected by a pass phrase, or does not belong to the certificate.
#define TARPON_E_TLS_BAD_KEY ((HRESULT)0x8009030E)

// -- Constants of the extensions (see "Extensions" below)
// Why a playing track ended (IMediaSubsessionEndCB::OnTrackEnded).
#define TARPON_TRACK_END_BYE 1L         // the server sent RTCP BYE
#define TARPON_TRACK_END_CONNECTION 2L  // the RTSP connection was closed or reset
#define TARPON_TRACK_END_SILENCE 3L     // no packet for the track's silence time

// The pusher of a pushed stream ended it with TEARDOWN (also told through
// IMediaSubsessionEndCB, to the tracks of a pushed stream).
#define TARPON_TRACK_END_TEARDOWN 4L

// Options of a server's pushed streams (IServerPush::put_PushOptions), or'ed.
#define TARPON_PUSH_ACCEPT 0x1L     // answer ANNOUNCE and RECORD
#define TARPON_PUSH_REPUBLISH 0x2L  // serve each accepted push under its name
#define TARPON_PUSH_REPLACE 0x4L    // a push may take a name already served or pushed
// Why a push ended (IServerPushCB::OnPushEnded).
#define TARPON_PUSH_END_TEARDOWN 1L    // the pusher sent TEARDOWN
#define TARPON_PUSH_END_CONNECTION 2L  // its RTSP connection closed before
#define TARPON_PUSH_END_TIMEOUT 3L     // nothing came within the server's reclamation time
#define TARPON_PUSH_END_REPLACED 4L    // another push took the name (TARPON_PUSH_REPLACE)
#define TARPON_PUSH_END_SERVER 5L      // the server closed
// A success code OnAnnounce may return: the answer to the ANNOUNCE waits for
// IServerPushDecision::DecidePush, for TARPON_PUSH_DECISION_MS at most.
#define TARPON_S_PUSH_DEFERRED ((HRESULT)0x00040210)
#define TARPON_PUSH_DECISION_MS 5000L
// Flags of IServerTls::EnableTls.
#define TARPON_TLS_ONLY 1L  // refuse plain RTSP (see EnableTls)
#define TARPON_TLS_SRTP 2L  // UDP viewers of a TLS server get SRTP, keyed by MIKEY in the SDP

// Start modes of IServerMediaSubsessionStart.
#define TARPON_START_KEYFRAME 0L  // the default
#define TARPON_START_OLDEST 1L

struct IClient;
struct IMediaSession;
struct IMediaSubsession;
struct IMediaSubsessionCB;
struct IEnumMediaSubsessions;
struct IServer;
struct IServerMediaSession;
struct IServerMediaSessionCB;
struct IServerMediaSubsession;
struct IUserAuthenticationDatabase;
struct IServerPushCB;

// Statistics of a published track, as SourceInfo reports them.
struct tagSOURCE_INFO {
    int32_t mNumClients;       // push sources (viewers' readers) that exist for the track
    int32_t mDataQueued;       // bytes held by live frame records
    int32_t mFrameQueued;      // live frame records
    int32_t mMaxSendQueued;    // always 0
    int32_t mTotalSendQueued;  // always 0
};
static_assert(sizeof(tagSOURCE_INFO) == 20, "tagSOURCE_INFO is five 32-bit integers");

// The root object: owns the event loop and makes every other object.
struct IManager : IDispatch {
    static constexpr GUID iid = {0x90605FC1, 0x4375, 0x4CDF, {0xBB, 0xAF, 0x71, 0x06, 0x04, 0xFD, 0x20, 0xA8}};
    // Marshalled.  A new RTSP server listening on port (TCP, IPv4 and IPv6;
    // 0 lets the system choose).  userAuthDB (borrowed; the server keeps its own
    // reference) makes every stream ask for digest authentication; null serves
    // without.  reclamationTestSeconds: a viewer's session that sends nothing
    // (no RTSP request, no RTCP report) for this many seconds is closed; 0 never
    // closes one.  *ret gets one reference.  Errors: TARPON_E_ADDRESS_IN_USE (the
    // port is taken) or TARPON_E_PORT_ACCESS_DENIED (a port below 1024 without
    // privileges), each with a line naming the port; E_POINTER for a null ret or
    // a user database not made by this module; E_INVALIDARG when the port cannot
    // be opened for another reason.
    virtual HRESULT CreateServer(
        USHORT port, IUserAuthenticationDatabase* userAuthDB, ULONG reclamationTestSeconds, IServer** ret) = 0;
    // Direct.  Starts the loop thread; S_FALSE when already running.  Call it
    // before any marshalled method.  The loop thread inherits the caller's signal
    // mask: block the signals the host waits for (SIGINT, SIGTERM) before Run.
    virtual HRESULT Run() = 0;
    // Direct.  S_FALSE when not running; otherwise returns once the loop thread has ended, discarding
    // the tasks still queued; requests that wait end with TARPON_E_CANCELLED.
    virtual HRESULT Stop() = 0;
    // Marshalled.  A new named stream, published by IServer::AddServerMediaSession.
    // streamName: the URL path after the server's address (rtsp://host:port/NAME;
    // null reads as empty, the server's root).  info and description: the SDP's
    // i= (information) and s= (session name) lines; null reads as empty.  The
    // strings are borrowed and copied.  *ret gets one reference.  E_POINTER for a
    // null ret, E_OUTOFMEMORY.
    virtual HRESULT CreateServerMediaSession(
        BSTR streamName, BSTR info, BSTR description, IServerMediaSession** ret) = 0;
    // Marshalled.  A new published video track (see IServerMediaSubsession for
    // what each parameter means and what AddFrame takes).  payloadFormatName:
    // "H264", "H265" or "MP4V-ES" (borrowed, copied).  *ret gets one reference.
    // E_INVALIDARG for another format name, E_POINTER for a null ret.
    virtual HRESULT CreateServerVideoSubsession(ULONG maxQueuedFrmames, ULONG videoWidth1, ULONG videoHeight1,
        ULONG timestampFrequency, BSTR payloadFormatName, USHORT portNum, ULONG estBitrate,
        IServerMediaSubsession** ret) = 0;
    // Marshalled.  A new published audio track whose frames are sent as given.
    // payloadType: the RTP payload type (a static one such as 0 for PCMU, or 96
    // to 127 for a dynamic one); payloadFormatName: the RTP payload format
    // ("L16", "PCMU", ...; borrowed, copied) of the SDP's a=rtpmap:;
    // timestampFrequency: the sample rate in Hz; numChannels1: the channels (1
    // or more); endianSwap16: non-zero byte-swaps every 16-bit sample before it
    // is sent (host-order PCM to L16's network order).  maxQueuedFrmames,
    // portNum, estBitrate: see IServerMediaSubsession.  *ret gets one reference.
    // E_POINTER for a null ret.
    virtual HRESULT CreateServerAudioSubsession(ULONG maxQueuedFrmames, BYTE payloadType, ULONG timestampFrequency,
        BSTR payloadFormatName, ULONG numChannels1, USHORT portNum, ULONG estBitrate, LONG endianSwap16,
        IServerMediaSubsession** ret) = 0;
    // Marshalled.  A new RTSP client.  name (borrowed, copied): the application
    // name sent in User-Agent:.  tunnelOverHTTP: non-zero tunnels RTSP and RTP
    // over HTTP; the tunnel's port is then read from name, which must have the
    // form "rtsp://HOST:HTTPPORT/PATH".  *ret gets one reference.  E_POINTER for a
    // null ret.
    virtual HRESULT CreateClient(BSTR name, LONG tunnelOverHTTP, IClient** ret) = 0;
    // Marshalled.  The media session of an SDP description (the text Describe
    // returned; borrowed, copied), with one IMediaSubsession per m= line.
    // *ret gets one reference.  A failure code, with a diagnostic line, for
    // text the library cannot read as SDP; E_POINTER for a null ret.
    virtual HRESULT CreateMediaSession(BSTR sdpDescription, IMediaSession** ret) = 0;
    // Direct.  The process-wide size limit of the library's output packet
    // buffers, shared by every manager; it applies to sinks created later.
    // Units: bytes.  E_POINTER for a null pVal.
    virtual HRESULT get_OutPacketBufferMaxSize(ULONG* pVal) = 0;
    virtual HRESULT put_OutPacketBufferMaxSize(ULONG value) = 0;
    // Marshalled.  A new, empty user table for digest authentication.  realm
    // (borrowed, copied): the realm viewers are told; null for the library's
    // default ("LIVE555 Streaming Media").  *ret gets one reference.  E_POINTER
    // for a null ret.
    virtual HRESULT CreateUserAuthenticationDatabase(BSTR realm, IUserAuthenticationDatabase** ret) = 0;
    // Marshalled.  A new published AAC track (MPEG4-GENERIC, AAC-hbr); the
    // parameters are described at IServerMediaSubsession.  *ret gets one
    // reference.  E_INVALIDARG for a frequency index above 12 or a channel
    // configuration above 7, E_POINTER for a null ret.
    virtual HRESULT CreateServerAACSubsession(ULONG maxQueuedFrmames, USHORT audioObjectType,
        USHORT sampleFrquencyProfile, USHORT channelConfiguration, USHORT portNum, ULONG estBitrate,
        IServerMediaSubsession** ret) = 0;

protected:
    ~IManager() = default;
};

// An RTSP client connection.  All methods are marshalled.  Requests that wait
// for an answer have no timeout unless one is set through IClientStatus
// (QueryInterface); a stop of the manager from another thread ends them.
struct IClient : IDispatch {
    static constexpr GUID iid = {0xEB1E4811, 0x88C0, 0x469B, {0xA4, 0x9C, 0x64, 0xA8, 0xA6, 0x00, 0x51, 0x7E}};
    // Playing a stream, in this order: Describe; IManager::CreateMediaSession
    // with its text; for each track (IMediaSession::EnumMediaSubsessions)
    // SetupMediaSubsession, then IMediaSubsession::StartPlaying with the host's
    // callback; then PlayMediaSession.  To end: TeardownMediaSession (or
    // IClientStatus::TeardownMediaSessionAndWait), then StopPlaying on each track.
    //
    // DESCRIBE of url ("rtsp://[user:password@]host[:port]/path"; borrowed; the
    // credentials answer a digest challenge).  S_OK: *ret gets a new BSTR with
    // the SDP text (the caller frees it).  S_FALSE, *ret unchanged: the server
    // answered with an error status (401, 404, ...); IClientStatus::GetLastResult
    // has the status and reason.  A failure code when no answer came:
    // TARPON_E_CONNECTION_REFUSED, TARPON_E_HOST_NOT_FOUND,
    // TARPON_E_CONNECTION_RESET, TARPON_E_TIMEOUT, TARPON_E_CANCELLED,
    // TARPON_E_MALFORMED_URL, TARPON_E_NOT_RTSP; TARPON_E_CLIENT_BUSY inside a
    // callback while another request waits; E_POINTER for a null ret.
    virtual HRESULT Describe(BSTR url, BSTR* ret) = 0;
    // SETUP of one track of a session made from this client's description
    // (subsession borrowed).  streamUsingTCP: non-zero asks for RTP and RTCP
    // interleaved in the RTSP connection; 0 for UDP (the client's ports, see
    // IMediaSubsession::SetPortNumber).  S_OK; E_FAIL when the server refused
    // (GetLastResult says why); the no-answer codes of Describe.
    virtual HRESULT SetupMediaSubsession(IMediaSubsession* subsession, LONG streamUsingTCP) = 0;
    // PLAY of the whole session (borrowed) once its tracks are set up and
    // started.  S_OK; E_FAIL when the server refused; the no-answer codes of
    // Describe.
    virtual HRESULT PlayMediaSession(IMediaSession* session) = 0;
    // TEARDOWN of the whole session (borrowed), without waiting for the answer
    // (see IClientStatus::TeardownMediaSessionAndWait).  S_OK once sent.
    virtual HRESULT TeardownMediaSession(IMediaSession* session) = 0;
    // SET_PARAMETER "name: value" on the session (all borrowed).  S_OK for a
    // 2xx answer, S_FALSE for another answer, the no-answer codes of Describe.
    virtual HRESULT SetMediaSessionParameter(IMediaSession* session, BSTR name, BSTR value) = 0;
    // GET_PARAMETER name on the session (borrowed; null asks for the whole
    // body).  S_OK: *value gets a new BSTR (the caller frees it) with the value
    // after "name:" in the answer's body (empty when the body names another
    // parameter); S_FALSE: the server answered with an error status, *value gets
    // the answer's body; the no-answer codes of Describe; E_POINTER for a null
    // value.
    virtual HRESULT GetMediaSessionParameter(IMediaSession* session, BSTR name, BSTR* value) = 0;

protected:
    ~IClient() = default;
};

// A media session built from an SDP description.
struct IMediaSession : IDispatch {
    static constexpr GUID iid = {0xFDA89A0E, 0x6A3F, 0x4BD8, {0xAF, 0x0F, 0x06, 0x48, 0xF2, 0x96, 0x30, 0xE1}};
    // Direct.  A new enumerator over the tracks, at the first one.
    virtual HRESULT EnumMediaSubsessions(IEnumMediaSubsessions** ret) = 0;

protected:
    ~IMediaSession() = default;
};

// Enumerates the tracks of a media session.  Direct methods.
struct IEnumMediaSubsessions : IDispatch {
    static constexpr GUID iid = {0x9CF40A01, 0x206F, 0x4738, {0x80, 0xA2, 0x69, 0xC3, 0x6C, 0x53, 0x85, 0x82}};
    // Up to celt tracks into rgelt (one reference each, for the caller) and
    // their number into pceltFetched (may be null when celt is 1).  S_OK when
    // celt were returned, S_FALSE when fewer (none at the end).  E_POINTER for a
    // null rgelt, E_FAIL once the session is gone.
    virtual HRESULT Next(ULONG celt, IMediaSubsession** rgelt, ULONG* pceltFetched) = 0;
    // Moves on celt tracks; S_FALSE when the end came first.
    virtual HRESULT Skip(ULONG celt) = 0;
    // Back to the first track.
    virtual HRESULT Reset() = 0;
    // A new enumerator at the same place (one reference); E_POINTER, E_OUTOFMEMORY.
    virtual HRESULT Clone(IEnumMediaSubsessions** ppEnum) = 0;

protected:
    ~IEnumMediaSubsessions() = default;
};

// One track of a client media session.  All methods are marshalled.
struct IMediaSubsession : IDispatch {
    static constexpr GUID iid = {0x141991B1, 0x36D8, 0x4512, {0x88, 0x35, 0xB0, 0xC3, 0x2E, 0xD9, 0xE3, 0xCC}};
    // The SDP's medium ("video", "audio") and codec (the RTP payload format:
    // "H264", "H265", "MP4V-ES", "MPEG4-GENERIC", "L16", ...) as new BSTRs the caller
    // frees.  Getters fail with E_POINTER for a null pVal or a track whose session
    // is gone.
    virtual HRESULT get_MediumName(BSTR* pVal) = 0;
    virtual HRESULT get_CodecName(BSTR* pVal) = 0;
    // Starts delivering the track's frames to callback on the loop thread;
    // call after SetupMediaSubsession and before PlayMediaSession.  Borrows
    // callback for the call and keeps its own reference while playing.  A
    // track that already plays stays with its first callback (S_OK, with a
    // diagnostic line).  A null callback plays without delivering.
    virtual HRESULT StartPlaying(IMediaSubsessionCB* callback) = 0;
    // Microseconds the RTP source waits for a packet missing from the sequence
    // before it gives up on it (the library's default is 100000).  E_POINTER for a
    // track without an RTP source (not set up yet).
    virtual HRESULT SetPacketReorderingThresholdTime(ULONG uSeconds) = 0;
    // Pixels, and frames per second, as the SDP states them (0 when it does not).
    virtual HRESULT get_VideoWidth(USHORT* pVal) = 0;
    virtual HRESULT get_VideoHeight(USHORT* pVal) = 0;
    virtual HRESULT get_VideoFPS(ULONG* pVal) = 0;
    // Audio channels (1 when the SDP names none), and the RTP clock in Hz.
    virtual HRESULT get_NumChannels(ULONG* pVal) = 0;
    virtual HRESULT get_RTPTimestampFrequency(ULONG* pVal) = 0;
    // Stops delivering frames and releases the callback (after a Receive in
    // progress has returned); S_OK also when not playing.
    virtual HRESULT StopPlaying() = 0;
    // The first client UDP port to use for this track's RTP (RTCP takes the
    // next); call before SetupMediaSubsession.  E_INVALIDARG once the track has
    // been set up.
    virtual HRESULT SetPortNumber(USHORT port) = 0;

protected:
    ~IMediaSubsession() = default;
};

// Implemented by the host: receives the frames of a playing track, on the
// loop thread.  Per track the calls alternate GetBuffer, Receive, GetBuffer...
struct IMediaSubsessionCB : IUnknown {
    static constexpr GUID iid = {0x5BA6491B, 0x2F09, 0x4318, {0x80, 0x49, 0xF3, 0x5F, 0xBC, 0x07, 0x83, 0x8A}};
    // Store a writable buffer (the host's, lent to the module) and its
    // capacity in bytes; it must stay valid until the Receive for this frame
    // or until the track stops playing.  A failure code stops delivery on
    // this track until StopPlaying (with a diagnostic line).
    virtual HRESULT GetBuffer(ULONG* size, BYTE** buffer) = 0;
    // One frame in buffer (the one GetBuffer gave): frameSize bytes, and
    // numTruncatedBytes that did not fit and were dropped (give a larger
    // buffer).  H.264 and H.265 frames are NAL units without start code.  start and
    // end are presentation times in 100-nanosecond units since 1970 (end:
    // start plus the frame's duration where the format has one).  S_OK or
    // S_FALSE goes on; a failure code stops delivery as GetBuffer's does.
    virtual HRESULT Receive(BYTE* buffer, ULONG frameSize, ULONG numTruncatedBytes, hyper start, hyper end) = 0;

protected:
    ~IMediaSubsessionCB() = default;
};

// An RTSP server listening on one port.  Marshalled methods.
struct IServer : IDispatch {
    static constexpr GUID iid = {0xFD3DEAB4, 0x91B5, 0x4617, {0xA6, 0x63, 0x48, 0x57, 0xF9, 0x1A, 0x07, 0x74}};
    // Publishes session (borrowed; the server keeps what it needs, and the
    // host keeps the session alive while it is served).  E_INVALIDARG when the
    // session is already published (here or elsewhere) or belongs to another
    // manager, E_POINTER for a null session.
    virtual HRESULT AddServerMediaSession(IServerMediaSession* session) = 0;
    // Also accepts RTSP tunnelled over HTTP on port (TCP).  *ret: VARIANT_TRUE
    // when the port was opened, VARIANT_FALSE when it is in use (S_OK) or when
    // the server already tunnels on a port (S_FALSE; one port per server).
    // E_POINTER for a null ret.
    virtual HRESULT SetupRTSPOverHTTP(LONG port, VARIANT_BOOL* ret) = 0;

protected:
    ~IServer() = default;
};

// A named stream that a server publishes.
struct IServerMediaSession : IDispatch {
    static constexpr GUID iid = {0x0DCE4ADA, 0x47C9, 0x4E87, {0xB5, 0xD4, 0x66, 0x9F, 0xFE, 0x6B, 0x6A, 0x3D}};
    // Marshalled.  Adds a track (borrowed; the stream keeps its own
    // reference) before the stream is published.  E_INVALIDARG when the track
    // belongs to another stream or manager, E_POINTER for a null track.
    virtual HRESULT AddSubsession(IServerMediaSubsession* subsession) = 0;
    // Direct; callback may be null (no more calls).  Keeps its own
    // reference to callback, released when replaced or with the stream; the
    // optional callbacks (see "Extensions") are asked for here, once.
    virtual HRESULT SetCallback(IServerMediaSessionCB* callback) = 0;

protected:
    ~IServerMediaSession() = default;
};

// Implemented by the host: hears viewers that name themselves in a digest
// Authorization header join and leave a stream, on the loop thread.
struct IServerMediaSessionCB : IUnknown {
    static constexpr GUID iid = {0x35EDE1DB, 0x54DD, 0x4205, {0xBA, 0xEC, 0x66, 0x16, 0x1E, 0x72, 0x7D, 0x8B}};
    // Called once per SETUP of a named viewer, and when its session ends;
    // the results are ignored.  clientAddress holds the four IPv4 address
    // bytes in network order (for IPv6 viewers see
    // IServerMediaSessionAddressCB).
    // userName is borrowed for the call and is the viewer's own untrusted
    // text, passed as received: it may hold line breaks, terminal escapes
    // or any other character, so escape it before printing or logging it.
    virtual HRESULT OnJoinSession(BSTR userName, ULONG clientAddress) = 0;
    virtual HRESULT OnLeaveSession(BSTR userName, ULONG clientAddress) = 0;
    virtual HRESULT OnSetParameter(BSTR name, BSTR value) = 0;   // never called
    virtual HRESULT OnGetParameter(BSTR name, BSTR* value) = 0;  // never called

protected:
    ~IServerMediaSessionCB() = default;
};

// One published track that the host feeds.  Direct methods.
//
// What AddFrame takes, per kind of track (data followed by extraData is one
// buffer; the kind is fixed by the factory that made the track):
//  - H.264 ("H264"): either one NAL unit without start code, its first byte
//    the NAL unit header; or an Annex B buffer, opening with a 3- or 4-byte
//    start code (00 00 01 or 00 00 00 01), of one or more NAL units, normally
//    one whole access unit (what libx264 and most encoders hand out).  An
//    Annex B buffer is split into its NAL units, which all get the call's
//    presentation time; start codes and empty units never reach the wire,
//    and the last unit of the buffer ends the access unit (its last RTP
//    packet carries the marker bit).  A bare NAL unit never sets the marker
//    bit: feed whole access units in Annex B form for marked pictures.  The
//    newest SPS and PPS seen become the SDP's sprop-parameter-sets and
//    profile-level-id (packetization-mode=1 is always announced); keep
//    sending them in-band before each IDR picture, since viewers joining
//    later start there.  Feed a video track from one thread at a time.
//  - H.265 ("H265", RFC 7798): as for H.264, one NAL unit without start
//    code (its first two bytes the NAL unit header) or an Annex B buffer,
//    normally one whole access unit, split the same way; the last unit of
//    an Annex B buffer ends the access unit (its last RTP packet carries the
//    marker bit), units over the packet size leave as FU packets.  The
//    newest VPS, SPS and PPS seen become the SDP's sprop-vps, sprop-sps and
//    sprop-pps, and the SPS's profile_tier_level its profile-id, tier-flag
//    and level-id (the description is rebuilt when they change); keep
//    sending the sets in-band before each IRAP picture (IDR, CRA, BLA),
//    where viewers joining later start.  Feed a video track from one thread
//    at a time.
//  - MPEG-4 Visual ("MP4V-ES"): one complete frame (VOP), starting with a
//    start code, optionally preceded by the VOS/VO/VOL headers; the newest
//    headers seen become the SDP's config=.
//  - AAC (CreateServerAACSubsession): one raw access unit, without ADTS
//    header.
//  - Generic audio (CreateServerAudioSubsession): whatever the payload
//    format packs, sent as given (16-bit samples byte-swapped first when the
//    track was made with endianSwap16 non-zero).
//
// Factory parameters of the tracks: maxQueuedFrmames is the number of queued
// frames (NAL units for H.264 and H.265) after which the oldest is dropped,
// 0 for 128; estBitrate is kilobits per second (the SDP's b=AS:); portNum is the first
// server UDP port tried for a viewer's RTP (RTCP takes the next one), 0 for
// 6970; timestampFrequency is the RTP clock in Hz (H.264 and H.265 always
// run at 90000); videoWidth1 and videoHeight1 are pixels (the SDP's
// a=x-dimensions:); sampleFrquencyProfile is the MPEG-4 audio sampling
// frequency index (0 = 96000 Hz to 12 = 7350 Hz), channelConfiguration the
// MPEG-4 channel configuration (0 to 7; 7 is 8 channels), audioObjectType the
// MPEG-4 audio object type (2 for AAC LC).
//
// Where a new viewer starts is chosen per track, see
// IServerMediaSubsessionStart below; by default a video viewer starts at the
// newest frame a decoder can start from.
struct IServerMediaSubsession : IDispatch {
    static constexpr GUID iid = {0x8EA7FFD7, 0x5C85, 0x4B2C, {0xAA, 0x0E, 0x7F, 0xBE, 0x89, 0xC6, 0xCB, 0x26}};
    // Any thread.  Copies data, then extraData, into one frame and queues it
    // (an H.264 or H.265 Annex B buffer as one frame per NAL unit, see above),
    // dropping the oldest frame when the queue is over its limit; pts is an
    // offset in 100-nanosecond units from the time of the call.  The time of
    // the call plus pts is the frame's presentation time, on the machine's
    // wall clock, and it is the time every viewer is told: each viewer's RTP
    // timestamps are a fixed base plus the presentation time, and its RTCP
    // sender reports map wall-clock time to RTP time on that one line, for a
    // viewer at the live edge, one that starts in the backlog and one that
    // takes the backlog oldest first (the PLAY answer's RTP-Info rtptime is
    // the RTP time of the first frame sent).  E_INVALIDARG
    // when the two lengths add up to more than 32 bits, E_POINTER for a null
    // pointer with a length, E_OUTOFMEMORY when the frame cannot be had; then
    // nothing is queued.
    virtual HRESULT AddFrame(BYTE* data, ULONG dataLen, BYTE* extraData, ULONG extraDataLen, hyper pts) = 0;
    // Any thread.  The track's statistics now; E_POINTER for a null pVal.
    virtual HRESULT get_SourceInfo(tagSOURCE_INFO* pVal) = 0;

protected:
    ~IServerMediaSubsession() = default;
};

// A realm and its users for digest authentication.  Marshalled methods.
struct IUserAuthenticationDatabase : IDispatch {
    static constexpr GUID iid = {0x886E214C, 0xBA92, 0x4AB5, {0x85, 0xFE, 0x27, 0x01, 0xF5, 0x4E, 0x82, 0x82}};
    // Adds or replaces a user (strings borrowed, copied); servers made with the
    // table see the change at once.
    virtual HRESULT AddUserRecord(BSTR userName, BSTR password) = 0;
    // Removes a user; S_OK also for a name the table does not have.
    virtual HRESULT RemoveUserRecord(BSTR userName) = 0;
    // *password gets a new BSTR (the caller frees it) with the user's password,
    // or null for an unknown user (S_OK both); E_POINTER for a null password.
    virtual HRESULT LookupPassword(BSTR userName, BSTR* password) = 0;

protected:
    ~IUserAuthenticationDatabase() = default;
};

// Class identifiers of the nine classes.
constexpr CLSID CLSID_Manager = {0x7D14F631, 0x0CE4, 0x4C04, {0xBE, 0x7E, 0x11, 0x9E, 0xA2, 0xCE, 0xA7, 0x44}};
constexpr CLSID CLSID_Client = {0x22D7728D, 0xA48C, 0x46D1, {0xA1, 0x3E, 0x1B, 0xA3, 0x74, 0x51, 0x7D, 0xED}};
constexpr CLSID CLSID_MediaSubsession = {0x52E42E22, 0x409C, 0x4BF0, {0x8B, 0xEB, 0x6F, 0x82, 0xA8, 0x9F, 0x64, 0xEB}};
constexpr CLSID CLSID_MediaSession = {0x55912F37, 0x6E13, 0x49AA, {0xA5, 0xF0, 0xD5, 0xB7, 0xAB, 0xC3, 0x7C, 0x3D}};
constexpr CLSID CLSID_EnumMediaSubsessions = {
    0x6BA9C68A, 0xE322, 0x4B64, {0x93, 0x6B, 0xB1, 0x80, 0x06, 0xDF, 0xA8, 0x05}};
constexpr CLSID CLSID_Server = {0xC5EF9CB0, 0x982F, 0x4181, {0xB2, 0x7F, 0x90, 0x61, 0x90, 0x6B, 0x4B, 0x03}};
constexpr CLSID CLSID_ServerMediaSession = {
    0x8569ACC1, 0x225F, 0x4187, {0xAE, 0x20, 0x05, 0x02, 0xBD, 0xC8, 0xA0, 0x28}};
constexpr CLSID CLSID_ServerMediaSubsession = {
    0x23B2EE64, 0xECAA, 0x4006, {0xBD, 0x59, 0x65, 0x78, 0xDF, 0x50, 0x75, 0x97}};
constexpr CLSID CLSID_UserAuthenticationDatabase = {
    0xADBBF790, 0x387C, 0x4A4A, {0xAA, 0x10, 0x74, 0x1D, 0xCC, 0x3C, 0x7F, 0x7D}};
// The type library's identifier, which is also the application identifier.
constexpr GUID LIBID_Tarpon = {0xE9B76C76, 0xE3B9, 0x4AF1, {0x8A, 0x14, 0x3A, 0x9D, 0x6D, 0x2C, 0x6F, 0x3A}};

// ---- Module entry points ----

// The class object of one of the nine classes (IClassFactory).
TARPON_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
// S_OK when no object of the module is alive and no class object is locked.
TARPON_API HRESULT DllCanUnloadNow();
// Linux has no component registry: both succeed without doing anything.
// Hosts find classes with TarponCLSIDFromProgID instead.
TARPON_API HRESULT DllRegisterServer();
TARPON_API HRESULT DllUnregisterServer();
// The class identifier of a versioned ("Tarpon.Manager.1") or
// version-independent ("Tarpon.Manager") ProgID.  REGDB_E_CLASSNOTREG when
// the ProgID is not one of the module's, E_POINTER for null arguments.
TARPON_API HRESULT TarponCLSIDFromProgID(const char* progId, CLSID* clsid);

// Words for a result code, for people: any code a method of the module
// returns (its own above, the standard ones, and HRESULT_FROM_WIN32 of a
// system error number), e.g. "the port is already in use by another server
// or program" for TARPON_E_ADDRESS_IN_USE; other codes read "error
// 0x8XXXXXXX".  Writes the text into buffer, cut to size - 1 bytes and always
// zero-terminated when size > 0, and returns the length of the whole text
// (without terminator); buffer may be null when size is 0.  The text is
// English, without a final full stop or line break.  Any thread.
TARPON_API UINT TarponFormatError(HRESULT hr, char* buffer, UINT size);
// The module's version ("1.0.0") and the LIVE555 release it runs on
// ("2026.10.24"), as static text (never freed).  Any thread; either
// argument may be null.
TARPON_API void TarponGetVersion(const char** module, const char** live555);

// Diagnostic lines.  Every line of the module goes, in one piece, to one
// process-wide sink; by default it is written to standard error.  A sink is
// called from any thread, one line at a time; installing null restores the
// default.  Once this returns, the previous sink is no longer called.
// Both promises hold because the sink runs under the module's sink lock: a
// sink must therefore not call into the module (no Tarpon method, no
// TarponSetDebugSink, nothing that writes a line), and must not wait for a
// thread that may be writing a line; either deadlocks.  A sink that needs to
// act on a line hands it to a thread of its own.
typedef void (*TarponDebugSink)(void* context, const char* line);
TARPON_API void TarponSetDebugSink(TarponDebugSink sink, void* context);

// Host strings.
TARPON_API BSTR SysAllocString(const OLECHAR* psz);
TARPON_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
TARPON_API UINT SysStringLen(BSTR pbstr);
TARPON_API void SysFreeString(BSTR bstrString);

// ---- UTF-8 host strings ----
//
// The conversions the module uses between BSTRs and UTF-8, for hosts
// (<tarpon/HostString.h> wraps them for C++).  Any thread.

// A new BSTR holding length bytes of UTF-8 text (invalid sequences become
// U+FFFD); null for null text, and null when out of memory.  Freed by the
// caller with SysFreeString.
TARPON_API BSTR TarponBstrFromUtf8(const char* text, UINT length);
// Writes the UTF-8 form of a BSTR (borrowed; null reads as empty, lone
// surrogates become U+FFFD) into buffer, cut to size - 1 bytes at a character
// boundary and always zero-terminated when size > 0, and returns the length of
// the whole UTF-8 form (without terminator).  buffer may be null when size is 0.
TARPON_API UINT TarponUtf8FromBstr(BSTR text, char* buffer, UINT size);

// ==== Extensions ====
//
// A capability added after the interfaces above is a further interface of its
// own, never a new method of an existing one, so a host written for the
// interfaces above sees their behaviour unchanged.  Two kinds:
//  - reached by QueryInterface from an object the host has (IClientStatus
//    from IClient, say); the reference obtained is the caller's;
//  - optional callbacks, answered by QueryInterface on the host's own
//    callback object.  The module asks for each once, when the callback
//    object is handed over (SetCallback, StartPlaying), keeps the reference
//    it got as long as it keeps the callback object, and calls it in addition
//    to the plain callbacks, on the same thread (the loop thread), under the
//    same rules for the strings it passes.  One exception, kept for the hosts
//    that rely on it: an object that answers IServerMediaSessionAddressCB
//    hears OnJoinSessionFrom and OnLeaveSessionFrom instead of OnJoinSession
//    and OnLeaveSession.
// A new error code joins the list under "Error codes and constants", written
// as the others are.

// ---- Extension: a server's connection limit ----

// Reached by QueryInterface from IServer (one reference handed over).
// Marshalled methods.  A server keeps at most MaxConnections TCP connections
// open at once (RTSP connections and the halves of HTTP tunnels alike); one
// beyond that is closed at once, before a byte of it is read, so a flood of
// idle connections cannot take the descriptors that the viewers already
// served and the host itself need.  0 (the default) sets no limit.
// Lowering the limit closes no connection that is already open.
struct IServerConnectionLimit : IUnknown {
    static constexpr GUID iid = {0x9AEAF35D, 0x9E28, 0x4CB4, {0x8C, 0x79, 0xF0, 0x20, 0xEF, 0xEE, 0x8D, 0x55}};
    virtual HRESULT put_MaxConnections(ULONG value) = 0;
    virtual HRESULT get_MaxConnections(ULONG* pVal) = 0;
    // The connections open now.
    virtual HRESULT get_ConnectionCount(ULONG* pVal) = 0;

protected:
    ~IServerConnectionLimit() = default;
};

// ---- Extension: how long a connection may idle, and per-address limits ----

// Reached by QueryInterface from IServer (one reference handed over).
// Marshalled methods; a change applies at once, to the connections already
// open too.  A connection that has not completed a request within
// RequestTimeout milliseconds (from its opening, or from the first byte of
// its next request) is closed, whatever sessions it carries; one that has
// no session and has sent nothing for IdleTimeout milliseconds is closed; a
// connection from an address that already has MaxConnectionsPerAddress
// connections open is closed as it is accepted, before a byte of it is
// read.  So neither half-sent requests nor idle sockets from a few hosts can
// hold the server's connection budget (IServerConnectionLimit) or its
// descriptors for long.  Defaults: 5000 ms, 60000 ms, and 0 (no per-address
// limit).  0 for either timeout turns it off.  Connections are looked at
// about four times a second, so a bound is kept to within 250 ms.  The
// requests of an RTSP-over-HTTP tunnel and interleaved RTP count as
// activity.  E_POINTER for a null out-pointer.
struct IServerRequestLimits : IUnknown {
    static constexpr GUID iid = {0x87CFC0BD, 0xD13D, 0x4FD2, {0x91, 0xFC, 0x29, 0x7D, 0xC5, 0xD7, 0xFF, 0x30}};
    virtual HRESULT put_RequestTimeout(ULONG milliseconds) = 0;
    virtual HRESULT get_RequestTimeout(ULONG* milliseconds) = 0;
    virtual HRESULT put_IdleTimeout(ULONG milliseconds) = 0;
    virtual HRESULT get_IdleTimeout(ULONG* milliseconds) = 0;
    virtual HRESULT put_MaxConnectionsPerAddress(ULONG value) = 0;
    virtual HRESULT get_MaxConnectionsPerAddress(ULONG* pVal) = 0;

protected:
    ~IServerRequestLimits() = default;
};

// ==== Client extensions: request outcomes, time limits, stream ends ====

// From IClient by QueryInterface: why a request failed, and a bound on how
// long one may wait.  Every method is marshalled to the loop thread, like
// IClient's own.
//
// Requests that wait (Describe, SetupMediaSubsession, PlayMediaSession,
// SetMediaSessionParameter, GetMediaSessionParameter, and the waiting
// teardown below) end when the answer arrives, when the request timeout runs
// out (TARPON_E_TIMEOUT), or when the manager is stopped from another thread
// or released (TARPON_E_CANCELLED).  Those two codes are the IClient method's
// own result then (Describe included, which otherwise returns S_FALSE for a
// failure); out-values stay unchanged.  A late answer to a request that ended
// so is read and dropped.
struct IClientStatus : IUnknown {
    static constexpr GUID iid = {0xA7CBD327, 0xD6F0, 0x4379, {0x8A, 0x52, 0xCC, 0x21, 0xAB, 0xE6, 0x53, 0x4D}};
    // What the last request that waited came to.  outcome: S_OK for a 2xx
    // answer, TARPON_E_RTSP_STATUS for any other answer, otherwise one of the
    // codes above for a request that got no answer.  statusCode: the answer's
    // status (200 for every 2xx answer), 0 when none came.  reasonPhrase: a
    // new BSTR (the caller frees it) with the reason phrase of an error
    // answer as the server wrote it, or, when no answer came, the library's
    // description of what happened; null after a 2xx answer.  Any argument
    // may be null.  Before the first request: S_OK, 0 and null.
    virtual HRESULT GetLastResult(HRESULT* outcome, LONG* statusCode, BSTR* reasonPhrase) = 0;
    // Milliseconds a request may wait for its answer; 0 (the default) waits
    // without limit.  Applies to the requests made after the call.
    virtual HRESULT put_RequestTimeout(ULONG milliseconds) = 0;
    virtual HRESULT get_RequestTimeout(ULONG* milliseconds) = 0;
    // TEARDOWN of the whole session that, unlike TeardownMediaSession, waits
    // for its answer: S_OK for a 2xx answer, S_FALSE for any other answer or
    // a lost connection (GetLastResult says which), TARPON_E_TIMEOUT or
    // TARPON_E_CANCELLED as above.  session is borrowed for the call.  With
    // RTP interleaved in the connection, call it while the tracks still
    // play: a stopped track can leave the library deaf to the answer.
    virtual HRESULT TeardownMediaSessionAndWait(IMediaSession* session) = 0;

protected:
    ~IClientStatus() = default;
};

// Optionally answered (QueryInterface) by the host's IMediaSubsessionCB
// object: hears when a playing track ends.  StartPlaying asks for it once;
// the sink holds the reference until StopPlaying.  Called on the loop
// thread, at most once per StartPlaying, and only while the track plays;
// the track stays playing (StopPlaying is the host's call, which may be made
// from inside this one).  detail: with TARPON_TRACK_END_BYE the reason text
// the server put in its BYE, otherwise null; it belongs to the module and is
// valid for the call only.
struct IMediaSubsessionEndCB : IUnknown {
    static constexpr GUID iid = {0x84D09BC1, 0x2FDD, 0x4911, {0xBA, 0x78, 0x54, 0x53, 0xFC, 0x59, 0x6A, 0xB2}};
    virtual HRESULT OnTrackEnded(LONG reason, BSTR detail) = 0;

protected:
    ~IMediaSubsessionEndCB() = default;
};

// Reception statistics of a track, summed over the senders heard on it.
struct tagRECEPTION_STATS {
    uint32_t packetsReceived;  // RTP packets received
    uint32_t packetsExpected;  // by their sequence numbers
    int32_t packetsLost;       // expected less received (negative with duplicates)
    uint32_t jitter;           // interarrival jitter, in RTP timestamp units (the largest of the senders)
    uint32_t senderReports;    // 1 once an RTCP sender report has arrived, else 0
    uint32_t lastSRNtpMsw;     // NTP time in the last sender report: seconds
    uint32_t lastSRNtpLsw;     //   and fraction
    int64_t lastSRArrival;     // when it arrived: 100-nanosecond units since 1970; 0 for none
};

// From IMediaSubsession by QueryInterface.  Marshalled, like
// IMediaSubsession's own methods; on a track that was never attached to a
// session every method returns E_POINTER.
struct IMediaSubsessionStatus : IUnknown {
    static constexpr GUID iid = {0x49C6065E, 0x4CAD, 0x4F84, {0xB5, 0x53, 0x48, 0x5E, 0x68, 0x0D, 0xDB, 0x60}};
    // VARIANT_TRUE once presentation times are synchronised by RTCP (the
    // first sender report has arrived): from then on Receive's times are the
    // server's wall-clock times; until then they follow our own clock.
    virtual HRESULT get_Synchronized(VARIANT_BOOL* pVal) = 0;
    virtual HRESULT GetReceptionStats(tagRECEPTION_STATS* pVal) = 0;
    // Milliseconds without a packet after which a playing track ends with
    // TARPON_TRACK_END_SILENCE (counted from StartPlaying or the last
    // packet); 0, the default, never ends it so.  Takes effect at once.
    virtual HRESULT put_SilenceTimeout(ULONG milliseconds) = 0;
    virtual HRESULT get_SilenceTimeout(ULONG* milliseconds) = 0;

protected:
    ~IMediaSubsessionStatus() = default;
};

// ==== Viewer addresses as text ====

// Optionally answered (QueryInterface) by the host's IServerMediaSessionCB
// object: the same join and leave notifications with the viewer's address as
// text, which holds IPv6 addresses too ("192.168.1.20", "2001:db8::7"; an
// IPv4-mapped IPv6 address is written as IPv4; no port, no brackets).  An
// object that answers it hears these instead of OnJoinSession and
// OnLeaveSession, at the same moments, on the loop thread, with the same
// rules for userName.  address belongs to the module and is valid for the
// call only.
struct IServerMediaSessionAddressCB : IUnknown {
    static constexpr GUID iid = {0x8CB68E45, 0x64C6, 0x4F44, {0xB5, 0x3A, 0xFC, 0x90, 0x3D, 0x95, 0x0B, 0x27}};
    virtual HRESULT OnJoinSessionFrom(BSTR userName, BSTR address) = 0;
    virtual HRESULT OnLeaveSessionFrom(BSTR userName, BSTR address) = 0;

protected:
    ~IServerMediaSessionAddressCB() = default;
};

// ---- Where a new viewer of a published track starts ----

// Optional interface of a published track, reached by QueryInterface from
// its IServerMediaSubsession (the reference obtained is the caller's).
// Direct methods, any thread; a change applies to viewers that start after it.
//
// TARPON_START_KEYFRAME: a viewer of a video track starts at the newest
// queued frame a decoder can start from (H.264: the IDR access unit with the
// parameter sets and other units queued right before it; H.265: likewise,
// the first slice segment of an IRAP picture with the VPS, SPS, PPS, SEI
// and delimiter queued right before it; MPEG-4 Visual: a
// frame with a VOS/VOL header or an I-VOP), or at the oldest queued frame
// when there is none.  A viewer of an audio track starts at the first queued
// frame whose presentation time is at or after the one where a new viewer of
// the first video track of the same published stream starts, waiting for one
// if none is queued yet; with no video track in the stream, at the newest
// queued frame.  The frames between that start and the newest are sent
// faster than real time but paced, so that no burst overflows a viewer.
// TARPON_START_OLDEST: a viewer starts at the oldest queued frame and gets
// the whole backlog (a recorder's pre-roll).
struct IServerMediaSubsessionStart : IUnknown {
    static constexpr GUID iid = {0x680C1A2F, 0xF319, 0x4DB7, {0x84, 0xC4, 0x88, 0x68, 0x4C, 0xE7, 0x3E, 0x38}};
    // E_INVALIDARG for a mode other than the two above; nothing changes.
    virtual HRESULT put_StartMode(LONG mode) = 0;
    virtual HRESULT get_StartMode(LONG* mode) = 0;

protected:
    ~IServerMediaSubsessionStart() = default;
};

// ---- Every viewer of a published stream, once per viewer ----

// Optional interface of the host's IServerMediaSessionCB object: when the
// object answers QueryInterface for it, the module also reports every viewer
// of the stream, named or not, once per viewer (one RTSP session, whatever
// number of tracks it sets up): joined after its first SETUP of the stream
// succeeded, left when its session ends (TEARDOWN, connection closed,
// timeout, server gone).  OnJoinSession and OnLeaveSession stay as they are.
// Called on the loop thread, like the other callbacks; the strings belong to
// the module and are valid for the call only.
struct IServerMediaSessionViewerCB : IUnknown {
    static constexpr GUID iid = {0x5D534E1B, 0x17E9, 0x4293, {0xAA, 0x30, 0x22, 0x45, 0x8D, 0x6F, 0xE5, 0x1F}};
    // sessionId: the RTSP session identifier (as in the Session header, in
    // hexadecimal there).  address: the viewer's IP address as text (IPv4
    // dotted, or IPv6).  userName: the name of a digest Authorization header
    // of the first SETUP, or empty.
    virtual HRESULT OnViewerJoined(ULONG sessionId, BSTR address, BSTR userName) = 0;
    virtual HRESULT OnViewerLeft(ULONG sessionId, BSTR address, BSTR userName) = 0;

protected:
    ~IServerMediaSessionViewerCB() = default;
};

// ---- A received track's payload format ----

// From IMediaSubsession by QueryInterface (one reference handed over): the
// track's payload format as the server's description states it, so that a
// host needs no SDP parser of its own to set up its decoder (an H.265
// track's sprop-vps, sprop-sps and sprop-pps, an H.264 track's
// sprop-parameter-sets, an AAC track's config, ...).  Marshalled, like
// IMediaSubsession's own methods; on a track that was never attached to a
// session every method returns E_POINTER.  Strings returned are new BSTRs
// that the caller frees; name arguments are borrowed for the call.
struct IMediaSubsessionFormat : IUnknown {
    static constexpr GUID iid = {0x9BEDC7D5, 0x0A1E, 0x4331, {0x8B, 0x67, 0x03, 0xAF, 0x2E, 0xEE, 0x5F, 0x70}};
    // The codec name of the track's rtpmap line in upper case, as
    // IMediaSubsession::get_CodecName gives it ("H265", "MPEG4-GENERIC"),
    // the RTP payload type, and the number of parameters of the track's
    // a=fmtp line (0 when it has none).  Any argument may be null.
    virtual HRESULT GetPayloadFormat(BSTR* codecName, BYTE* payloadType, ULONG* parameterCount) = 0;
    // The index-th parameter (from 0, in the order written): its name in
    // lower case (fmtp names do not depend on case) and its value as written,
    // blanks around both removed; a parameter without "=" has an empty
    // value.  E_INVALIDARG for an index at or past the count, with the
    // out-values unchanged.
    virtual HRESULT GetParameter(ULONG index, BSTR* name, BSTR* value) = 0;
    // The value of the parameter of this name, in any case: S_OK with its
    // value, or S_FALSE with a null value when the track has no such
    // parameter.
    virtual HRESULT FindParameter(BSTR name, BSTR* value) = 0;

protected:
    ~IMediaSubsessionFormat() = default;
};

// ---- A published track's queue, bounded in bytes ----

// Optional interface of a published track, reached by QueryInterface from
// its IServerMediaSubsession (the reference obtained is the caller's).
// Direct methods, any thread; a change applies from the next AddFrame.
// Besides the frame count given to the factory, the track's queue holds at
// most MaxQueuedBytes bytes of frames: AddFrame drops the oldest frames
// until the queue is within both bounds, but always keeps the newest frame,
// however large.  A viewer that lags behind the dropped frames goes on from
// the oldest one kept, as with the frame count.  Default: 33554432 (32 MiB,
// about five seconds of a 50 Mbit/s stream); 0 sets no byte bound.
// E_POINTER for a null out-pointer.
struct IServerMediaSubsessionQueueLimit : IUnknown {
    static constexpr GUID iid = {0x2CBC7036, 0xE62A, 0x4ED9, {0x9F, 0xF0, 0x9C, 0xD5, 0xF2, 0x8F, 0x10, 0xD9}};
    virtual HRESULT put_MaxQueuedBytes(ULONG bytes) = 0;
    virtual HRESULT get_MaxQueuedBytes(ULONG* bytes) = 0;

protected:
    ~IServerMediaSubsessionQueueLimit() = default;
};

// ---- Accepting pushed streams (ANNOUNCE and RECORD) ----

// Reached by QueryInterface from IServer (one reference handed over).
// Marshalled methods.  With TARPON_PUSH_ACCEPT set, the server answers a
// client that pushes a stream to it (ffmpeg -f rtsp, GStreamer's
// rtspclientsink, cameras that publish): ANNOUNCE with an application/sdp
// body of at most 16 KiB and 32 RTP tracks, SETUP with mode=record over UDP
// (the server's ports receive, and send RTCP receiver reports back) or
// interleaved in the RTSP connection, RECORD, keep-alives and TEARDOWN.  The
// push then lasts until TEARDOWN, the close of its connection, or the
// server's reclamation time without a request or a packet (as a viewer's
// session would).  RTP that reaches a track's ports from another address
// than the pusher's is dropped.
//
// On a server with a user table every push must pass the digest check, and
// its user must hold the publish right (IUserPublishRights): 401 without
// valid credentials, 403 without the right.  A name that the server already
// serves (a stream of the host's) is refused with 403 and a name already
// pushed with 455, unless TARPON_PUSH_REPLACE is set: then the new push takes
// the name (the old push ends with TARPON_PUSH_END_REPLACED).  Other answers:
// 400 for a description that does not parse, 413 for one over the bound, 415
// for another content type, 406 for more tracks than the bound, a track that
// is not RTP, or a host that refuses (below); 455 for RECORD before SETUP,
// and for PLAY of a push (PAUSE is answered and changes nothing).
//
// With TARPON_PUSH_REPUBLISH set, each push is served under its name from
// its RECORD on, as a stream the host publishes would be (a late viewer
// starts at a keyframe): its H.264, MPEG-4 Visual, AAC (MPEG4-GENERIC) and
// other audio tracks are fed with the received frames; other tracks are not
// served.  When the push ends the stream goes: its viewers get RTCP BYE and
// their connections are closed.
struct IServerPush : IUnknown {
    static constexpr GUID iid = {0xAA3EDFED, 0xA3D5, 0x448E, {0x85, 0xD8, 0xA2, 0xFB, 0xD9, 0x38, 0x5E, 0x7D}};
    // The TARPON_PUSH_ flags; 0 (the default) answers ANNOUNCE and RECORD
    // 405 as before.  E_INVALIDARG for unknown bits.  Pushes under way go on
    // when accepting is turned off.
    virtual HRESULT put_PushOptions(ULONG options) = 0;
    virtual HRESULT get_PushOptions(ULONG* options) = 0;
    // callback may be null; borrowed for the call, the server keeps its own
    // reference and asks for nothing optional.  Without a callback every
    // push that passes the checks above is accepted.
    virtual HRESULT SetPushCallback(IServerPushCB* callback) = 0;
    // Pushes announced and not ended.
    virtual HRESULT get_PushCount(ULONG* pVal) = 0;

protected:
    ~IServerPush() = default;
};

// Implemented by the host, set with IServerPush::SetPushCallback; called on
// the loop thread, with no lock of the module held.
struct IServerPushCB : IUnknown {
    static constexpr GUID iid = {0xE79DB630, 0xACDA, 0x46CD, {0xA3, 0x66, 0x04, 0x71, 0x1C, 0x0A, 0xA3, 0xFC}};
    // A client announced a stream, and the checks above passed.  streamName:
    // the URL path without its leading '/'; userName: the digest user, empty
    // without one (the client's untrusted text, as in OnJoinSession);
    // address: the client's IP address as text.  The strings belong to the
    // module for the call.  session: the announced tracks (borrowed; AddRef
    // to keep it), whose tracks the host may StartPlaying with its own
    // IMediaSubsessionCB, now or later, to receive their frames exactly as a
    // played track's (an IMediaSubsessionEndCB is told TARPON_TRACK_END_
    // TEARDOWN, _CONNECTION or _SILENCE as the push ends).  Once the push has
    // ended its tracks detach and their calls return E_POINTER.  S_OK (or
    // any success) accepts; E_ACCESSDENIED refuses with 403, any other
    // failure with 406.
    virtual HRESULT OnAnnounce(BSTR streamName, BSTR userName, BSTR address, IMediaSession* session) = 0;
    // An accepted push ended (one of TARPON_PUSH_END_), after its tracks'
    // end callbacks and after its republished stream, if any, went.
    virtual HRESULT OnPushEnded(BSTR streamName, LONG reason) = 0;

protected:
    ~IServerPushCB() = default;
};

// Reached by QueryInterface from IUserAuthenticationDatabase (one reference
// handed over).  Marshalled.  The right to push a stream (IServerPush);
// every user starts without it, and removing a user removes it.
struct IUserPublishRights : IUnknown {
    static constexpr GUID iid = {0xCF803681, 0xC83F, 0x474D, {0x8C, 0x21, 0xF3, 0xAE, 0x8D, 0x0C, 0xFB, 0xD3}};
    virtual HRESULT SetPublishRight(BSTR userName, VARIANT_BOOL mayPublish) = 0;
    virtual HRESULT GetPublishRight(BSTR userName, VARIANT_BOOL* mayPublish) = 0;

protected:
    ~IUserPublishRights() = default;
};

// ==== TLS: rtsps:// for clients and servers ====

// From IClient by QueryInterface: what the client accepts as the server's
// certificate.  Marshalled methods, like IClient's own.
//
// A client asked for an rtsps:// URL (or for port 322, which the library
// takes for TLS), also through an HTTP tunnel, makes a TLS connection (TLS 1.2
// or later) and checks the server's certificate inside the handshake, before
// it writes any request: by default against the system's certificate
// authorities (Debian's ca-certificates in /etc/ssl/certs, at OpenSSL's
// built-in places; no environment variable is read) and against the URL's
// host, a DNS name against the certificate's DNS names, an IP address
// against its IP addresses.  A failed check or handshake ends the request as
// a lost connection does (Describe returns S_FALSE, the other requests
// E_FAIL) and sends nothing; IClientStatus::GetLastResult then gives
// TARPON_E_TLS_UNTRUSTED, TARPON_E_TLS_NAME_MISMATCH, TARPON_E_TLS_EXPIRED or
// TARPON_E_TLS_HANDSHAKE_FAILED with what the check found as its reason.
// A setting applies to the connections opened after the call; one already
// open keeps the check it passed.  The last of SetTrustedAuthorities,
// SetTrustedAuthoritiesPem and SetPinnedCertificate made decides; a failed
// call leaves the trust as it was.
struct IClientTls : IUnknown {
    static constexpr GUID iid = {0xBD0D23EE, 0x81C9, 0x4A64, {0x94, 0xDB, 0xCB, 0x02, 0x7B, 0x57, 0x64, 0xF0}};
    // Trust the authorities of a PEM file (one or more certificates, read
    // during the call) instead of the system's; null or empty goes back to
    // the system's.  TARPON_E_TLS_BAD_CERTIFICATE when the file cannot be read
    // or holds no certificate (the line written names the file and why).
    virtual HRESULT SetTrustedAuthorities(BSTR pemFile) = 0;
    // The same from PEM text.
    virtual HRESULT SetTrustedAuthoritiesPem(BSTR pem) = 0;
    // Accept only a server that presents this certificate (PEM text; of a
    // chain, the first): nothing else about it is checked, neither its
    // authority, nor its names, nor its dates.  For cameras with a
    // self-signed certificate.  TARPON_E_TLS_BAD_CERTIFICATE when the text
    // holds no certificate.
    virtual HRESULT SetPinnedCertificate(BSTR pem) = 0;
    // VARIANT_FALSE turns the check off for this client: any certificate is
    // accepted, which encrypts the connection to whoever answers, a man in
    // the middle included, and each TLS connection then writes a warning
    // line saying so.  VARIANT_TRUE (the default) checks again as set above.
    virtual HRESULT put_VerifyServer(VARIANT_BOOL verify) = 0;
    virtual HRESULT get_VerifyServer(VARIANT_BOOL* verify) = 0;

protected:
    ~IClientTls() = default;
};

// From IServer by QueryInterface: serve RTSP over TLS (rtsps://).
// Marshalled methods, like IServer's own.
//
// Give the certificate first (SetCertificateFiles or SetCertificatePem),
// then EnableTls once.  The certificate and key are read and checked during
// the call that gives them, and the server keeps only the checked OpenSSL
// state: a bad certificate or key fails that call, never a viewer's
// connection; no line of the module ever holds key material.  Giving a new
// certificate later applies to the connections that arrive after the call.
//
// A TLS connection must finish its handshake within 10 seconds of being
// accepted, or it is closed (a flood of handshakes that never finish costs a
// descriptor each for that long at most; IServerConnectionLimit bounds how
// many); one whose handshake fails (not TLS, no common version or cipher)
// is closed at once.  RTP interleaved in a TLS connection keeps the
// slow-viewer behaviour of plain TCP: a viewer that stops reading costs the
// others nothing.  RTP sent over UDP to a viewer of a TLS connection travels
// in clear unless TARPON_TLS_SRTP is set (which only clients that take MIKEY
// keys can play; LIVE555's do, ffmpeg 5.1 and GStreamer 1.22 do not).
struct IServerTls : IUnknown {
    static constexpr GUID iid = {0x572EA5F8, 0xD622, 0x4927, {0x92, 0xBB, 0x00, 0x76, 0x4B, 0xE0, 0x1B, 0xC4}};
    // PEM files, read during the call: chainFile holds the server's
    // certificate first, then any intermediate authorities; keyFile its
    // private key, unencrypted.  TARPON_E_TLS_BAD_CERTIFICATE when the chain
    // cannot be read or holds no certificate, TARPON_E_TLS_BAD_KEY when the
    // key cannot be read, is encrypted, or does not belong to the
    // certificate; each writes one line saying which file and why.  The
    // certificate in use, if any, stays then.
    virtual HRESULT SetCertificateFiles(BSTR chainFile, BSTR keyFile) = 0;
    // The same from PEM text, for hosts that keep keys elsewhere.
    virtual HRESULT SetCertificatePem(BSTR chainPem, BSTR keyPem) = 0;
    // port 0 (or the server's own port): the RTSP port speaks TLS only, and
    // so does the HTTP tunnel port (RTSP over HTTPS); plain RTSP is refused
    // there by the handshake.  Any other port (322 is rtsps://'s own): a
    // second listening port for TLS, IPv4 and IPv6 as the RTSP port; the RTSP
    // port and the tunnel port stay plain, unless flags has TARPON_TLS_ONLY,
    // which closes every connection to the RTSP port at once and makes the
    // tunnel port speak TLS.  Answers on a TLS connection name the stream as
    // rtsps://host:port/.  TARPON_TLS_SRTP (with port 0 only) offers SRTP to
    // UDP viewers.  TARPON_E_TLS_BAD_CERTIFICATE before a certificate was
    // given, E_INVALIDARG for unknown flags or SRTP with a second port,
    // E_UNEXPECTED for a second call; when the port cannot be opened
    // TARPON_E_ADDRESS_IN_USE, TARPON_E_PORT_ACCESS_DENIED or HRESULT_FROM_WIN32
    // of another system error (nothing changes then).
    virtual HRESULT EnableTls(USHORT port, LONG flags) = 0;

protected:
    ~IServerTls() = default;
};

// ---- Refused logins of a published stream ----

// Optional interface of the host's IServerMediaSessionCB object, asked for
// once by SetCallback: when the object answers it, the module also tells it
// of every request about the stream (DESCRIBE, SETUP, and the requests of a
// session of it) that gave digest credentials and was answered 401: an
// unknown user name, a wrong password, or a response not made for this
// request.  Not told: a request without credentials (the first challenge of
// every login), one with an empty user name, and one whose nonce is no
// longer the connection's (a retry of a good login after a new challenge
// passes with the fresh one).  Called on the loop thread, in addition to the
// plain callbacks; the result is ignored.  The strings belong to the module
// and are valid for the call only.
struct IServerMediaSessionLoginCB : IUnknown {
    static constexpr GUID iid = {0x1153A7D6, 0x2344, 0x4065, {0x98, 0xAA, 0xBF, 0xD4, 0x84, 0xAA, 0x0D, 0xE3}};
    // userName: the name of the request's digest Authorization header,
    // passed as received (the viewer's own untrusted text: escape it before
    // printing or logging it); never the password, which the request does
    // not carry.  address: the viewer's IP address as text (IPv4 dotted, or
    // IPv6).
    virtual HRESULT OnLoginRefused(BSTR userName, BSTR address) = 0;

protected:
    ~IServerMediaSessionLoginCB() = default;
};

// ---- A host's later answer to a push ----

// Reached by QueryInterface from IServer (one reference handed over).
// Marshalled (the call waits for the loop thread; on it, it runs at once).
// For a host that cannot answer inside OnAnnounce (its decision runs on a
// thread of its own): OnAnnounce returns TARPON_S_PUSH_DEFERRED, the server
// sends no answer to the ANNOUNCE yet and holds the pusher's later requests,
// and the host answers with DecidePush.  A push counts as accepted while it
// waits: OnPushEnded is told if it ends before the answer (its connection
// closed: TARPON_PUSH_END_CONNECTION), and if no answer comes within
// TARPON_PUSH_DECISION_MS the ANNOUNCE is answered 503 Service Unavailable
// and the push ends with TARPON_PUSH_END_TIMEOUT.
struct IServerPushDecision : IUnknown {
    static constexpr GUID iid = {0xD0D60905, 0xB9D9, 0x4E3C, {0xA7, 0xBA, 0x71, 0x17, 0xB9, 0x6A, 0x43, 0xBD}};
    // session: the one OnAnnounce was given (borrowed for the call).  answer:
    // S_OK (or any success) accepts (200 OK); E_ACCESSDENIED refuses with 403
    // Forbidden, any other failure with 406 Not Acceptable; a refused push
    // ends without OnPushEnded.  S_FALSE when that push waits for no answer
    // (answered already, timed out or ended); E_POINTER for a null session.
    virtual HRESULT DecidePush(IMediaSession* session, HRESULT answer) = 0;

protected:
    ~IServerPushDecision() = default;
};

// The extensions kept in headers of their own.
#include <tarpon/ServerLoops.h>
