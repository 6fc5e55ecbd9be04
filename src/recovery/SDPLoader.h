#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Host side of NXP's Serial Download Protocol of the i.MX RT1050 boot ROM:
// check that the ROM answers, write a loader into RAM, start it, and read
// the two fuse words that identify the chip. The bytes travel over USB HID
// or a serial port behind SDPLoader_Interface.

namespace IMX1050 {
constexpr unsigned short VID = 0x1FC9;
constexpr unsigned short PID = 0x0130;
constexpr unsigned int OCOTP_BASE_ADDRESS = 0x401F4000;
constexpr unsigned int CFG0_OFFSET = 0x410;
constexpr unsigned int CFG1_OFFSET = 0x420;
constexpr unsigned int DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400;
}  // namespace IMX1050

// One transport to the boot ROM. Packets handed to writeData begin with
// their HID report id (1 command, 2 data).
class SDPLoader_Interface {
public:
    virtual ~SDPLoader_Interface() = default;
    virtual bool init() = 0;
    // Returns the bytes written, negative on failure.
    virtual long writeData(const std::vector<unsigned char>& packet) = 0;
    // Appends what arrives within timeout milliseconds; returns the count.
    virtual long readData(std::vector<unsigned char>& answer, uint32_t timeout) = 0;
    // ORs the answer word into word; false when the answer is incomplete or
    // offset is above 15.
    virtual bool getDataFromBuffer(const std::vector<unsigned char>& answer, unsigned int offset,
                                   uint32_t& word) = 0;
};

struct hid_device_;

// The ROM's USB HID face through hidapi: reports 1 and 2 out, 3 and 4 in.
class HID_SDPLoader : public SDPLoader_Interface {
public:
    HID_SDPLoader(unsigned short vid, unsigned short pid);
    // Only the device at that USB port path ("1-2.3"); empty: the first found.
    HID_SDPLoader(unsigned short vid, unsigned short pid, std::string portPath);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    bool init() override;
    long writeData(const std::vector<unsigned char>& packet) override;
    // Keeps 5 bytes of a report 3 and all of any other; a complete answer is
    // report 3 then report 4, exactly 70 bytes.
    long readData(std::vector<unsigned char>& answer, uint32_t timeout) override;
    bool getDataFromBuffer(const std::vector<unsigned char>& answer, unsigned int offset, uint32_t& word) override;

    // The USB port path of the device init opened; empty before, or when the
    // system does not tell where its node hangs.
    const std::string& portPath() const { return m_openedPort; }

private:
    hid_device_* m_handle = nullptr;
    unsigned short m_vid;
    unsigned short m_pid;
    bool m_hidInit = false;
    std::string m_port;
    std::string m_openedPort;
};

// The ROM's UART face: 115200 8N1, raw. Report ids are not sent.
class Serial_SDPLoader : public SDPLoader_Interface {
public:
    explicit Serial_SDPLoader(const char* port);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    bool init() override;
    // Gives up with -1 when the port takes nothing for WRITE_STALL_MS.
    long writeData(const std::vector<unsigned char>& packet) override;
    // Waits until what was written since the last answer is on the line,
    // then for the answer.
    long readData(std::vector<unsigned char>& answer, uint32_t timeout) override;
    // The word is bytes 4-7 (after the security status); needs 8 bytes.
    bool getDataFromBuffer(const std::vector<unsigned char>& answer, unsigned int offset, uint32_t& word) override;

    static constexpr unsigned int BAUD = 115200;
    static constexpr unsigned int WRITE_STALL_MS = 2000;
    // An answer after a transfer may come up to 1/LINE_LAG_SHARE of its
    // line time later than the ideal line rate puts it.
    static constexpr int LINE_LAG_SHARE = 20;

private:
    struct Port;
    std::unique_ptr<Port> m_port;
};

class SDPLoader {
public:
    SDPLoader();
    ~SDPLoader();
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes ownership; false when transport is null or one is already set.
    bool setLoader(SDPLoader_Interface* transport);
    // For a serial line that may hold stray bytes (another boot ROM's probe
    // went first): a status check that brings no acknowledge is tried again
    // after one padding byte, up to REALIGN_PADDING times, until the ROM's
    // command framing lines up with ours.
    void setRealign(bool on) { m_realign = on; }
    // 1 without a transport, 0 when it opened, aErrIO when it did not.
    int init();
    // 0 on success; 2 the ROM does not answer, 3 it sent data during the
    // transfer, 4 the final answer is not the success word.
    int writeLoader(std::vector<unsigned char> image, unsigned int address);
    // Sends the jump command; 0 when it went out, aErrIO when it did not.
    // The ROM's answer is not examined.
    int startLoader(unsigned int address);
    // ORs CFG0 into bits 0-31 and CFG1 into bits 32-63 of fingerprint.
    // 0, aErrParam when the ROM does not answer, aErrMode when a register
    // read brings no complete answer.
    int getFingerprint(unsigned long& fingerprint);

    static constexpr uint32_t SUCCESS_WORD = 0x88888888;
    static constexpr uint32_t ACK_WORD = 0xF0F0F0F0;
    static constexpr unsigned int PACKET_SIZE = 17;
    static constexpr size_t DATA_CHUNK = 1024;
    static constexpr uint32_t ANSWER_TIMEOUT_MS = 100;
    static constexpr int ALIVE_ATTEMPTS = 5;
    static constexpr int REALIGN_PADDING = 16;
    // How long an answer to a padded-out command may take to show.
    static constexpr uint32_t PADDING_SETTLE_MS = 20;

private:
    bool _isConnectionAlive();
    // True once a status check is acknowledged, one padding byte before each
    // retry; after REALIGN_PADDING of them the framing is where it started.
    bool _realign(const std::vector<unsigned char>& status);
    // Sends one command and reads its answer (both logged); true with the
    // answer word when a complete answer came.
    bool _exchange(const std::vector<unsigned char>& packet, uint32_t& word);
    std::vector<unsigned char> _createStatusPacket();
    std::vector<unsigned char> _createWriteFilePacket(unsigned int address, unsigned int length);
    std::vector<unsigned char> _createJumpPacket(unsigned int address);
    std::vector<unsigned char> _create4ByteReadRegisterPacket(unsigned int address);
    // Pads a packet with zero bytes to PACKET_SIZE.
    void _fillCommand(std::vector<unsigned char>& packet);
    // Reads an answer and takes its word; false when there is none.
    bool _expectResponse(uint32_t& word, uint32_t timeout);
    bool _expectAck(uint32_t timeout);
    bool _expectSuccess(uint32_t timeout);
    void _printBuffer(const std::vector<unsigned char>& buffer);

    std::unique_ptr<SDPLoader_Interface> m_transport;
    bool m_realign = false;
};
