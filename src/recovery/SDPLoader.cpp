/*
 * Drives an i.MX boot ROM over its SDP command set through an SDPLoader_Interface transport.
 * setLoader hands the loader that transport, and every other call needs it. Each command is built
 * as a report id, the type byte twice, a big-endian address, a format byte and a big-endian count,
 * then zero-padded to PACKET_SIZE. The command is written, and the first word of the answer is
 * taken from the buffer the transport reads back. writeLoader and getFingerprint first prove the
 * link with a status command, realigning the device's packet boundary once when m_realign is set.
 * startLoader sends the jump command without that check.
 */
#include "SDPLoader.h"

#include <algorithm>

#include "Log.h"
#include "aError.h"

namespace {

// Command type bytes of the SDP commands this client sends.
constexpr unsigned char READ_REGISTER = 0x01;
constexpr unsigned char WRITE_FILE = 0x04;
constexpr unsigned char ERROR_STATUS = 0x05;
constexpr unsigned char JUMP_ADDRESS = 0x0B;
// Report ids: 1 prefixes a command packet and 2 prefixes each data chunk of a file write.
constexpr unsigned char REPORT_COMMAND = 0x01;
constexpr unsigned char REPORT_DATA = 0x02;
constexpr unsigned char FORMAT_32BIT = 0x20;

// Most significant byte first: 0x20001000 appends 20 00 10 00.
void putBE32(std::vector<unsigned char>& packet, uint32_t value) {
    packet.push_back(static_cast<unsigned char>(value >> 24));
    packet.push_back(static_cast<unsigned char>(value >> 16));
    packet.push_back(static_cast<unsigned char>(value >> 8));
    packet.push_back(static_cast<unsigned char>(value));
}

std::vector<unsigned char> command(unsigned char type, uint32_t address, unsigned char format, uint32_t count) {
    // 3 + 4 + 1 + 4 = 12 bytes before _fillCommand pads them. The reserve lets the padding grow
    // the vector without reallocating.
    std::vector<unsigned char> packet{REPORT_COMMAND, type, type};
    packet.reserve(SDPLoader::PACKET_SIZE);
    putBE32(packet, address);
    packet.push_back(format);
    putBE32(packet, count);
    return packet;
}

}  // namespace

SDPLoader::SDPLoader() = default;

SDPLoader::~SDPLoader() = default;

bool SDPLoader::setLoader(SDPLoader_Interface* transport) {
    // A transport is accepted only once. When the call is refused, the loader does not take the
    // pointer, so the caller still owns it.
    if (!transport || m_transport) return false;
    m_transport.reset(transport);
    return true;
}

int SDPLoader::init() {
    // Returns the plain 1 when no transport is set, not an aErr code.
    if (!m_transport) return 1;
    return m_transport->init() ? aErrNone : aErrIO;
}

void SDPLoader::_fillCommand(std::vector<unsigned char>& packet) {
    // Only short packets are padded; a longer packet is left as it is.
    if (packet.size() < PACKET_SIZE) packet.resize(PACKET_SIZE, 0);
}

std::vector<unsigned char> SDPLoader::_createStatusPacket() {
    auto packet = command(ERROR_STATUS, 0, 0, 0);
    _fillCommand(packet);
    return packet;
}

std::vector<unsigned char> SDPLoader::_createWriteFilePacket(unsigned int address, unsigned int length) {
    auto packet = command(WRITE_FILE, address, FORMAT_32BIT, length);
    _fillCommand(packet);
    return packet;
}

std::vector<unsigned char> SDPLoader::_createJumpPacket(unsigned int address) {
    auto packet = command(JUMP_ADDRESS, address, 0, 0);
    _fillCommand(packet);
    return packet;
}

std::vector<unsigned char> SDPLoader::_create4ByteReadRegisterPacket(unsigned int address) {
    auto packet = command(READ_REGISTER, address, FORMAT_32BIT, 4);
    _fillCommand(packet);
    return packet;
}

void SDPLoader::_printBuffer(const std::vector<unsigned char>& buffer) {
    if (!Log::IsActive(DEBUG_iMXSerial)) return;
    for (unsigned char byte : buffer) Log::log(DEBUG_iMXSerial, "%X ", byte);
    Log::log(DEBUG_iMXSerial, "\n");
}

// The count from readData is not checked. Whether a word was found rests on getDataFromBuffer at
// offset 0, and the word is cleared first so a failed parse leaves 0.
bool SDPLoader::_expectResponse(uint32_t& word, uint32_t timeout) {
    std::vector<unsigned char> answer;
    m_transport->readData(answer, timeout);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(answer);
    word = 0;
    return m_transport->getDataFromBuffer(answer, 0, word);
}

bool SDPLoader::_expectAck(uint32_t timeout) {
    uint32_t word = 0;
    return _expectResponse(word, timeout) && word == ACK_WORD;
}

bool SDPLoader::_expectSuccess(uint32_t timeout) {
    uint32_t word = 0;
    return _expectResponse(word, timeout) && word == SUCCESS_WORD;
}

