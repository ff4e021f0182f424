// MD5 against the test suite of RFC 1321 and against lengths that straddle
// the 56-byte padding boundary, where a wrong length field shows first.
#include <gtest/gtest.h>

#include <string>

#include "core/md5.h"

namespace {

// Hashes known inputs through md5_hex_of_strings and compares the hex text with fixed digests. One
// test passes each input as a single string, the other splits inputs over several arguments to
// show that only the joined bytes matter and that a null ends the list.
struct md5_case {
    std::string input;
    const char *hex;
};

// The buffer holds 32 hex digits and the terminator. Text is passed as a C string, so an input
// with a zero byte would be cut short there.
std::string md5_of(const std::string &text) {
    char out[33];
    md5_hex_of_strings(out, text.c_str(), nullptr);
    return out;
}

// With 55 bytes, the marker byte and the 8-byte length fill one 64-byte block exactly; 56 bytes
// push the length into a second.
TEST(Md5, MatchesTheReferenceSuiteAndBlockBoundaries) {
    const md5_case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
    };
    for (const md5_case &c : cases) {
        EXPECT_EQ(md5_of(c.input), c.hex) << "input of " << c.input.size() << " bytes";
    }
}

TEST(Md5, HashesTheConcatenationOfAllStringsUpToTheNull) {
    char out[33];
    // Pieces that cross a 64-byte block in the middle of a string.
    std::string first(40, 'a'), second(24, 'a'), third(936, 'a');
    // The empty string adds nothing and does not end the list: 40 + 0 + 24 + 936 gives the
    // 1000-byte digest above.
    md5_hex_of_strings(out, first.c_str(), "", second.c_str(), third.c_str(), nullptr);
    EXPECT_STREQ(out, "cabe45dcc9ae5b66ba86600cca6b8ba8");

    md5_hex_of_strings(out, "Mufasa", ":", "testrealm@host.com", ":", "Circle Of Life", nullptr,
                       "ignored after the end");
    EXPECT_STREQ(out, "939e7578ed9e3c518a452acee763bce9");

    // A null in first place means no input, which hashes like an empty string.
    md5_hex_of_strings(out, nullptr);
    EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
