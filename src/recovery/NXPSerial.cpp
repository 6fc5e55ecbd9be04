/*
 * Drives the LPC17xx boot ROM's serial programming dialogue over an aStream. Send and SendCommand
 * write text and, when asked or when m_echo is set, consume the chip's echo with GetEcho. GetLine
 * reads one CRLF-terminated line and Response reads a fixed-length reply after a baud-sized sleep.
 * command() pairs a command with its return-code line, and the public operations are built on it;
 * Write and Read add the UU-encoded block and checksum exchange. m_stream, m_echo, m_baud and
 * m_port are shared by every call, and each read loop ends on a clock-measured Silence budget
 * rather than a read count.
 */
#include "NXPSerial.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Log.h"
#include "unix_streamserial.h"
#include "unix_time.h"

namespace {

using Clock = std::chrono::steady_clock;

// Formats each byte as two uppercase hex digits separated by single spaces, for example "?\r"
// becomes "3F 0D"; part holds a space, two digits and the NUL.
std::string hexBytes(const char* data, size_t length) {
    std::string out;
    char part[4];
    for (size_t i = 0; i < length; ++i) {
        snprintf(part, sizeof part, "%s%02X", i ? " " : "", static_cast<unsigned char>(data[i]));
        out += part;
    }
    return out;
}

// Shows CR and LF as escapes and any other byte outside 0x20..0x7E as a space, so a logged reply
// stays on one log line.
std::string printable(const char* data, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : ' ';
    }
    return out;
}

// Counts the silence of a wait: tries are milliseconds of reads that found
// nothing. The serial stream's reads may themselves wait for input, so the
// silence is measured by the clock, not by the number of reads.
class Silence {
public:
    // A budget of 100 tries becomes a 100 ms limit, and the spent time starts at zero.
    explicit Silence(unsigned int tries) : m_limit(std::chrono::milliseconds(tries)) {}
    // Records one read that found nothing; false once the silence is used up.
    bool empty(Clock::time_point readStart) {
        auto spent = Clock::now() - readStart;
        // A non-blocking read returns at once, so a 1 ms sleep makes each empty poll cost real
        // time; with a 100 ms budget, about 100 such polls end the wait.
        if (spent < std::chrono::milliseconds(1)) {
            aTime_MSSleep(1);
            spent = Clock::now() - readStart;
        }
        m_spent += spent;
        return m_spent < m_limit;
    }
    // A byte that does not count as an answer costs a try without a wait.
    bool skipped() {
        // Charges 1 ms without sleeping, so 100 skipped bytes use up a 100-try budget even if they
        // arrive with no gap.
        m_spent += std::chrono::milliseconds(1);
        return m_spent < m_limit;
    }

private:
    Clock::duration m_limit;
    Clock::duration m_spent{};
};

// True only when at least two bytes are stored and the last two are CR then LF.
bool endsWithCrLf(const char* buffer, size_t count) {
    return count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n';
}

}  // namespace

NXPSerialClass::NXPSerialClass() = default;

NXPSerialClass::~NXPSerialClass() { Disconnect(); }

// Linear scan of the 8-entry BAUD_RATES table for the first rate not below baud; a baud above
// every entry falls back to index 2.
unsigned int NXPSerialClass::TableIndex(unsigned int baud) {
    for (unsigned int i = 0; i < 8; ++i)
        if (BAUD_RATES[i] >= baud) return i;
    return 2;
}

// The old stream is closed before the port is checked, so a null port also leaves the object
// disconnected. The table index, not the rate, is what aStream_CreateSerial receives. On failure
// m_stream stays null and m_port keeps its old text; on success m_port gets a copy of port,
// truncated to fit.
aErr NXPSerialClass::Connect(const char* port, unsigned int baud) {
    Disconnect();
    if (!port) return aErrParam;
    const unsigned int index = TableIndex(baud);
    m_baud = BAUD_RATES[index];
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port, index, m_baud);
    aStream* stream = nullptr;
    const aErr err = aStream_CreateSerial(port, index, false, 0, 0, &stream);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port, aError_GetErrorText(err));
        return err;
    }
    m_stream = stream;
    // A new connection assumes the chip echoes, which is where a fresh handshake leaves it.
    m_echo = true;
    snprintf(m_port, sizeof m_port, "%s", port);
    return aErrNone;
}

