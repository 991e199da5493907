# Checks the LIVE555 release found against the one whose internals Tarpon
# relies on (docs/live555-mapping.md), and checks those internals themselves
# at compile time: the signatures of the send routines the module replaces,
# the protected members our subclasses reach, and the layout switches the
# Debian build was made with.  A different release whose internals still fit
# is accepted with a warning; one whose internals differ stops the configure
# step with what to do.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

set(TARPON_LIVE555_RELEASE 2026.10.24)

# Checked on every configure: the LIVE555 found may have changed.
unset(TARPON_LIVE555_INTERNALS_FIT CACHE)
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_INCLUDES ${LIVE555_INCLUDE_DIRS})
set(CMAKE_REQUIRED_DEFINITIONS -DNO_STD_LIB)
set(CMAKE_REQUIRED_FLAGS "-std=c++17")
set(CMAKE_REQUIRED_QUIET ON)
# Compiled only: the check is about declarations, not about linking.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
check_cxx_source_compiles([=[
#include <liveMedia.hh>
#include <BasicUsageEnvironment.hh>
#include <GroupsockHelper.hh>
#include <RTPInterface.hh>
#include <type_traits>
// The datagram routines: both writeSocket overloads.
Boolean (*const kWriteTtl)(UsageEnvironment&, int, struct sockaddr_storage const&, u_int8_t, unsigned char*, unsigned) = &writeSocket;
Boolean (*const kWrite)(UsageEnvironment&, int, struct sockaddr_storage const&, unsigned char*, unsigned) = &writeSocket;
// The interleaved routine (private: an explicit instantiation may name it).
template <Boolean (RTPInterface::*M)(unsigned char*, unsigned, int, unsigned char, TLSState*)> struct OverTcp {};
template struct OverTcp<&RTPInterface::sendRTPorRTCPPacketOverTCP>;
// The scheduler base and its single step.
struct Scheduler : BasicTaskScheduler {
  Scheduler() : BasicTaskScheduler(10000) {}
  void Step() { SingleStep(1); }
};
// The server's split of a connection and a session, made by our factories.
struct Server : RTSPServer {
  Server(UsageEnvironment& env, int s) : RTSPServer(env, s, -1, Port(554), nullptr, 65) {}
  ClientConnection* createNewClientConnection(int, struct sockaddr_storage const&) override { return nullptr; }
  ClientSession* createNewClientSession(u_int32_t) override { return nullptr; }
};
static_assert(std::is_same<EventLoopWatchVariable, char volatile>::value, "NO_STD_LIB layout");
static_assert(std::is_same<decltype(OutPacketBuffer::maxSize), unsigned>::value, "packet-buffer limit");
int main() { return 0; }
]=] TARPON_LIVE555_INTERNALS_FIT)
cmake_pop_check_state()

if(NOT TARPON_LIVE555_INTERNALS_FIT)
  message(FATAL_ERROR
    "LIVE555 ${LIVE555_VERSION} (from ${LIVE555_PREFIX}) lacks internals Tarpon relies on "
    "(the send routines it replaces, the protected members its subclasses use, the NO_STD_LIB layout).  "
    "Tarpon is written against LIVE555 ${TARPON_LIVE555_RELEASE}.  Either give CMake that release "
    "(PKG_CONFIG_PATH pointing at its live555.pc), or port the places listed in docs/live555-mapping.md "
    "to the new release and follow docs/live555-release.md.  "
    "CMakeFiles/CMakeError.log (or CMakeConfigureLog.yaml) has the compiler's message.")
elseif(NOT LIVE555_VERSION VERSION_EQUAL TARPON_LIVE555_RELEASE)
  message(WARNING
    "LIVE555 ${LIVE555_VERSION} is not the release Tarpon is written against (${TARPON_LIVE555_RELEASE}).  "
    "The internals that can be checked at compile time fit, and the module checks at load that its send "
    "routines are the ones bound; run the whole test suite (scripts/test.sh) before relying on this build, "
    "and see docs/live555-release.md for what to update.")
endif()
