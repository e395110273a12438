/*
 * Checks the lookup from error codes to names and descriptions, first against chosen pairs and
 * then for distinct names over the whole range.
 */
#include <gtest/gtest.h>

#include "aError.h"

// A code without an entry gets the texts of aErrUnknown, even the largest 32-bit value, so the
// lookup never depends on a valid code.
TEST(aError, NamesAndDescriptionsByCode) {
    struct Case {
        aErr code;
        const char* text;
        const char* description;
    } cases[] = {
        {aErrNone, "aErrNone", "Success, no error"},
        {aErrParam, "aErrParam", "Invalid parameter"},
        {aErrNotReady, "aErrNotReady", "Not ready, no bytes available"},
        {aErrShortCommand, "aErrShortCommand", "Tessaroid command to short"},
        {aErrStreamStale, "aErrStreamStale", "Stream value is stale"},
        {aErrUnknown, "aErrUnknown", "Unknown error"},
        {35, "aErrUnknown", "Unknown error"},
        {1000, "aErrUnknown", "Unknown error"},
        {0xFFFFFFFFu, "aErrUnknown", "Unknown error"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(aError_GetErrorText(c.code), c.text) << c.code;
        EXPECT_STREQ(aError_GetErrorDescription(c.code), c.description) << c.code;
    }
}

TEST(aError, EveryCodeHasItsOwnName) {
    for (aErr code = 0; code < aErrCOUNT; ++code) {
        // Starting at code + 1 compares each pair once and no code with itself.
        for (aErr other = code + 1; other < aErrCOUNT; ++other)
            EXPECT_STRNE(aError_GetErrorText(code), aError_GetErrorText(other));
    }
}