// The stream becomes this object's to destroy in Disconnect. m_port is left untouched, so
// SetBaudRate's reconnect depends on whatever Connect stored before.
void NXPSerialClass::Adopt(aStream* stream, unsigned int baud) {
    Disconnect();
    m_stream = stream;
    m_baud = baud;
    m_echo = true;
}

// Always returns aErrNone; the pointer is nulled here as well as by aStream_Destroy's
// out-parameter.
aErr NXPSerialClass::Disconnect() {
    if (m_stream) aStream_Destroy(&m_stream);
    m_stream = nullptr;
    return aErrNone;
}

// One byte per call; the callers treat aErrNotReady as "nothing yet" and any other error as the
// end of their read.
aErr NXPSerialClass::readByte(uint8_t* byte) {
    if (!m_stream) return aErrConnection;
    return aStream_Read(m_stream, byte, 1);
}

// For example "N\r\n" (3 bytes) expects the 2-byte echo "N\r".
size_t NXPSerialClass::echoLength(const char* text, size_t length) const {
    // The line's closing "\n" is left to the next reader, which skips it: a
    // chip that does not echo it costs no wait.
    return length > 0 && text[length - 1] == '\n' ? length - 1 : length;
}

// The echo's own outcome is ignored: only the write's status is returned, and bytes left unmatched
// stay for the next reader.
aErr NXPSerialClass::Send(const char* text, bool echo) {
    if (!m_stream) return aErrConnection;
    const size_t length = strlen(text);
    if (Log::IsActive(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", hexBytes(text, length).c_str(),
                 printable(text, length).c_str());
    const aErr err = aStream_Write(m_stream, reinterpret_cast<const uint8_t*>(text), length);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        return err;
    }
    if (echo) {
        size_t got = 0;
        GetEcho(text, echoLength(text, length), &got);
    }
    return err;
}

// Whether the echo is read depends on m_echo, not on a parameter. The wait_ms sleep comes before
// the echo is read, and a short echo is only logged.
aErr NXPSerialClass::SendCommand(const char* command, unsigned int wait_ms) {
    if (!m_stream) return aErrConnection;
    const size_t length = strlen(command);
    if (Log::IsActive(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", hexBytes(command, length).c_str(),
                 printable(command, length).c_str());
    const aErr err = aStream_Write(m_stream, reinterpret_cast<const uint8_t*>(command), length);
    if (err == aErrNone && wait_ms > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", wait_ms);
        aTime_MSSleep(wait_ms);
    }
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
        return err;
    }
    if (m_echo) {
        const size_t want = echoLength(command, length);
        size_t got = 0;
        GetEcho(command, want, &got);
        if (got < want)
            Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(got),
                     static_cast<int>(want));
    }
    return err;
}

// Matches incoming bytes against text in order. A byte that differs is dropped without advancing,
// so stray bytes before the echo are skipped. Returns aErrNone only when all length bytes matched.
// Otherwise it returns the last read status, which is aErrNone when the drop limit ended the loop.
aErr NXPSerialClass::GetEcho(const char* text, size_t length, size_t* count) {
    const bool trace = Log::IsActive(DEBUG_NXPSerial_E);
    if (trace) {
        Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", hexBytes(text, length).c_str(),
                 static_cast<int>(length));
        Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
    }
    size_t matched = 0;
    aErr err = aErrNone;
    Silence silence(ECHO_TRIES);
    // Mismatched bytes are dropped, but a chip that sends endlessly must
    // not hold us either.
    size_t dropped = 0;
    // For a 2-byte echo, up to 130 dropped bytes are tolerated and the 131st stops the loop.
    while (matched < length && dropped <= length + LINE_SIZE) {
        uint8_t byte = 0;
        const auto start = Clock::now();
        err = readByte(&byte);
        if (err != aErrNone) {
            if (err != aErrNotReady) break;
            if (trace) Log::log(DEBUG_NXPSerial_E, ".");
            if (!silence.empty(start)) break;
            continue;
        }
        if (byte == static_cast<unsigned char>(text[matched])) {
            if (trace) Log::log(DEBUG_NXPSerial_E, " %02X", byte);
            ++matched;
        } else {
            ++dropped;
            if (trace) Log::log(DEBUG_NXPSerial_E, " %.2X!=%.2X", byte, static_cast<unsigned char>(text[matched]));
        }
    }
    if (trace) Log::log(DEBUG_NXPSerial_E, "]\n");
    if (count) *count = matched;
    return matched == length ? aErrNone : err;
}

