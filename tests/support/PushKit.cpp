// The recording push callback and the numbered H.264 clip.
#include "support/PushKit.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "support/Media.h"

namespace tarpon_test {

namespace {

// Records what a pushing client announces and sends, and makes H.264 clips whose pictures can be
// told apart after a trip through the module. The callbacks append to lists under one lock, and
// the getters return copies or look a recorder up under the same lock. MakeNumberedH264 puts a
// numbered SEI unit before each access unit, and PictureNumber reads that number back from a
// received unit, so both must agree on the layout.
constexpr char kSeiTag[] = "tarpon-picture=";
// A user-data-unregistered SEI identifier without zero bytes, so that the
// message needs no emulation prevention.
constexpr BYTE kSeiUuid[16] = {
    0x54, 0x61, 0x72, 0x70, 0x6F, 0x6E, 0x2D, 0x70, 0x75, 0x73, 0x68, 0x2D, 0x74, 0x65, 0x73, 0x74};

// Builds type 6 (SEI), payload type 5, a size byte, the identifier, the text and the closing 0x80.
// For picture 12 the text is the 15-character tag and "000012", so the size byte is 16 + 21 = 37.
// The reader expects six digits, which holds up to 999999.
Bytes NumberedSei(int number) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%06d", kSeiTag, number);
    const size_t textLength = std::strlen(text);
    Bytes unit{0x06, 0x05, BYTE(sizeof kSeiUuid + textLength)};
    unit.insert(unit.end(), kSeiUuid, kSeiUuid + sizeof kSeiUuid);
    unit.insert(unit.end(), text, text + textLength);
    unit.push_back(0x80);
    return unit;
}

}  // namespace

HRESULT PushRecorder::OnAnnounce(BSTR streamName, BSTR userName, BSTR address, IMediaSession* session) {
    Announce announce{Narrow(streamName), Narrow(userName), Narrow(address), {}};
    tarpon::ComPtr<IEnumMediaSubsessions> tracks;
    if (session != nullptr && SUCCEEDED(session->EnumMediaSubsessions(tracks.Receive()))) {
        IMediaSubsession* track = nullptr;
        ULONG fetched = 0;
        while (tracks->Next(1, &track, &fetched) == S_OK && fetched == 1) {
            // Attach takes over the reference that Next returned, so the track is released at the
            // end of each pass unless mTracks keeps a copy.
            tarpon::ComPtr<IMediaSubsession> held = tarpon::ComPtr<IMediaSubsession>::Attach(track);
            BSTR medium = nullptr, codec = nullptr;
            track->get_MediumName(&medium);
            track->get_CodecName(&codec);
            const std::string kind = Narrow(medium) + "/" + Narrow(codec);
            SysFreeString(medium);
            SysFreeString(codec);
            announce.tracks.push_back(kind);
            if (play) {
                auto callback = std::make_unique<FrameRecorder>(1 << 20);
                track->StartPlaying(callback.get());
                // The lock is taken after StartPlaying and ends with this block; the lock after
                // the loop would otherwise block on the same mutex.
                std::lock_guard<std::mutex> hold(mLock);
                mPlayed.push_back(PlayedTrack{kind, std::move(callback)});
                mTracks.emplace_back(announce.name, held);
            }
        }
    }
    std::lock_guard<std::mutex> hold(mLock);
    // Keeps a reference to the session beyond this call, until StopAll drops it.
    if (session != nullptr) mSessions.push_back(tarpon::ComPtr<IMediaSession>(session));
    mAnnounces.push_back(announce);
    return answer.load();
}

HRESULT PushRecorder::OnPushEnded(BSTR streamName, LONG reason) {
    const std::string name = Narrow(streamName);
    std::lock_guard<std::mutex> hold(mLock);
    mEnds.push_back(reason);
    // Drops only the tracks of the stream that ended. Their recorders stay in mPlayed, so Track
    // still finds the frames afterwards.
    for (auto it = mTracks.begin(); it != mTracks.end();) it = it->first == name ? mTracks.erase(it) : it + 1;
    return S_OK;
}

std::vector<PushRecorder::Announce> PushRecorder::Announces() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mAnnounces;
}

std::vector<LONG> PushRecorder::Ends() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mEnds;
}

FrameRecorder* PushRecorder::Track(const std::string& kind) const {
    std::lock_guard<std::mutex> hold(mLock);
    for (const PlayedTrack& track : mPlayed) {
        if (track.kind == kind) return track.callback.get();
    }
    return nullptr;
}

void PushRecorder::StopAll() {
    std::vector<std::pair<std::string, tarpon::ComPtr<IMediaSubsession>>> tracks;
    {
        std::lock_guard<std::mutex> hold(mLock);
        // Works on a copy so that StopPlaying runs without mLock, which the callbacks of this
        // object also take.
        tracks = mTracks;
    }
    for (auto& [name, track] : tracks) track->StopPlaying();
    std::lock_guard<std::mutex> hold(mLock);
    mTracks.clear();
    mSessions.clear();
}

std::string MakeNumberedH264(const TempDir& dir, int frames) {
    const std::vector<Bytes> units = MakeH264Clip(dir, 320, 240, frames);
    if (units.empty()) return "";
    std::vector<Bytes> numbered;
    int number = 0;
    // Numbers count from 0 in stream order, one for each access unit and not for each NAL unit.
    for (const std::vector<Bytes>& accessUnit : GroupAccessUnits(units)) {
        numbered.push_back(NumberedSei(number++));
        numbered.insert(numbered.end(), accessUnit.begin(), accessUnit.end());
    }
    const std::string path = dir.File("numbered.h264");
    const Bytes stream = JoinAnnexB(numbered);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    return out ? path : "";
}

int PictureNumber(const std::vector<BYTE>& unit) {
    const size_t tagAt = 3 + sizeof kSeiUuid;
    // Takes a unit without its start code. The size check comes first because it guards every read
    // below: 3 + 16 + 15 + 6 = 40 bytes at least.
    if (unit.size() < tagAt + sizeof kSeiTag - 1 + 6 || (unit[0] & 0x1F) != 6) return -1;
    if (std::memcmp(unit.data() + 3, kSeiUuid, sizeof kSeiUuid) != 0) return -1;
    if (std::memcmp(unit.data() + tagAt, kSeiTag, sizeof kSeiTag - 1) != 0) return -1;
    int number = 0;
    // Reads exactly six digits, so "000012" gives 12, and any other character makes the unit count
    // as not numbered.
    for (size_t i = tagAt + sizeof kSeiTag - 1; i < tagAt + sizeof kSeiTag - 1 + 6; ++i) {
        if (unit[i] < '0' || unit[i] > '9') return -1;
        number = number * 10 + (unit[i] - '0');
    }
    return number;
}

}  // namespace tarpon_test
