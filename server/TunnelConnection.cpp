// The input of an HTTP tunnel's POST half: base64 decoded here, so that its requests go through the connection's
// request checks and its interleaved media reach pushed tracks.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <Base64.hh>

#include "core/DebugPrintf.h"
#include "server/MyRTSPClientConnection.h"
#include "server/TunnelMediaPipe.h"

namespace tarpon {

namespace {

// Appends the bytes of whole base64 quanta.  A client encodes each of its
// writes on its own, so padding may end a quantum in the middle of the
// text: each run up to a padded quantum is decoded on its own and its
// padding's bytes taken off.
void DecodeQuanta(const std::string& text, std::string* out) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('=', at);
        unsigned padding = 0;
        if (end == std::string::npos) {
            end = text.size();
        } else {
            end = std::min(text.size(), (end / 4 + 1) * 4);  // the padded quantum's end
            padding = unsigned(std::count(text.begin() + long(end) - 4, text.begin() + long(end), '='));
        }
        unsigned size = 0;
        unsigned char* bytes = base64Decode(text.data() + at, unsigned(end - at), size, False);
        if (bytes != nullptr) {
            out->append(reinterpret_cast<const char*>(bytes), size >= padding ? size - padding : 0);
            delete[] bytes;
        }
        at = end;
    }
}

}  // namespace

std::shared_ptr<CTunnelMediaPipe> CMyRTSPServer::CMyRTSPClientConnection::TunnelPipe() {
    if (!mTunnelPipe) {
        mTunnelPipe = std::make_shared<CTunnelMediaPipe>(envir());
        // Whole frames, between whole answers: the GET half stays in step.
        mTunnelPipe->SetReportWriter([this](const char* frame, size_t size) { SendAnswer(frame, size); });
    }
    return mTunnelPipe;
}

void CMyRTSPServer::CMyRTSPClientConnection::PassToLibrary(int plainBytes) {
    if (plainBytes <= 0 || !Tunnelled()) {
        RTSPClientConnection::handleRequestBytes(plainBytes);
        return;
    }
    const size_t encodedSize = LibraryBytes(size_t(plainBytes));
    if (encodedSize >= fRequestBufferBytesLeft) {
        // More than the library's buffer holds: it closes the connection.
        RTSPClientConnection::handleRequestBytes(int(fRequestBufferBytesLeft));
        return;
    }
    unsigned char* const at = fRequestBuffer + fRequestBytesAlreadySeen;
    char* encoded = base64Encode(reinterpret_cast<const char*>(at), unsigned(plainBytes));
    if (encoded == nullptr) {
        RTSPClientConnection::handleRequestBytes(-1);
        return;
    }
    std::memcpy(at, encoded, encodedSize);
    delete[] encoded;
    RTSPClientConnection::handleRequestBytes(int(encodedSize));
}

void CMyRTSPServer::CMyRTSPClientConnection::HandleTunnelBytes(int newBytesRead) {
    // The library skips blanks between base64 characters; so do we.
    const unsigned char* const start = fRequestBuffer + fRequestBytesAlreadySeen;
    for (int i = 0; i < newBytesRead; ++i) {
        const char c = char(start[i]);
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') mTunnelText += c;
    }
    const size_t whole = mTunnelText.size() / 4 * 4;
    std::string plain;
    DecodeQuanta(mTunnelText.substr(0, whole), &plain);
    mTunnelText.erase(0, whole);

    // The decoded bytes are requests and, where a request would start,
    // interleaved frames (RFC 2326 10.12), as on a plain connection.
    std::string requests;
    for (size_t i = 0; i < plain.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(plain[i]);
        if (mTunnelHeaderSeen > 0) {
            if (mTunnelHeaderSeen == 1) {
                mTunnelChannel = byte;
            } else {
                mTunnelFrameLeft = (mTunnelFrameLeft << 8) | byte;
            }
            if (++mTunnelHeaderSeen < 4) continue;
            mTunnelHeaderSeen = 0;
            mInTunnelFrame = true;
            mTunnelFrame.clear();
        } else if (mInTunnelFrame) {
            const size_t take = std::min(mTunnelFrameLeft, plain.size() - i);
            mTunnelFrame.append(plain, i, take);
            mTunnelFrameLeft -= take;
            i += take - 1;
        } else if (byte == '$' && (requests.empty() || HandleTunnelRequestBytes(requests))) {
            requests.clear();
            if (!fIsActive) return;
            // Inside a request (an announced description, say) it is text.
            if (fRequestBytesAlreadySeen > 0) {
                requests += char(byte);
                continue;
            }
            mTunnelHeaderSeen = 1;
            mTunnelFrameLeft = 0;
            continue;
        } else if (byte == '$') {
            return;  // the connection closed
        } else {
            requests += char(byte);
            continue;
        }
        if (mInTunnelFrame && mTunnelFrameLeft == 0) {
            mInTunnelFrame = false;
            if (mTunnelPipe) {
                mTunnelPipe->Deliver(
                    mTunnelChannel, reinterpret_cast<const unsigned char*>(mTunnelFrame.data()), mTunnelFrame.size());
            }
        }
    }
    if (!requests.empty()) HandleTunnelRequestBytes(requests);
}

bool CMyRTSPServer::CMyRTSPClientConnection::HandTunnelPost(size_t bytes) {
    // The library hands what follows the head to the GET half itself, but
    // closes the connection first when one read filled its buffer, as a
    // client that writes its first requests at once with the head may.
    const char* const text = reinterpret_cast<const char*>(fRequestBuffer);
    if (Tunnelled() || bytes < 5 || std::strncmp(text, "POST ", 5) != 0) return false;
    const std::string all(text, bytes);
    const size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos || end + 4 == bytes) return false;
    const std::string rest = all.substr(end + 4);
    const int input = fClientInputSocket;
    RTSPClientConnection::handleRequestBytes(int(end + 4 - fRequestBytesAlreadySeen));
    if (fClientInputSocket >= 0) return true;  // no GET half took it: refused and closed
    auto& server = static_cast<CMyRTSPServer&>(fOurRTSPServer);
    for (CMyRTSPClientConnection* half : std::vector<CMyRTSPClientConnection*>(server.mConnections)) {
        if (half == this || half->fClientInputSocket != input) continue;
        const size_t fits = std::min(rest.size(), size_t(half->fRequestBufferBytesLeft) - 1);
        std::memcpy(half->fRequestBuffer + half->fRequestBytesAlreadySeen, rest.data(), fits);
        half->handleRequestBytes(int(fits));  // may delete the GET half
        break;
    }
    return true;
}

bool CMyRTSPServer::CMyRTSPClientConnection::HandleTunnelRequestBytes(const std::string& bytes) {
    // Fewer bytes than the base64 read, so they fit where it was read; a
    // request that then outgrows the buffer is answered 413 there.
    const size_t fits = std::min(bytes.size(), size_t(fRequestBufferBytesLeft));
    std::memcpy(fRequestBuffer + fRequestBytesAlreadySeen, bytes.data(), fits);
    HandleRequests(int(fits));
    return fIsActive;
}

}  // namespace tarpon