// The loop ends on CRLF, on size-1 stored bytes (one is kept for the NUL), on a read error other
// than aErrNotReady, or when tries ms of silence pass. It returns the last read status: aErrNone
// for a complete or full line, aErrNotReady when silence ran out.
aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* count, unsigned int tries) {
    if (count) *count = 0;
    if (!buffer || size == 0) return aErrParam;
    size_t stored = 0;
    aErr err = aErrNone;
    Silence silence(tries);
    const bool trace = Log::IsActive(DEBUG_NXPSerial_E);
    while (stored + 1 < size && !endsWithCrLf(buffer, stored)) {
        uint8_t byte = 0;
        const auto start = Clock::now();
        err = readByte(&byte);
        if (err != aErrNone) {
            if (err != aErrNotReady) break;
            if (trace) Log::log(DEBUG_NXPSerial_E, ".");
            if (!silence.empty(start)) break;
            continue;
        }
        // A leading LF is the closing "\n" of our own echoed line, which echoLength leaves unread.
        // It costs a skipped try instead of being stored.
        if (byte == '\n' && stored == 0) {
            if (trace) Log::log(DEBUG_NXPSerial_E, ",");
            if (!silence.skipped()) break;
            continue;
        }
        buffer[stored++] = static_cast<char>(byte);
    }
    buffer[stored] = '\0';
    if (count) *count = stored;
    if (Log::IsActive(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n", hexBytes(buffer, stored).c_str(),
                 printable(buffer, stored).c_str(), static_cast<int>(stored),
                 endsWithCrLf(buffer, stored) ? "term" : "non-term", aError_GetErrorText(err));
    return err;
}

// First sleeps for the time expected_length bytes take at m_baud plus 20 ms, then reads. Up to
// limit bytes are read: expected_length when expected is given, otherwise size-1, and never more
// than size-1. A byte that differs from expected is logged but still stored, so the caller judges
// the reply. Leading CR, LF and zero bytes are dropped at a skipped try each.
aErr NXPSerialClass::Response(char* buffer, size_t size, size_t* count, const char* expected,
                              size_t expected_length) {
    if (count) *count = 0;
    if (!buffer || size == 0) return aErrParam;
    size_t limit = expected ? expected_length : size - 1;
    if (limit > size - 1) limit = size - 1;
    const unsigned int wait = WAIT_TIME_MS(static_cast<unsigned int>(expected_length), m_baud) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", static_cast<int>(expected_length),
             m_baud, wait);
    aTime_MSSleep(wait);
    size_t stored = 0;
    aErr err = aErrNone;
    Silence silence(RESULT_TRIES);
    const bool trace = Log::IsActive(DEBUG_NXPSerial_E);
    while (stored < limit && !endsWithCrLf(buffer, stored)) {
        uint8_t byte = 0;
        const auto start = Clock::now();
        err = readByte(&byte);
        if (err != aErrNone) {
            if (trace) Log::log(DEBUG_NXPSerial_E, ".");
            if (err != aErrNotReady || !silence.empty(start)) break;
            continue;
        }
        // Skipped bytes cost a try each, so an endless stream of them ends too.
        if (stored == 0 && (byte == '\n' || byte == '\r')) {
            Log::log(DEBUG_NXPSerial_E, byte == '\n' ? "Response ignoring leading \\n\n" : "Response ignoring leading \\r\n");
            if (!silence.skipped()) break;
            continue;
        }
        // Zero bytes are dropped only while fewer than three bytes are stored.
        if (stored < 3 && byte == 0) {
            Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            if (!silence.skipped()) break;
            continue;
        }
        if (expected && byte != static_cast<unsigned char>(expected[stored]))
            Log::log(DEBUG_NXPSerial, "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
                     static_cast<int>(stored), byte, byte >= 0x20 && byte < 0x7F ? byte : ' ',
                     expected[stored] >= 0x20 && expected[stored] < 0x7F ? expected[stored] : ' ',
                     static_cast<unsigned char>(expected[stored]));
        buffer[stored++] = static_cast<char>(byte);
        // A stored byte clears the status of earlier empty polls, so a reply completed after
        // waiting still returns aErrNone.
        err = aErrNone;
    }
    buffer[stored] = '\0';
    if (count) *count = stored;
    if (Log::IsActive(DEBUG_NXPSerial_SR))
        Log::log(DEBUG_NXPSerial_SR, "Response: [%s] [%s]\n", hexBytes(buffer, stored).c_str(),
                 printable(buffer, stored).c_str());
    return err;
}