// True when the answer holds a word, whatever its value; callers compare it with ACK_WORD or use
// it as data.
bool SDPLoader::_exchange(const std::vector<unsigned char>& packet, uint32_t& word) {
    const long written = m_transport->writeData(packet);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(std::max(written, 0L)));
    _printBuffer(packet);
    std::vector<unsigned char> answer;
    const long got = m_transport->readData(answer, ANSWER_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
    _printBuffer(answer);
    word = 0;
    return m_transport->getDataFromBuffer(answer, 0, word);
}

bool SDPLoader::_realign(const std::vector<unsigned char>& status) {
    // A report id and one zero byte: the serial transport sends the byte.
    const std::vector<unsigned char> padding{REPORT_COMMAND, 0x00};
    // First the plain status command is tried, then again after 1, 2, up to REALIGN_PADDING
    // padding writes. Each padding write adds one byte, which may complete a command left partly
    // received in the device. The answer to such a completed command is read and dropped, so it is
    // not taken as the status reply. Both outcomes clear m_realign, so realigning runs at most
    // once per request.
    for (int padded = 0; padded <= REALIGN_PADDING; ++padded) {
        if (padded > 0) {
            if (m_transport->writeData(padding) <= 0) return false;
            // A command the padding completed may bring an answer of its own.
            std::vector<unsigned char> answer;
            m_transport->readData(answer, PADDING_SETTLE_MS);
        }
        uint32_t word = 0;
        if (_exchange(status, word) && word == ACK_WORD) {
            if (padded > 0) Log::log(DEBUG_iMXSerial, "Realigned after %d padding bytes\n", padded);
            m_realign = false;
            return true;
        }
    }
    m_realign = false;
    return false;
}

bool SDPLoader::_isConnectionAlive() {
    if (!m_transport) return false;
    const auto packet = _createStatusPacket();
    // A failed realign falls through to the plain attempts below, where any answer word counts as
    // alive.
    if (m_realign && _realign(packet)) return true;
    for (int attempt = 0; attempt < ALIVE_ATTEMPTS; ++attempt) {
        uint32_t word = 0;
        if (_exchange(packet, word)) return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

int SDPLoader::writeLoader(std::vector<unsigned char> image, unsigned int address) {
    // Return codes: 2 means no link, 3 means the device sent bytes during the transfer, and 4
    // means a failed write or no success word. 0 means success.
    if (!_isConnectionAlive()) return 2;
    const auto header = _createWriteFilePacket(address, static_cast<unsigned int>(image.size()));
    const long res = m_transport->writeData(header);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(res));
    _printBuffer(header);
    if (res <= 0) {
        Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
        return 4;
    }

    int total = 0;
    int loop = 0;
    size_t sent = 0;
    std::vector<unsigned char> packet;
    packet.reserve(DATA_CHUNK + 1);
    while (sent < image.size()) {
        std::vector<unsigned char> stray;
        // A zero-timeout poll: a device that answers before the last chunk is treated as having
        // rejected the transfer.
        const long got = m_transport->readData(stray, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
        if (got > 0) {
            _printBuffer(stray);
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return 3;
        }
        const size_t n = std::min(DATA_CHUNK, image.size() - sent);
        // Each chunk is at most DATA_CHUNK bytes of the image, behind the data report id. For
        // example, 2500 bytes with a chunk of 1024 go out as 1024, 1024 and 452.
        packet.assign(1, REPORT_DATA);
        packet.insert(packet.end(), image.begin() + static_cast<std::ptrdiff_t>(sent),
                      image.begin() + static_cast<std::ptrdiff_t>(sent + n));
        const long written = m_transport->writeData(packet);
        // A port that stopped taking bytes cannot finish the transfer.
        if (written < 0) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return 4;
        }
        sent += n;
        total += static_cast<int>(written);
        ++loop;
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 static_cast<ssize_t>(written), total, loop, static_cast<long>(sent), static_cast<ssize_t>(packet.size()));
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    // Only the final word after the whole image decides success, and it must equal SUCCESS_WORD.
    if (_expectSuccess(ANSWER_TIMEOUT_MS)) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return 0;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return 4;
}

int SDPLoader::startLoader(unsigned int address) {
    if (!m_transport) return aErrIO;
    const auto packet = _createJumpPacket(address);
    const long res = m_transport->writeData(packet);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(res));
    _printBuffer(packet);
    std::vector<unsigned char> answer;
    // The answer to the jump is read and dropped; the result depends only on whether the write
    // took bytes.
    m_transport->readData(answer, ANSWER_TIMEOUT_MS);
    return res > 0 ? aErrNone : aErrIO;
}

int SDPLoader::getFingerprint(unsigned long& fingerprint) {
    if (!_isConnectionAlive()) return aErrParam;
    const unsigned int registers[2] = {IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET,
                                       IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET};
    uint32_t words[2] = {};
    for (int i = 0; i < 2; ++i)
        if (!_exchange(_create4ByteReadRegisterPacket(registers[i]), words[i])) return aErrMode;
    // CFG0 fills the low 32 bits and CFG1 the high 32. The words are ORed into the caller's value,
    // so the caller passes it in as zero to get only the two fuses.
    fingerprint |= static_cast<unsigned long>(words[0]) | (static_cast<unsigned long>(words[1]) << 32);
    return aErrNone;
}
