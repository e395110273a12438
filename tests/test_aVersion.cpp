// Packed firmware versions in both layouts, and the library's own version.
#include <gtest/gtest.h>

#include <string>

#include "aDefs.h"
#include "aVersion.h"

namespace {

// Returning a std::string copies the text out before the local buffer goes away. The 32 bytes
// leave room for a long legacy text such as 2.14.16777215.
std::string text(uint32_t packed) {
    char buffer[32];
    aVersion_ParseString(packed, buffer, sizeof(buffer));
    return buffer;
}

TEST(aVersion, PackAndParseBothLayouts) {
    // From 2.15 on, the top byte is the marker 0x2F and one byte each follows for major, minor and
    // patch: 2.15.3 gives 2F 02 0F 03. Below that, major and minor share the top byte as two hex
    // digits and the patch takes the other 24 bits, so 2.14.3 gives 2E 000003. The rows sit on
    // both sides of that border.
    struct Case {
        uint8_t major, minor, patch;
        uint32_t packed;
        bool legacy;
        std::string text;
    } cases[] = {
        {2, 15, 3, 0x2F020F03, false, "2.15.3"}, {2, 14, 3, 0x2E000003, true, "2.14.3"},
        {3, 0, 0, 0x2F030000, false, "3.0.0"},   {1, 9, 255, 0x190000FF, true, "1.9.255"},
        {0, 0, 0, 0x00000000, true, "0.0.0"},    {255, 255, 255, 0x2FFFFFFF, false, "255.255.255"},
    };
    for (const Case& c : cases) {
        // The parsers below work on the value just packed, so each row is a full round trip as
        // well as a check against a fixed word.
        const uint32_t packed = aVersion_Pack(c.major, c.minor, c.patch);
        EXPECT_EQ(packed, c.packed) << c.text;
        EXPECT_EQ(aVersion_IsLegacyFormat(packed), c.legacy) << c.text;
        EXPECT_EQ(aVersion_ParseMajor(packed), c.major) << c.text;
        EXPECT_EQ(aVersion_ParseMinor(packed), c.minor) << c.text;
        EXPECT_EQ(aVersion_ParsePatch(packed), c.patch) << c.text;
        EXPECT_EQ(text(packed), c.text);
    }
}

TEST(aVersion, LegacyWordsCarryAWidePatch) {
    // 2.14 with a 24-bit patch, as older firmware reports it.
    const uint32_t packed = 0x2E123456;
    // The top byte has to be looked at first: read in the newer layout, the lower three bytes
    // would come out as 18.52.86.
    EXPECT_TRUE(aVersion_IsLegacyFormat(packed));
    EXPECT_EQ(aVersion_ParsePatch(packed), 0x123456u);
    EXPECT_EQ(text(packed), "2.14.1193046");
    // The top byte 0x2F reads as 2.15 in the legacy layout, hence the marker.
    EXPECT_FALSE(aVersion_IsLegacyFormat(0x2F000000));
    // This is the largest word below the marker, with all 24 patch bits set.
    EXPECT_TRUE(aVersion_IsLegacyFormat(0x2EFFFFFF));
}

TEST(aVersion, LibraryVersionAndFeatures) {
    EXPECT_STREQ(aVersion_GetString(), "2.12.2");
    EXPECT_EQ(aVersion_GetMajor(), 2);
    EXPECT_EQ(aVersion_GetMinor(), 12);
    EXPECT_EQ(aVersion_GetPatch(), 2);
    EXPECT_TRUE(aVersion_IsAtLeast(2, 12, 2));
    // The higher minor number decides here, and the larger patch of 200 must not outweigh it.
    EXPECT_TRUE(aVersion_IsAtLeast(2, 11, 200));
    EXPECT_FALSE(aVersion_IsAtLeast(2, 12, 3));
    EXPECT_FALSE(aVersion_IsAtLeast(3, 0, 0));
    // The version held comes first and the version required second. A higher major wins even when
    // the other two parts are at 255.
    EXPECT_TRUE(aVersion_IsAtLeastCompare(1, 0, 0, 0, 255, 255));
    EXPECT_FALSE(aVersion_IsAtLeastCompare(0, 255, 255, 1, 0, 0));

    EXPECT_TRUE(aVersion_HasFeature("VERSION"));
    // A feature has to match by its whole name; a prefix is not enough.
    EXPECT_FALSE(aVersion_HasFeature("VERS"));
    EXPECT_FALSE(aVersion_HasFeature(nullptr));
    // The caller owns this list and gives it back through aVersion_DestroyFeatureList, which also
    // clears the pointer. That makes a second call see null and return aErrParam.
    char* list = aVersion_GetFeatureList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "VERSION - Version Query API");
    EXPECT_EQ(aVersion_DestroyFeatureList(&list), aErrNone);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(aVersion_DestroyFeatureList(&list), aErrParam);
}

TEST(aDefs, ModelNamesAndLinkSpecs) {
    int named = 0;
    // Going past 255 shows that the code is not cut to a byte: 260 would then turn into 4, a known
    // model.
    for (uint32_t code = 0; code < 300; ++code) {
        const std::string name = aDefs_GetModelName(code);
        const bool known = code == 4 || code == 5 || (code >= 13 && code <= 27);
        EXPECT_EQ(name != "Unknown", known) << code;
        // The bool adds 0 or 1. Codes 4 and 5 plus the 15 from 13 to 27 make 17.
        named += known;
    }
    EXPECT_EQ(named, 17);
    EXPECT_STREQ(aDefs_GetModelName(6), "Unknown");

    linkSpec* spec = aLinkSpec_Create(TCPIP);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, static_cast<uint32_t>(TCPIP));
    EXPECT_EQ(spec->serial_num, 0u);
    spec->serial_num = 0x40F5849A;
    spec->t.ip.port = 9000;
    linkSpec* copy = aLinkSpec_Copy(*spec);
    ASSERT_NE(copy, nullptr);
    // memcmp covers the whole structure, padding included, so the copy must match byte for byte
    // and not just field by field.
    EXPECT_EQ(memcmp(copy, spec, sizeof(linkSpec)), 0);
    EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrNone);
    EXPECT_EQ(copy, nullptr);
    // The first call left copy null, and a null spec is reported as a parameter error.
    EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrParam);
    aLinkSpec_Destroy(&spec);

    EXPECT_FALSE(isZORVEX(SERIAL));
    EXPECT_TRUE(isZORVEX(ZORVEX));
    EXPECT_TRUE(isZORVEX(ZORVEX_SERIAL));
    EXPECT_FALSE(isZORVEX(8));
}

}  // namespace
