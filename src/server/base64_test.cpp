/*
 * Checks base64_encode and base64_decode against known answers and round trips. It also covers how
 * decoding handles lengths that are not a multiple of four, empty input, and characters outside
 * the alphabet.
 */
#include "base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string encode(const std::string& in) {
    // 99 is a sentinel: the test sees the length being written, and out[n] checks that the zero
    // byte sits right after the text.
    size_t n = 99;
    auto out = base64_encode(reinterpret_cast<const unsigned char*>(in.data()), in.size(), &n);
    EXPECT_EQ(out[n], '\0');
    return std::string(out.get(), n);
}

}  // namespace

TEST(Base64Test, KnownAnswers) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [plain, coded] : cases) {
        EXPECT_EQ(encode(plain), coded);
        size_t n = 99;
        auto out = base64_decode(coded.data(), coded.size(), &n);
        ASSERT_TRUE(out) << coded;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.get()), n), plain);
        EXPECT_EQ(out[n], 0);
    }
}

TEST(Base64Test, RoundTripsEveryLengthFromZeroToTen) {
    for (size_t length = 0; length <= 10; ++length) {
        std::vector<unsigned char> data(length);
        for (size_t i = 0; i < length; ++i)
            data[i] = static_cast<unsigned char>(0xA5 ^ (i * 37));
        size_t encoded = 0;
        auto text = base64_encode(data.data(), length, &encoded);
        EXPECT_EQ(encoded, 4 * ((length + 2) / 3));
        size_t decoded = 99;
        auto back = base64_decode(text.get(), encoded, &decoded);
        ASSERT_TRUE(back);
        ASSERT_EQ(decoded, length);
        EXPECT_EQ(std::vector<unsigned char>(back.get(), back.get() + decoded), data) << "length " << length;
    }
}

TEST(Base64Test, DecodeRefusesLengthsNotMultipleOfFour) {
    for (const char* text : {"Z", "Zm9", "Zm9vY", "Zm9vYmE"}) {
        size_t n = 42;
        EXPECT_FALSE(base64_decode(text, strlen(text), &n)) << text;
        // A refused length returns null before out_length is touched, so 42 stays.
        EXPECT_EQ(n, 42u);
    }
}

TEST(Base64Test, DecodeOfEmptyInputIsEmptyAndReadsNothing) {
    size_t n = 42;
    // A pointer with nothing before or at it that may be read.
    auto out = base64_decode(nullptr, 0, &n);
    ASSERT_TRUE(out);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out[0], 0);
}

TEST(Base64Test, CharactersOutsideTheAlphabetDecodeWithoutFailing) {
    size_t n = 0;
    // "\r\n!!" decodes as a zero group without '=', so n is 6 and only the first three bytes are
    // "foo".
    auto out = base64_decode("Zm9v\r\n!!", 8, &n);
    ASSERT_TRUE(out);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.get()), 3), "foo");
}
