#include "cobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(const Bytes& in) {
    Bytes out(cobs_max_encoded(in.size()));
    out.resize(cobs_encode(in.data(), in.size(), out.data()));
    return out;
}

Bytes decode(const Bytes& in) {
    Bytes out(in.size() + 1);
    out.resize(cobs_decode(in.data(), in.size(), out.data()));
    return out;
}

Bytes counting(size_t n, uint8_t first) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

TEST(Cobs, KnownEncodings) {
    Bytes run254 = counting(254, 1);
    Bytes run254Encoded = {0xFF};
    run254Encoded.insert(run254Encoded.end(), run254.begin(), run254.end());
    run254Encoded.push_back(0x01);
    Bytes run255 = counting(255, 1);
    Bytes run255Encoded = {0xFF};
    run255Encoded.insert(run255Encoded.end(), run255.begin(), run255.begin() + 254);
    run255Encoded.insert(run255Encoded.end(), {0x02, 0xFF});
    const std::vector<std::pair<Bytes, Bytes>> cases = {
        {{0x04, 0x00, 0x3B}, {0x02, 0x04, 0x02, 0x3B}},
        {{0x00}, {0x01, 0x01}},
        {{0x00, 0x00}, {0x01, 0x01, 0x01}},
        {{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
        {{0x11, 0x22, 0x33, 0x44}, {0x05, 0x11, 0x22, 0x33, 0x44}},
        {{0x11, 0x00, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01, 0x01}},
        {run254, run254Encoded},
        {run255, run255Encoded},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(encode(plain), encoded) << plain.size() << " bytes";
        EXPECT_EQ(decode(encoded), plain) << plain.size() << " bytes";
    }
}

TEST(Cobs, MalformedBodiesDecodeToNothing) {
    const std::vector<Bytes> cases = {
        {0x05, 0x11, 0x22},        // first code byte points past the end
        {0x02, 0x11, 0x04, 0x22},  // a later block runs past the end
        // Blocks exactly one byte short: a length check off by one reads
        // the byte after the body.
        {0x03, 0x11},
        {0x01, 0x03, 0x11},
        {0x02, 0x11, 0x04, 0x22, 0x33},
        {0x03, 0x11, 0x00},        // a delimiter inside the body
        {0x00},
    };
    for (const auto& body : cases) {
        SCOPED_TRACE(testing::PrintToString(body));
        // Exactly the body's size, so a sanitizer sees any read past it.
        Bytes out(body.size() + 1);
        EXPECT_EQ(cobs_decode(body.data(), body.size(), out.data()), 0u);
        Bytes inplace = body;
        EXPECT_EQ(cobs_decode_inplace(inplace.data(), inplace.size()), 0u);
        // And followed by a byte that is no delimiter, so such a read is
        // not stopped by chance.
        Bytes followed = body;
        followed.push_back(0x5A);
        EXPECT_EQ(cobs_decode(followed.data(), body.size(), out.data()), 0u);
    }
}

// Random bodies with few or many zeros, short and past several full runs:
// the in-place forms give the same bytes, the encoding holds no 0x00 and
// decodes to the input.
TEST(Cobs, InPlaceFormsMatchAndEverythingRoundTrips) {
    std::mt19937 random(20240517);
    for (int round = 0; round < 2000; ++round) {
        const size_t length = random() % 700;
        const unsigned zeroOneIn = 1 + random() % 300;
        Bytes plain(length);
        for (auto& byte : plain) byte = random() % zeroOneIn == 0 ? 0 : static_cast<uint8_t>(1 + random() % 255);

        const Bytes encoded = encode(plain);
        ASSERT_LE(encoded.size(), cobs_max_encoded(length));
        ASSERT_EQ(std::count(encoded.begin(), encoded.end(), 0), 0);

        Bytes inplace = plain;
        inplace.resize(cobs_max_encoded(length));
        inplace.resize(cobs_encode_inplace(inplace.data(), length));
        ASSERT_EQ(inplace, encoded) << "length " << length;

        ASSERT_EQ(decode(encoded), plain) << "length " << length;
        Bytes decodedInPlace = encoded;
        decodedInPlace.resize(cobs_decode_inplace(decodedInPlace.data(), decodedInPlace.size()));
        ASSERT_EQ(decodedInPlace, plain) << "length " << length;
    }
}

}  // namespace