// Sends "?" and sorts the reply: a lone "?" is an echo, the first 14 bytes equal to
// "Synchronized\r\n" mean Synchronized, anything else non-empty is Other, and no bytes mean
// Silence. It returns aErrNotReady for silence with no read error and aErrIO for a
// non-Synchronized reply. After that it sends "Synchronized\r\n", consumes 13 bytes of its echo
// and expects "OK".
aErr NXPSerialClass::handshake(Answer* answer) {
    static const char kSynchronized[] = "Synchronized\r\n";
    char reply[LINE_SIZE];
    size_t got = 0;
    *answer = Answer::Silence;
    aErr err = Send("?", false);
    if (err != aErrNone) return err;
    err = Response(reply, sizeof reply, &got, kSynchronized, 14);
    if (got == 1 && reply[0] == '?')
        *answer = Answer::Echo;
    else if (got > 0)
        *answer = strncmp(reply, kSynchronized, 14) == 0 ? Answer::Synchronized : Answer::Other;
    if (err != aErrNone || got == 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 kSynchronized, reply);
        return err != aErrNone ? err : aErrNotReady;
    }
    // A line at another speed or a running firmware answers noise: going on
    // would only send it commands it cannot take.
    if (*answer != Answer::Synchronized) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", reply);
        return aErrIO;
    }
    if ((err = Send(kSynchronized, false)) != aErrNone) return err;
    // The echo read's status is ignored, and reply is cleared so the OK check sees only the next
    // read.
    Response(reply, sizeof reply, &got, kSynchronized, 13);
    memset(reply, 0, sizeof reply);
    err = Response(reply, sizeof reply, &got, "OK\r\n", 4);
    if (err != aErrNone || strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, "OK\r\n");
        return err != aErrNone ? err : aErrIO;
    }
    char crystal[32];
    // The crystal frequency goes out in kHz, rounded: 14.7456 becomes 14746, sent as "14746\r\n".
    snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(0.5 + CRYSTAL_DEFAULT * 1000));
    if ((err = Send(crystal, false)) != aErrNone) return err;
    Response(reply, sizeof reply, &got, crystal, strlen(crystal) - 1);
    memset(reply, 0, sizeof reply);
    err = Response(reply, sizeof reply, &got, "OK\r\n", 4);
    // A read error on this final OK is returned as it is; only a wrong reply read without error
    // becomes aErrIO.
    if (err == aErrNone && strncmp(reply, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, "OK\r\n");
        return aErrIO;
    }
    return err;
}

// Returns after quiet_ms of silence, on a read error other than aErrNotReady, or after discarding
// LINE_SIZE*4 = 512 bytes.
void NXPSerialClass::drain(unsigned int quiet_ms) {
    Silence silence(quiet_ms);
    for (size_t dropped = 0; dropped < LINE_SIZE * 4;) {
        uint8_t byte = 0;
        const auto start = Clock::now();
        const aErr err = readByte(&byte);
        if (err == aErrNone) {
            ++dropped;
            continue;
        }
        if (err != aErrNotReady || !silence.empty(start)) return;
    }
}

// Cuts the pending line, drains its answer and sends "A 1". It then reads up to four lines for a
// bare "0" return code; a line that is not CRLF-terminated ends it with the read error or aErrIO.
aErr NXPSerialClass::rejoin() {
    // Ends whatever line the chip holds (our "?" among it), whose answer
    // is of no interest.
    aErr err = Send("\r\n", false);
    if (err != aErrNone) return err;
    drain(REJOIN_QUIET_MS);
    // Echo on is where a fresh handshake leaves the chip; whether it echoes
    // now is not known, so its echo is skipped as a line without a code. A
    // late refusal of the cut line may still come before the answer.
    if ((err = Send("A 1\r\n", false)) != aErrNone) return err;
    for (int lines = 0; lines < 4; ++lines) {
        char line[LINE_SIZE];
        size_t got = 0;
        err = GetLine(line, sizeof line, &got, RESULT_TRIES);
        if (!endsWithCrLf(line, got)) return err != aErrNone ? err : aErrIO;
        // The digit count must equal the length without CRLF. An empty "\r\n", the echo "A 1\r\n"
        // and any non-zero refusal code are passed over, and only "0\r\n" counts as success.
        if (got == 2 || strspn(line, "0123456789") != got - 2 || ResultCode(line, got) != 0) continue;
        m_echo = true;
        Log::log(DEBUG_NXPSerial, "Chip was already synchronised\n");
        return aErrNone;
    }
    return aErrIO;
}

