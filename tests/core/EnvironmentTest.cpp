// The usage environment: result messages kept, console output silenced.
#include <gtest/gtest.h>

#include <string>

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
