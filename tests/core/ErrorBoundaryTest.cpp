// The one error boundary: what each kind of exception becomes at a method
// and at a LIVE555 override, and the line it writes.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>

#include "core/ComError.h"
#include "support/DebugCapture.h"

namespace {

// The name that the expected lines below show in front of the line number when a CHECK_HR in this
// file fails.
constexpr char kSourceFile[] = "ErrorBoundaryTest";

struct Case {
    const char* name;
    std::function<HRESULT()> body;
    HRESULT expected;
    const char* line;  // the pattern of the one line written, or nullptr
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ErrorBoundaryTest : public ::testing::TestWithParam<Case> {};

// The capture is created before Guard runs, so it sees what the boundary writes. A null line means
// that nothing may be written, as for a returned failure or a lack of memory.
TEST_P(ErrorBoundaryTest, GuardTurnsWhatTheBodyThrowsIntoOneCodeAndAtMostOneLine) {
    const Case& c = GetParam();
    tarpon_test::DebugCapture capture;
    EXPECT_EQ(tarpon::Guard("Probe::Method", c.body), c.expected);
    const auto lines = capture.Lines();
    if (c.line == nullptr) {
        EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(capture.Count(c.line), 1u) << lines.front();
    }
}

TEST_P(ErrorBoundaryTest, GuardOrGivesTheFailedValueForEveryException) {
    const Case& c = GetParam();
    tarpon_test::DebugCapture capture;
    bool returned = false;
    // The flag tells a returned value from a replaced one. A returned E_INVALIDARG comes through
    // unchanged, while a thrown E_POINTER becomes -1.
    const int got = tarpon::GuardOr("Probe::override", -1, [&] {
        const HRESULT hr = c.body();
        returned = true;
        return int(hr);
    });
    EXPECT_EQ(got, returned ? int(c.expected) : -1);
    // Success and ReturnedFailure are the two cases whose body returns; the others throw.
    EXPECT_EQ(returned, c.expected == S_OK || c.expected == E_INVALIDARG);
    bool ran = false;
    // There is no value to compare here: an exception that got past GuardVoid would itself fail
    // the test.
    tarpon::GuardVoid("Probe::voidOverride", [&] {
        ran = true;
        c.body();
    });
    EXPECT_TRUE(ran);
}

// Lambdas that only throw need the explicit HRESULT return type, or they would be deduced as void
// and not fit Case::body. The patterns accept three method names because both tests share the
// cases.
INSTANTIATE_TEST_SUITE_P(Exceptions, ErrorBoundaryTest,
    ::testing::Values(Case{"Success", [] { return HRESULT(S_OK); }, S_OK, nullptr},
        Case{"ReturnedFailure", [] { return HRESULT(E_INVALIDARG); }, E_INVALIDARG, nullptr},
        Case{"FailedCheck",
            [] {
                // Throws on the failed code, so the return below is not reached. The pattern
                // leaves the line number open, so edits above do not break it.
                CHECK_HR(E_UNEXPECTED);
                return HRESULT(S_OK);
            },
            E_UNEXPECTED,
            "tarpon: the call came at a moment the object does not expect it \\(hr=0x8000ffff, ErrorBoundaryTest line "
            "[0-9]+\\)\n"},
        Case{"ComErrorWithoutLine", []() -> HRESULT { throw tarpon::ComError(E_POINTER); }, E_POINTER, nullptr},
        Case{"OutOfMemory", []() -> HRESULT { throw std::bad_alloc(); }, E_OUTOFMEMORY, nullptr},
        Case{"StandardException", []() -> HRESULT { throw std::runtime_error("broken"); }, E_FAIL,
            "Probe::(Method|override|voidOverride): unexpected exception: broken\n"},
        Case{"AnythingElse", []() -> HRESULT { throw 42; }, E_FAIL,
            "Probe::(Method|override|voidOverride): unexpected exception: unknown exception\n"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A function try block: the whole body is the try, and the macro after the closing brace supplies
// its handlers, so nothing may stand between them. Kinds other than 0 and 1 reach CHECK_HR.
void ThrowingOverride(int kind) try {
    if (kind == 0) throw std::runtime_error("broken");
    if (kind == 1) throw std::bad_alloc();
    CHECK_HR(E_UNEXPECTED);
}
TARPON_GUARD_CATCH("Probe::tryBlock")

}  // namespace

TEST(ErrorBoundary, TheFunctionTryBlockFormKeepsEveryExceptionInsideWithTheSameLines) {
    tarpon_test::DebugCapture capture;
    ThrowingOverride(0);
    ThrowingOverride(1);
    ThrowingOverride(2);
    EXPECT_EQ(capture.Count("Probe::tryBlock: unexpected exception: broken\n"), 1u);
    EXPECT_EQ(capture.Count("tarpon: the call came at a moment the object does not expect it \\(hr=0x8000ffff, "
                            "ErrorBoundaryTest line [0-9]+\\)\n"),
        1u);
    // Three exceptions but two lines, since std::bad_alloc is handled without writing one.
    EXPECT_EQ(capture.Lines().size(), 2u);
}