// Needs a stream. Fallbacks run only after a failed first handshake; when none succeeds, the first
// handshake's error is returned.
aErr NXPSerialClass::Sync() {
    if (!m_stream) return aErrConnection;
    Answer answer = Answer::Silence;
    const aErr err = handshake(&answer);
    if (err == aErrNone) return err;
    // An answer that is neither "Synchronized" nor the echo of our "?"
    // comes from no boot ROM listening at this speed: it is sent nothing more.
    if (answer == Answer::Other) return err;
    // A chip synchronised before (it stays so until reset) takes "?" as
    // the start of a command line: echoed, or silence with echo off.
    if (rejoin() == aErrNone) return aErrNone;
    // A chip left halfway through the handshake is back at its start now.
    if (answer != Answer::Silence && handshake(&answer) == aErrNone) return aErrNone;
    return err;
}

// code is -1 when no complete line arrived. Return code 0 gives aErrNone, a missing line gives the
// read error or aErrIO, and any positive code gives aErrParam with its text from GetErrorText.
// what prefixes the log messages.
aErr NXPSerialClass::command(const char* text, unsigned int tries, const char* what, int* code) {
    if (code) *code = -1;
    aErr err = SendCommand(text, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", what, text, aError_GetErrorText(err));
        return err;
    }
    char line[LINE_SIZE];
    size_t got = 0;
    err = GetLine(line, sizeof line, &got, tries);
    // ResultCode is applied only to a line that ends in CRLF.
    const int result = endsWithCrLf(line, got) ? ResultCode(line, got) : -1;
    if (code) *code = result;
    if (result == 0) return aErrNone;
    if (result < 0) {
        Log::log(DEBUG_NXPSerial, "%sError no response ==>[%s] [%s]\n", what, line, aError_GetErrorText(err));
        return err != aErrNone ? err : aErrIO;
    }
    char number[16];
    snprintf(number, sizeof number, "%d", result);
    Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", what, GetErrorText(number));
    return aErrParam;
}

// strtoul with base 0 also accepts hex with 0x and octal with a leading 0; a line with no digits
// yields 0 and still returns aErrNone.
aErr NXPSerialClass::valueLine(const char* what, unsigned long* value) {
    char line[32];
    size_t got = 0;
    const aErr err = GetLine(line, sizeof line, &got, RESULT_TRIES);
    if (!endsWithCrLf(line, got)) {
        Log::log(DEBUG_NXPSerial, "Error missing %s line [%s]\n", what, line);
        return err != aErrNone ? err : aErrIO;
    }
    *value = strtoul(line, nullptr, 0);
    return aErrNone;
}

// The four words are copied into m_deviceId only after all four lines were read, so a failure
// leaves the previous identifier in place.
aErr NXPSerialClass::GetDeviceID() {
    aErr err = command("N\r\n", RESULT_TRIES, "");
    if (err != aErrNone) return err;
    uint32_t words[4];
    for (uint32_t& word : words) {
        unsigned long value = 0;
        if ((err = valueLine("device identifier", &value)) != aErrNone) return err;
        word = static_cast<uint32_t>(value);
    }
    memcpy(m_deviceId, words, sizeof words);
    return aErrNone;
}

// Two value lines follow the return code, major first; each is truncated to unsigned char.
aErr NXPSerialClass::GetBootLoaderVersion(unsigned char* major, unsigned char* minor) {
    if (!major || !minor) return aErrParam;
    aErr err = command("K\r\n", RESULT_TRIES, "");
    unsigned long high = 0, low = 0;
    if (err == aErrNone) err = valueLine("boot loader version", &high);
    if (err == aErrNone) err = valueLine("boot loader version", &low);
    if (err != aErrNone) return err;
    *major = static_cast<unsigned char>(high);
    *minor = static_cast<unsigned char>(low);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", *major, *minor);
    return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(long* part) {
    if (!part) return aErrParam;
    aErr err = command("J\r\n", RESULT_TRIES, "");
    unsigned long value = 0;
    if (err == aErrNone) err = valueLine("part number", &value);
    if (err != aErrNone) return err;
    *part = static_cast<long>(value);
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(*part));
    return aErrNone;
}

