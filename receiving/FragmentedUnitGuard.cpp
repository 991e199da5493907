// CFragmentedUnitGuard: which fragmentation units contradict the unit the library is joining.
#include "receiving/FragmentedUnitGuard.h"

namespace tarpon {

const char* CFragmentedUnitGuard::Check(const Packet& packet, bool* forgetOpen, bool* reportForget) {
    const bool inOrder = mSequenceKnown && uint16_t(mLastSequence + 1) == packet.sequence;
    mSequenceKnown = true;
    mLastSequence = packet.sequence;
    *forgetOpen = false;
    *reportForget = false;
    if (packet.fragment && packet.starts && packet.ends)
        return "fragmentation unit with both its start and end bits set";
    if (packet.fragment && packet.starts && packet.forbiddenUnitType) {
        return "fragmentation unit of an aggregation or fragmentation packet";
    }
    // After a loss the library drops such a fragment itself.
    if (packet.fragment && !packet.starts && !mFragmentOpen && inOrder) {
        return "fragmentation unit that continues no started NAL unit";
    }
    if (packet.starts && mFragmentOpen) {
        // The unit before never got its end; without a loss between, the
        // library would glue this one onto its fragments.
        *forgetOpen = true;
        *reportForget = inOrder;
    }
    return nullptr;
}

}  // namespace tarpon
