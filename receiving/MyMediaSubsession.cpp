// CMyMediaSubsession: a client track whose RTP source is the guarded one where its codec has one.
#include "receiving/MyMediaSubsession.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "core/ComError.h"

namespace tarpon {

namespace {

struct GuardedSourceEntry {
    const char* codecName;  // a literal of the guarded source's file
    CMyMediaSubsession::GuardedSourceFactory factory;
};

// Filled while the module loads (one thread), read-only afterwards; a
// function's static, so that it exists before the first registration.
std::vector<GuardedSourceEntry>& GuardedSources() {
    static std::vector<GuardedSourceEntry> sources;
    return sources;
}

}  // namespace

CMyMediaSubsession::GuardedSourceRegistration::GuardedSourceRegistration(
    const char* codecName, GuardedSourceFactory factory) {
    GuardedSources().push_back({codecName, factory});
}

Boolean CMyMediaSubsession::createSourceObjects(int useSpecialRTPoffset) {
    return GuardOr("CMyMediaSubsession::createSourceObjects", Boolean(False), [&]() -> Boolean {
        GuardedSourceFactory factory = nullptr;
        if (std::strcmp(protocolName(), "UDP") != 0) {
            for (const GuardedSourceEntry& entry : GuardedSources()) {
                if (strcasecmp(entry.codecName, codecName()) == 0) factory = entry.factory;
            }
        }
        if (factory == nullptr) return MediaSubsession::createSourceObjects(useSpecialRTPoffset);
        fReadSource = fRTPSource = factory(env(), fRTPSocket, *this);
        if (fReadSource == nullptr) {
            env().setResultMsg("Failed to create read source");
            return False;
        }
        return True;
    });
}

}  // namespace tarpon