// Only an INVALID_CODE refusal triggers the second code; any other failure returns the first
// command's error.
aErr NXPSerialClass::Unlock() {
    char text[32];
    snprintf(text, sizeof text, "U %u\r\n", UNLOCK_CODE);
    int code = -1;
    const aErr err = command(text, RESULT_TRIES, "", &code);
    if (code != INVALID_CODE) return err;
    // NXP's own documentation gives this code; chips that keep to it refuse the first.
    snprintf(text, sizeof text, "U %u\r\n", UNLOCK_CODE_FALLBACK);
    return command(text, RESULT_TRIES, "");
}

// The "A" command's own echo is read under the old m_echo, and m_echo changes only once the chip
// accepted it.
aErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    char text[16];
    snprintf(text, sizeof text, "A %d\r\n", on ? 1 : 0);
    const aErr err = command(text, RESULT_TRIES, "");
    if (err == aErrNone) m_echo = on;
    return err;
}

// Reconnects only when m_port is non-empty, so an adopted stream with no earlier Connect stays at
// the old rate. Connect snaps baud to a table rate.
aErr NXPSerialClass::SetBaudRate(unsigned int baud) {
    char text[32];
    snprintf(text, sizeof text, "B %u %d\r\n", baud, 1);
    aErr err = command(text, RESULT_TRIES, "");
    if (err != aErrNone || !m_port[0]) return err;
    // The chip now listens at the new rate only.
    const bool echo = m_echo;
    // Connect writes m_port from its port argument, so a copy keeps source and destination apart.
    // Connect also resets m_echo, which is why it is saved and restored around the call.
    const std::string port = m_port;
    err = Connect(port.c_str(), baud);
    m_echo = echo;
    return err;
}

// The silence budget grows per sector: sectors 0..9 give 100 + 5*10 = 150 ms.
aErr NXPSerialClass::Prepare(unsigned int first, unsigned int last) {
    if (last < first) return aErrParam;
    char text[48];
    snprintf(text, sizeof text, "P %u %u\r\n", first, last);
    return command(text, RESULT_TRIES + PREPARE_MS_PER_SECTOR * (last - first + 1), "");
}

aErr NXPSerialClass::Erase(unsigned int first, unsigned int last) {
    if (last < first) return aErrParam;
    char text[48];
    snprintf(text, sizeof text, "E %u %u\r\n", first, last);
    // The sector count is capped at SECTOR_COUNT, so 0..29 gives 100 + 200*30 = 6100 ms, and no
    // wider range gives more.
    const unsigned int sectors = last - first + 1 > SECTOR_COUNT ? SECTOR_COUNT : last - first + 1;
    return command(text, RESULT_TRIES + ERASE_MS_PER_SECTOR * sectors, "");
}

aErr NXPSerialClass::CopyToFlash(unsigned int flash_address, unsigned int ram_address, unsigned int count) {
    // The flash address must be 256-aligned and count one of the four sizes; 4096 bytes give a
    // budget of 100 + 2*16 = 132 ms.
    if (flash_address % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096))
        return aErrParam;
    char text[64];
    snprintf(text, sizeof text, "C %u %u %u\r\n", flash_address, ram_address, count);
    return command(text, RESULT_TRIES + PROGRAM_MS_PER_256 * (count / 256), "");
}

// No return-code line is read, only the echo when m_echo is set.
aErr NXPSerialClass::ExecuteFrom(unsigned int address) {
    char text[32];
    snprintf(text, sizeof text, "G %u T\r\n", address);
    return SendCommand(text, 0);
}

