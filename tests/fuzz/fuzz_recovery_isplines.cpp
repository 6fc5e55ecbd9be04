// Answers from an LPC boot ROM are untrusted: feeds arbitrary bytes to the
// ISP client's UU decoder and return-code reader line by line, and as the
// chip's whole answer to a Read. Checks that decoding stays within its
// bounds and that what it decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "NXPSerial.h"

namespace {

struct Answers {
    std::string bytes;
    size_t position = 0;
};

// The chip's answers, whatever the client sends; the end of the input is a
// broken line, so no wait is spent on it.
aErr answerGet(uint8_t* byte, void* ref) {
    auto* answers = static_cast<Answers*>(ref);
    if (answers->position == answers->bytes.size()) return aErrIO;
    *byte = static_cast<uint8_t>(answers->bytes[answers->position++]);
    return aErrNone;
}
aErr answerWrite(const uint8_t*, size_t, void*) { return aErrNone; }
aErr answerPut(const uint8_t*, void*) { return aErrNone; }
aErr answerDelete(void*) { return aErrNone; }

void checkLine(const char* line, size_t length) {
    const unsigned int room = length > 0 ? static_cast<unsigned char>(line[0]) % 64 : 0;
    unsigned char out[64];
    memset(out, 0xA5, sizeof out);
    const unsigned int n = NXPSerialClass::uudecode(line, length, out, room);
    if (n > room || n > 63) abort();
    for (unsigned int i = room; i < sizeof out; ++i)
        if (out[i] != 0xA5) abort();
    if (n > 0 && n <= NXPSerialClass::MAX_BYTES_PER_LINE) {
        char encoded[64];
        const unsigned int chars = NXPSerialClass::uuencode(out, n, encoded);
        unsigned char again[64];
        if (NXPSerialClass::uudecode(encoded, chars, again, sizeof again) != n) abort();
        if (memcmp(again, out, n) != 0) abort();
    }
    const int code = NXPSerialClass::ResultCode(line, length);
    if (code < -1) abort();
    (void)NXPSerialClass::GetErrorText(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        // NUL-terminated for GetErrorText, as the client's line buffers are.
        const std::string line = input.substr(start, end - start);
        checkLine(line.c_str(), line.size());
        start = end + 1;
    }

    // As the chip's answers: the echo switch and the Read command accepted,
    // then the Read's data lines and checksums, for a size the input picks.
    Answers answers;
    answers.bytes = "A 0\r\n0\r\n0\r\n" + input;
    NXPSerialClass client;
    client.Adopt(aStream_Create(answerGet, answerPut, answerWrite, answerDelete, &answers), 115200);
    if (client.SetEcho(false) != aErrNone) abort();
    const unsigned int count = size > 0 ? (data[0] % 32 + 1) * 4 * 45 : 4;
    unsigned char* buffer = static_cast<unsigned char*>(malloc(count));
    client.Read(0, count, buffer);
    free(buffer);
    return 0;
}
