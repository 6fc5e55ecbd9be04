#pragma once
#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aStream.h"

// Host side of the in-system-programming protocol of NXP's LPC17xx boot ROM
// over a serial port: ASCII commands ending in "\r\n", numeric return codes,
// UU-encoded data with a checksum every 20 lines. Every operation returns an
// aErr; a non-zero return code from the chip gives aErrParam. Every wait is
// bounded, so a chip that never answers ends each call with an error.
class NXPSerialClass {
public:
    static constexpr int MAX_ERROR = 20;
    static constexpr float CRYSTAL_DEFAULT = 14.7456f;
    static constexpr unsigned int MAX_BYTES_PER_LINE = 45;
    static constexpr unsigned int LINES_PER_CHECKSUM = 20;
    static constexpr unsigned int MAX_READ_RETRY = 3;
    static constexpr unsigned int WRITE_ADDRESS = 0x10001000;
    // Sector past the last one: what an address outside the flash maps to.
    static constexpr unsigned int SECTOR_COUNT = 30;
    // The unlock code tried when the chip refuses the first one (INVALID_CODE).
    static constexpr unsigned int UNLOCK_CODE = 38452;
    static constexpr unsigned int UNLOCK_CODE_FALLBACK = 23130;
    static constexpr int INVALID_CODE = 16;
    // Silence, in milliseconds, that a plain return-code line may take.
    static constexpr unsigned int RESULT_TRIES = 100;
    // The chip's documented times, and twice that as our bound: erasing
    // takes about 100 ms a sector, programming about 1 ms per 256 bytes.
    static constexpr unsigned int ERASE_MS_PER_SECTOR = 200;
    static constexpr unsigned int PREPARE_MS_PER_SECTOR = 5;
    static constexpr unsigned int PROGRAM_MS_PER_256 = 2;
    static constexpr unsigned int CHECKSUM_TRIES = 2000;
    static constexpr unsigned int ECHO_TRIES = 100;
    static constexpr unsigned int LINE_SIZE = 128;
    // Silence that ends the answer to a line cut short.
    static constexpr unsigned int REJOIN_QUIET_MS = 30;

    static const char* const ERROR_TEXT[MAX_ERROR + 1];
    static const unsigned int BAUD_RATES[8];

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    // Opens the port at the first table rate not below baud (above 230400:
    // 9600). Closes any stream open before.
    aErr Connect(const char* port, unsigned int baud);
    // Takes over a stream made elsewhere (another transport, a test's line),
    // as Connect would have opened it at baud.
    void Adopt(aStream* stream, unsigned int baud);
    aErr Disconnect();

    // The "?" / "Synchronized" / crystal handshake. A chip synchronised
    // before (by an earlier run: it stays so until reset) is recognised by
    // its return code to "A 1", which also turns its echo back on. The first
    // read's status when the chip stays silent; aErrIO when it answers
    // something else.
    aErr Sync();
    aErr GetDeviceID();
    aErr GetBootLoaderVersion(unsigned char* major, unsigned char* minor);
    aErr GetPartNumber(long* part);
    // Sends UNLOCK_CODE, and UNLOCK_CODE_FALLBACK once when that is refused
    // as INVALID_CODE.
    aErr Unlock();
    aErr SetEcho(bool on);
    // On success the port follows the chip to the new rate.
    aErr SetBaudRate(unsigned int baud);
    aErr Prepare(unsigned int first, unsigned int last);
    aErr Erase(unsigned int first, unsigned int last);
    // To RAM; count a non-zero multiple of 4. A block refused three times in
    // the call gives aErrTimeout, any answer to a checksum other than "OK" or
    // "RESEND" aErrIO.
    aErr Write(unsigned int address, unsigned int count, unsigned char* data);
    aErr Read(unsigned int address, unsigned int count, unsigned char* data);
    aErr CopyToFlash(unsigned int flash_address, unsigned int ram_address, unsigned int count);
    aErr ExecuteFrom(unsigned int address);

    const uint32_t* DeviceID() const { return m_deviceId; }
    unsigned int BaudRate() const { return m_baud; }
    bool Echo() const { return m_echo; }
    const char* Port() const { return m_port; }

    static const char* GetErrorText(const char* line);
    // The table rate Connect opens the port at for a requested baud.
    static unsigned int TableRate(unsigned int baud) { return BAUD_RATES[TableIndex(baud)]; }
    static unsigned int CopyLength(unsigned int length);
    static unsigned int SectorFromAddress(unsigned int address);
    static unsigned int WAIT_TIME_MS(unsigned int bytes, unsigned int baud);
    // The chip's return code: the number that ends the line before its "\r\n",
    // -1 when there is none.
    static int ResultCode(const char* line, size_t length);

    // Data codec (uucodec).
    static unsigned int sum(const unsigned char* data, unsigned int count);
    static char uuchar(unsigned int value);
    // One line of at most MAX_BYTES_PER_LINE bytes (more are not encoded):
    // the length character and 4 characters per 3 bytes, NUL-terminated in
    // line, which must hold 62 characters. Returns the characters written.
    static unsigned int uuencode(const unsigned char* data, unsigned int count, char* line);
    // Decodes one line (a trailing "\r\n" is ignored) into at most size bytes:
    // the bytes its length character announces, as far as its characters go.
    // Returns the bytes stored.
    static unsigned int uudecode(const char* line, size_t length, unsigned char* data, unsigned int size);

    // Lower layer.
    aErr Send(const char* text, bool echo);
    aErr SendCommand(const char* command, unsigned int wait_ms);
    aErr Response(char* buffer, size_t size, size_t* count, const char* expected, size_t expected_length);
    // Reads one line ending in "\r\n" into buffer (NUL-terminated, the
    // terminator kept); gives up after tries milliseconds of silence.
    aErr GetLine(char* buffer, size_t size, size_t* count, unsigned int tries);
    aErr GetEcho(const char* text, size_t length, size_t* count);

private:
    static unsigned int TableIndex(unsigned int baud);
    aErr readByte(uint8_t* byte);
    // What the chip answered to "?".
    enum class Answer { Silence, Echo, Synchronized, Other };
    // One "?" handshake.
    aErr handshake(Answer* answer);
    // Recognises a chip already in command mode.
    aErr rejoin();
    // Drops what arrives until quiet_ms pass without a byte.
    void drain(unsigned int quiet_ms);
    // One command and its return-code line, waiting up to tries ms of silence.
    aErr command(const char* text, unsigned int tries, const char* what, int* code = nullptr);
    // A line holding a number after the return code (J, K, N).
    aErr valueLine(const char* what, unsigned long* value);
    size_t echoLength(const char* text, size_t length) const;

    aStream* m_stream = nullptr;
    bool m_echo = true;
    unsigned int m_baud = 0;
    char m_port[2048] = {};
    uint32_t m_deviceId[4] = {};
};
