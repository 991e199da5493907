// CMyMediaSubsession: a client track whose H.264 source is the guarded one.
#include "receiving/MyMediaSubsession.h"

#include <cstring>

#include "core/ComError.h"
#include "receiving/GuardedH264RTPSource.h"

namespace tarpon {

Boolean CMyMediaSubsession::createSourceObjects(int useSpecialRTPoffset) {
    return GuardOr("CMyMediaSubsession::createSourceObjects", Boolean(False), [&]() -> Boolean {
        if (std::strcmp(protocolName(), "UDP") == 0 || std::strcmp(codecName(), "H264") != 0) {
            return MediaSubsession::createSourceObjects(useSpecialRTPoffset);
        }
        fReadSource = fRTPSource =
            CGuardedH264RTPSource::createNew(env(), fRTPSocket, fRTPPayloadFormat, fRTPTimestampFrequency);
        if (fReadSource == nullptr) {
            env().setResultMsg("Failed to create read source");
            return False;
        }
        return True;
    });
}

}  // namespace tarpon
