// The usage environment: result messages kept, console output silenced.
#include <gtest/gtest.h>

#include <string>

#include <liveMedia.hh>

#include "core/MyTaskScheduler.h"
#include "core/MyUsageEnvironment.h"
#include "support/DebugCapture.h"

TEST(Environment, KeepsResultMessagesWithinTheirLimitAndSilencesTheRest) {
    tarpon_test::DebugCapture capture;
    tarpon::CMyTaskScheduler scheduler;
    tarpon::CMyUsageEnvironment* env = tarpon::CMyUsageEnvironment::createNew(scheduler);
    // The socket layer was started by the module: nothing was reported.
    EXPECT_STREQ(env->getResultMsg(), "");

    env->setResultMsg("A read source has already been created");
    EXPECT_STREQ(env->getResultMsg(), "A read source has already been created");
    env->setResultMsg("one ", "two ", "three");
    env->appendToResultMsg(" four");
    EXPECT_STREQ(env->getResultMsg(), "one two three four");

    const std::string huge(1500, 'z');
    env->setResultMsg(huge.c_str());
    EXPECT_EQ(std::string(env->getResultMsg()), std::string(999, 'z'));
    env->appendToResultMsg("more");
    EXPECT_EQ(std::string(env->getResultMsg()).size(), 999u);

    errno = 0;
    *env << static_cast<const char*>(nullptr) << "text" << 42 << 7u << 1.5 << static_cast<void*>(env);
    env->reportBackgroundError();
    errno = 113;
    EXPECT_EQ(env->getErrno(), 113);
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_TRUE(env->reclaim());
}

// The packaged library parses with the C23 entry points of newer C
// libraries; the module must supply them where the C library lacks them.
TEST(Environment, TheLibraryCanParseOnThisCLibrary) {
    tarpon::CMyTaskScheduler scheduler;
    tarpon::CMyUsageEnvironment* env = tarpon::CMyUsageEnvironment::createNew(scheduler);
    const char* sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=x-dimensions:640,480\r\n";
    MediaSession* session = MediaSession::createNew(*env, sdp);
    ASSERT_NE(session, nullptr) << env->getResultMsg();
    MediaSubsessionIterator it(*session);
    MediaSubsession* track = it.next();
    ASSERT_NE(track, nullptr);
    EXPECT_STREQ(track->codecName(), "H264");
    EXPECT_EQ(track->rtpTimestampFrequency(), 90000u);
    EXPECT_EQ(track->videoWidth(), 640);
    EXPECT_EQ(track->videoHeight(), 480);
    char* end = nullptr;
    EXPECT_EQ(std::strtol("8554x", &end, 10), 8554);
    Medium::close(session);
    EXPECT_TRUE(env->reclaim());
}
