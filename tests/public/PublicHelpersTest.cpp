// The helpers hosts get with the public headers, used as a host uses them:
// UTF-8 host strings converted as the module converts, and the reference
// counting of callback objects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <tarpon/ComPtr.h>
#include <tarpon/HostObject.h>
#include <tarpon/HostString.h>

namespace {

// Takes the length from the BSTR, not from the first zero, so that "a\0b" keeps all three units.
std::u16string Wide(BSTR text) { return std::u16string(text, SysStringLen(text)); }

TEST(HostString, ConvertsUtf8BothWays) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string utf16;
        std::string back;  // what Utf8FromBstr gives for utf16
    };
    // Input that is not valid UTF-8 does not come back as it was, which is why back is separate
    // from utf8. The two bytes E2 82 of a cut three-byte sequence become a single U+FFFD, which
    // returns as the three bytes EF BF BD.
    const Case cases[] = {
        {"ascii", "camera", u"camera", "camera"},
        {"empty", "", u"", ""},
        {"two-byte", "caf\xC3\xA9", u"caf\u00E9", "caf\xC3\xA9"},
        {"three-byte", "\xE2\x82\xAC", u"\u20AC", "\xE2\x82\xAC"},
        {"surrogate pair", "\xF0\x9F\x8E\xA5", u"\U0001F3A5", "\xF0\x9F\x8E\xA5"},
        {"invalid byte",
            "a\xFF"
            "b",
            u"a\uFFFDb",
            "a\xEF\xBF\xBD"
            "b"},
        {"truncated sequence", "a\xE2\x82", u"a\uFFFD", "a\xEF\xBF\xBD"},
        {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarpon::HostString s(c.utf8);
        // Holds for the empty case too: an empty text is an empty BSTR, while null is kept for a
        // string never set.
        ASSERT_NE(s.Get(), nullptr);
        EXPECT_EQ(Wide(s.Get()), c.utf16);
        EXPECT_EQ(tarpon::Utf8FromBstr(s.Get()), c.back);
    }
}

TEST(HostString, NullAndLoneSurrogates) {
    tarpon::HostString none;
    EXPECT_EQ(none.Get(), nullptr);
    EXPECT_EQ(tarpon::Utf8FromBstr(nullptr), "");
    EXPECT_EQ(TarponBstrFromUtf8(nullptr, 0), nullptr);

    // 0xD800 is followed by 'b' and 0xDC00 has no high half before it, so each turns into its own
    // U+FFFD. The array has no terminator, hence the explicit length of 4 below.
    const OLECHAR lone[] = {u'a', 0xD800, u'b', 0xDC00};
    BSTR text = SysAllocStringLen(lone, 4);
    EXPECT_EQ(tarpon::Utf8FromBstr(text),
        "a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD");
    SysFreeString(text);
}

TEST(HostString, ReceiveAndDetachPassOwnership) {
    tarpon::HostString s("first");
    *s.Receive() = SysAllocString(u"second");  // as an out-parameter would
    EXPECT_EQ(tarpon::Utf8FromBstr(s.Get()), "second");
    // From here the test owns the string and must free it; the emptied wrapper no longer will.
    BSTR mine = s.Detach();
    EXPECT_EQ(s.Get(), nullptr);
    EXPECT_EQ(Wide(mine), u"second");
    SysFreeString(mine);
}

// The C entry point cuts at a character boundary and reports the full length.
TEST(HostString, BufferCutKeepsWholeCharacters) {
    tarpon::HostString s("a\xC3\xA9z");  // a, e-acute (2 bytes), z: 4 bytes
    struct Case {
        UINT size;
        std::string written;
    };
    // The size includes the terminator. Size 3 leaves two bytes for text, which would take 'a' and
    // half of the e-acute, so only "a" is written; size 4 fits both characters, and 5 fits the
    // whole text.
    const Case cases[] = {{1, ""}, {2, "a"}, {3, "a"}, {4, "a\xC3\xA9"}, {5, "a\xC3\xA9z"}, {9, "a\xC3\xA9z"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        char buffer[16];
        std::memset(buffer, 'X', sizeof buffer);
        // The result stays 4 whatever the size, so a host can tell a cut text by a result not
        // below its buffer's size.
        EXPECT_EQ(TarponUtf8FromBstr(s.Get(), buffer, c.size), 4u);
        EXPECT_EQ(std::string(buffer), c.written);
    }
    EXPECT_EQ(TarponUtf8FromBstr(s.Get(), nullptr, 0), 4u);
}

// A second interface beside the callback's own, with the iid by which QueryInterface is asked for
// it.
struct IExtra : IUnknown {
    static constexpr GUID iid = {0x3C6E1E52, 0x8F0B, 0x4D7E, {0x9A, 0x61, 0x2B, 0x57, 0x0E, 0x93, 0x4A, 0xC8}};
    virtual int Answer() = 0;
};

// Reports its own destruction through the flag, which must outlive the object.
class Callback : public tarpon::HostObject<IMediaSubsessionCB, IExtra> {
public:
    explicit Callback(bool* gone) : mGone(gone) {}
    ~Callback() override { *mGone = true; }
    HRESULT GetBuffer(ULONG*, BYTE**) override { return E_NOTIMPL; }
    HRESULT Receive(BYTE*, ULONG, ULONG, hyper, hyper) override { return S_OK; }
    int Answer() override { return 42; }

private:
    bool* mGone;
};

TEST(HostObject, AnswersItsInterfacesAndCountsReferences) {
    bool gone = false;
    // Attach takes over the reference the new object is born with and adds none; the count of 4
    // further down depends on it.
    auto cb = tarpon::ComPtr<IMediaSubsessionCB>::Attach(new Callback(&gone));

    tarpon::ComPtr<IUnknown> unknown;
    ASSERT_EQ(cb->QueryInterface(IUnknown::iid, unknown.ReceiveVoid()), S_OK);
    EXPECT_EQ(static_cast<void*>(unknown.Get()), static_cast<void*>(cb.Get()));
    tarpon::ComPtr<IExtra> extra;
    ASSERT_EQ(cb->QueryInterface(IExtra::iid, extra.ReceiveVoid()), S_OK);
    EXPECT_EQ(extra->Answer(), 42);

    // Starts as a non-null value, so that the null found afterwards shows that a failed query
    // clears its out-pointer.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(cb->QueryInterface(IServerMediaSessionCB::iid, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(cb->QueryInterface(IUnknown::iid, nullptr), E_POINTER);

    // Three references now: ours, unknown's, extra's.
    EXPECT_EQ(cb->AddRef(), 4u);
    EXPECT_EQ(cb->Release(), 3u);
    unknown.Reset();
    // Two of the three references are gone; the object lives on through extra, because both
    // interfaces share one count.
    cb.Reset();
    EXPECT_FALSE(gone);
    extra.Reset();  // the last one, through the second interface
    EXPECT_TRUE(gone);
}

}  // namespace
