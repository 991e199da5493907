// The Linux platform layer: host strings, text conversion, error mapping,
// the debugger output and giving pages back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/DebugPrintf.h"
#include "platform/Bstr.h"
#include "platform/DebugOutput.h"
#include "platform/PageRelease.h"
#include "support/DebugCapture.h"

using tarpon::BstrFromNarrow;
using tarpon::NarrowFromBstr;
using tarpon::ScopedBstr;

TEST(Bstr, AllocationKeepsLengthAndTerminator) {
    const char16_t text[] = u"ab\0cd";
    ScopedBstr s(SysAllocStringLen(text, 5));
    ASSERT_NE(s.Get(), nullptr);
    EXPECT_EQ(SysStringLen(s.Get()), 5u);
    EXPECT_EQ(s.Get()[2], u'\0');
    EXPECT_EQ(s.Get()[5], u'\0');
    // The byte length sits just before the text, as hosts expect.
    uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<uint8_t*>(s.Get()) - 4, 4);
    EXPECT_EQ(bytes, 10u);

    ScopedBstr z(SysAllocString(u"hello"));
    EXPECT_EQ(SysStringLen(z.Get()), 5u);
    ScopedBstr zeros(SysAllocStringLen(nullptr, 3));
    ASSERT_NE(zeros.Get(), nullptr);
    EXPECT_EQ(zeros.Get()[0], 0);
    EXPECT_EQ(SysStringLen(zeros.Get()), 3u);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);  // must not crash
    // A length whose byte count cannot be stored in 32 bits is refused.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
}

TEST(TextConversion, NarrowToHostAndBack) {
    struct Case {
        const char* narrow;
        std::u16string wide;
    };
    const Case cases[] = {
        {"", u""},
        {"rtsp://127.0.0.1:8554/live", u"rtsp://127.0.0.1:8554/live"},
        {"K\xC3\xB6ln \xE2\x82\xAC", u"K\u00F6ln \u20AC"},
        {"\xF0\x9F\x8E\xA5", u"\U0001F3A5"},
    };
    for (const Case& c : cases) {
        ScopedBstr b(BstrFromNarrow(c.narrow));
        ASSERT_NE(b.Get(), nullptr) << c.narrow;
        EXPECT_EQ(std::u16string(b.Get(), SysStringLen(b.Get())), c.wide) << c.narrow;
        EXPECT_EQ(NarrowFromBstr(b.Get()).Text(), c.narrow);
        EXPECT_FALSE(NarrowFromBstr(b.Get()).IsNull());
    }
    EXPECT_EQ(BstrFromNarrow(nullptr), nullptr);
    EXPECT_TRUE(NarrowFromBstr(nullptr).IsNull());
    EXPECT_EQ(NarrowFromBstr(nullptr).CStr(), nullptr);
}

TEST(TextConversion, BadTextBecomesReplacementCharacters) {
    struct Case {
        std::string narrow;
        std::u16string wide;
    };
    const Case bad8[] = {
        {"a\xFFz", u"a\uFFFDz"},                            // byte that never starts a sequence
        {"\xC3", u"\uFFFD"},                                // sequence cut short at the end
        {"\xE2\x82z", u"\uFFFDz"},                          // cut short before another character
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong form
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\x80", u"\uFFFD"},                                // lone continuation byte
    };
    for (const Case& c : bad8) {
        EXPECT_EQ(tarpon::Utf8ToUtf16(c.narrow.data(), c.narrow.size()), c.wide) << c.narrow;
    }
    const std::u16string lone[] = {u"\xD800", u"x\xDC00y", u"\xD83D"};
    const std::string expected[] = {"\xEF\xBF\xBD", "x\xEF\xBF\xBDy", "\xEF\xBF\xBD"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(tarpon::Utf16ToUtf8(lone[i].data(), lone[i].size()), expected[i]);
    }
}

TEST(ErrorMapping, SystemErrorsBecomeWin32FacilityCodes) {
    struct Case {
        long error;
        HRESULT hr;
    };
    const Case cases[] = {
        {0, S_OK},
        {5, HRESULT(0x80070005)},
        {11, HRESULT(0x8007000B)},
        {0x12345, HRESULT(0x80072345)},
        {-7, HRESULT(-7)},
    };
    for (const Case& c : cases) EXPECT_EQ(HRESULT_FROM_WIN32(c.error), c.hr) << c.error;
}

TEST(DebugOutput, LinesReachTheSinkWholeAndLongOnesAreCut) {
    tarpon_test::DebugCapture capture;
    const std::string exact(1022, 'x');
    tarpon::DebugPrintf("%s\n", exact.c_str());
    const std::string tooLong(5000, 'y');
    tarpon::DebugPrintf("%s\n", tooLong.c_str());
    tarpon::DebugPrintf("%s: COM error, hr=0x%x\n", "CManager::CreateServer1", 0x80004003u);

    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], exact + "\n");
    EXPECT_EQ(lines[0].size(), 1023u);
    EXPECT_EQ(lines[1], std::string(1023, 'y'));
    EXPECT_EQ(lines[2], "CManager::CreateServer1: COM error, hr=0x80004003\n");
}

TEST(DebugOutput, LinesFromManyThreadsStayApart) {
    tarpon_test::DebugCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) tarpon::DebugPrintf("thread %d line %d\n", t, i);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(capture.Count("thread [0-3] line [0-9]+\n"), 800u);
}

TEST(DebugOutput, RemovedSinkIsNoLongerCalled) {
    std::vector<std::string> first;
    TarponSetDebugSink(
        [](void* ctx, const char* line) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); }, &first);
    tarpon::DebugPrintf("one\n");
    {
        tarpon_test::DebugCapture second;
        tarpon::DebugPrintf("two\n");
        EXPECT_EQ(second.Lines(), std::vector<std::string>{"two\n"});
    }
    EXPECT_EQ(first, std::vector<std::string>{"one\n"});
}

// Only the pages wholly inside the range are given back: a byte of a page
// the range only partly covers belongs to someone else (an allocator's
// chunk header, another member) and must keep its value.
TEST(PageRelease, OnlyWholePagesInsideTheRangeAreZeroed) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    struct Case {
        size_t offset, size;
    };
    const Case cases[] = {
        {0, 4 * page},               // exactly whole pages
        {1, 4 * page},               // starts one byte in: the first and last pages partial
        {page - 1, 2 * page + 2},    // one whole page between two partial ones
        {100, page},                 // no whole page: nothing changes
        {page, 0},                   // empty
        {3 * page + 17, page - 17},  // ends exactly at a page boundary
    };
    for (const Case& c : cases) {
        void* memory = nullptr;
        ASSERT_EQ(posix_memalign(&memory, page, 6 * page), 0);
        auto* bytes = static_cast<unsigned char*>(memory);
        std::memset(bytes, 0xAB, 6 * page);
        tarpon::ReleaseWholePages(bytes + c.offset, c.size);
        const size_t from = (c.offset + page - 1) / page * page, to = (c.offset + c.size) / page * page;
        size_t wrong = 0;
        for (size_t i = 0; i < 6 * page; ++i) {
            const bool released = i >= from && i < to;
            if (bytes[i] != (released ? 0 : 0xAB)) ++wrong;
        }
        EXPECT_EQ(wrong, 0u) << "offset " << c.offset << ", size " << c.size;
        free(memory);
    }
}