// After "W" is accepted, sends data lines of up to 45 bytes, each followed by its own CRLF. After
// every 20 lines, or after the last line, it sends the decimal sum of the bytes since the last
// acknowledgement. For 1000 bytes, one block of 900 bytes (20 lines) goes out, then one of 100
// bytes (45, 45 and 10).
aErr NXPSerialClass::Write(unsigned int address, unsigned int count, unsigned char* data) {
    if (count == 0 || count % 4 != 0 || !data) return aErrParam;
    char text[48];
    snprintf(text, sizeof text, "W %u %u\r\n", address, count);
    aErr err = command(text, RESULT_TRIES, "Write() ");
    if (err != aErrNone) return err;

    unsigned int position = 0, acknowledged = 0, lines = 0, attempts = MAX_READ_RETRY;
    char line[LINE_SIZE];
    while (position < count) {
        const unsigned int n = count - position < MAX_BYTES_PER_LINE ? count - position : MAX_BYTES_PER_LINE;
        uuencode(data + position, n, line);
        if ((err = Send(line, m_echo)) != aErrNone || (err = Send("\r\n", m_echo)) != aErrNone) return err;
        position += n;
        // The checksum waits until a block has 20 lines or the data is exhausted.
        if (++lines < LINES_PER_CHECKSUM && position < count) continue;

        const unsigned int checksum = sum(data + acknowledged, position - acknowledged);
        Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%d)\n", checksum, checksum);
        snprintf(text, sizeof text, "%u\r\n", checksum);
        if ((err = Send(text, m_echo)) != aErrNone) return err;
        const auto start = Clock::now();
        size_t got = 0;
        // Its status is not checked: an incomplete line fails both comparisons and ends in aErrIO.
        // A leading "\n" left from the checksum's echo is skipped inside GetLine.
        GetLine(line, sizeof line, &got, CHECKSUM_TRIES);
        Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
        if (strcmp(line, "OK\r\n") == 0) {
            acknowledged = position;
            Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", position, count,
                     100.0 * position / count);
        } else if (strcmp(line, "RESEND\r\n") == 0) {
            // attempts is never reset by an OK, so three RESENDs anywhere in one call end it.
            if (--attempts == 0) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return aErrTimeout;
            }
            // The chip discards the block, so sending restarts at the last acknowledged byte.
            position = acknowledged;
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", line);
            return aErrIO;
        }
        lines = 0;
    }
    return aErrNone;
}

// After "R" is accepted, decodes up to 20 lines into data, then reads the chip's checksum line. A
// matching sum is answered with "OK" and a mismatch with "RESEND", after which the same block is
// read again. Three failed checks in one call give aErrTimeout.
aErr NXPSerialClass::Read(unsigned int address, unsigned int count, unsigned char* data) {
    if (count == 0 || count % 4 != 0 || !data) return aErrParam;
    char text[48];
    snprintf(text, sizeof text, "R %u %u\r\n", address, count);
    aErr err = command(text, RESULT_TRIES, "");
    if (err != aErrNone) return err;

    unsigned int position = 0, acknowledged = 0, attempts = MAX_READ_RETRY;
    char line[LINE_SIZE];
    while (position < count) {
        for (unsigned int lines = 0; lines < LINES_PER_CHECKSUM && position < count; ++lines) {
            size_t got = 0;
            err = GetLine(line, sizeof line, &got, CHECKSUM_TRIES);
            if (!endsWithCrLf(line, got)) {
                Log::log(DEBUG_NXPSerial, "Read() missing data line [%s]\n", line);
                return err != aErrNone ? err : aErrIO;
            }
            // uudecode is bounded by the bytes still wanted, so a line announcing more cannot
            // write past count.
            position += uudecode(line, got, data + position, count - position);
        }
        size_t got = 0;
        err = GetLine(line, sizeof line, &got, CHECKSUM_TRIES);
        if (!endsWithCrLf(line, got)) {
            Log::log(DEBUG_NXPSerial, "Read() missing checksum [%s]\n", line);
            return err != aErrNone ? err : aErrIO;
        }
        char* end = nullptr;
        const unsigned long announced = strtoul(line, &end, 10);
        // end equal to line means no digits were parsed, which counts as a mismatch even when the
        // sum is 0.
        const bool valid = end != line && announced == sum(data + acknowledged, position - acknowledged);
        // A block of lines that carry no bytes would never end the transfer.
        if (valid && position > acknowledged) {
            if ((err = Send("OK\r\n", false)) != aErrNone) return err;
            // Three bytes of the "OK\r\n" echo are consumed; its "\n" is skipped as a leading
            // newline by the next GetLine.
            if (m_echo) Response(line, sizeof line, &got, "OK\r\n", 3);
            acknowledged = position;
            Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", position, count,
                     100.0 * position / count);
            continue;
        }
        if (--attempts == 0) {
            Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
            return aErrTimeout;
        }
        if ((err = Send("RESEND\r\n", false)) != aErrNone) return err;
        if (m_echo) Response(line, sizeof line, &got, "RESEND\r\n", 7);
        // Decoding resumes at the last acknowledged byte, overwriting the rejected block.
        position = acknowledged;
    }
    return aErrNone;
}
