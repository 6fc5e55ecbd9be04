#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "aExport.h"
#include "aError.h"
#include "aFluxConfig.h"
#include "aPacket.h"
#include "aUEI.h"
#include "discover.h"

namespace Quenmark::Vorlestan {

/// What a UEI match procedure is given with each inbound packet: the reply
/// wanted and the record to decode it into.
struct UEIMatch {
    uint8_t module;
    uint8_t command;
    uint8_t option;
    uint8_t index;
    uei* record;
};

/// Accepts (and decodes) a packet into match->record; runs under the inbound
/// queue's lock, so it must not call back into the link.
typedef bool (*UEIFilterProc)(const aPacket* packet, UEIMatch* match);

/// One engine link to a device, created from a linkSpec, with the packet
/// and UEI exchanges that entities are built on.
class VORLESTAN_API Link {
public:
    explicit Link(const char* name);
    Link(const linkSpec& spec, const char* name);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    aErr getConfig(aFluxConfig* config) const;
    /// aErrMode while connected.
    aErr setConfig(const aFluxConfig& config);

    /// Discovery of the device (by serial number, or the first of model when
    /// serialNumber is 0), then connect; retried once with the other
    /// transport family when the configuration allows it.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
    /// Creates the engine link from the stored spec and waits until it runs;
    /// aErrConnection when a link already exists.
    aErr connect();
    /// Shares the router's engine link; aErrInitialization when it has none.
    aErr connectThroughLinkModule(Link& router);

    bool isConnected() const;
    /// The engine status; 8 without a link.
    uint32_t getStatus() const;
    /// Times the connection broke or was replaced since connect(); 0 without
    /// a link. Changes even when the transport reconnected at once.
    uint32_t getDropCount() const;
    aErr disconnect();
    aErr reset();

    /// Asks the attached module for its address; aErrNotReady when not
    /// connected or unanswered within 1000 ms.
    aErr getModuleAddress(uint8_t* address);

    aErr sendUEI(uei request);
    aErr sendUEI(uei request, uint8_t subindex);
    /// Waits (1000 ms; 4000 ms for a byte string over 1000 bytes) for the
    /// reply matching module, command, exact option byte and index. An error
    /// reply still returns aErrNone: the record's specifier carries it.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record);
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record,
                    UEIFilterProc filter);
    aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

    /// Raw packet: command then length (at most 27) data bytes.
    aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
    /// Takes the first inbound packet (from any module) whose first *length
    /// data bytes equal match; writes its length and all its data (28 bytes
    /// room) out.
    aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer);

    const char* getName() const;
    aErr getLinkSpecifier(linkSpec* spec) const;
    /// aErrBusy while connected.
    aErr setLinkSpecifier(const linkSpec& spec);
    aErr enablePooledPackets(bool enable);

    /// Records the link's packets and writes them to path, one line each, on
    /// a logger thread; a "START" marker opens each enabled stretch.
    /// aErrConfiguration without a link.
    aErr enablePacketLog(const char* path);
    /// Stops recording, lets the logger write what was recorded, then stops it.
    aErr disablePacketLog();

    /// Stream packet types (data[3] of a stream packet).
    enum STREAM_PACKET : uint8_t {
        STREAM_PACKET_INVALID = 0,
        STREAM_PACKET_U8 = 1,
        STREAM_PACKET_U16 = 2,
        STREAM_PACKET_U32 = 3,
        STREAM_PACKET_BYTES = 4,
        STREAM_PACKET_SUBINDEX_U8 = 5,
        STREAM_PACKET_SUBINDEX_U16 = 6,
        STREAM_PACKET_SUBINDEX_U32 = 7,
    };
    /// The elements of a stream key.
    enum STREAM_KEY : uint8_t {
        STREAM_KEY_MODULE = 0,
        STREAM_KEY_COMMAND = 1,
        STREAM_KEY_OPTION = 2,
        STREAM_KEY_INDEX = 3,
        STREAM_KEY_SUBINDEX = 4,
    };
    struct StreamStatusEntry {
        uint64_t key;
        uint32_t value;
    };
    /// Runs on the link's callback worker, never on the thread that read the
    /// packet; the packet is valid only during the call. The result is ignored.
    using StreamCallback = std::function<uint8_t(const aPacket* packet, void* reference)>;

    /// Registers (enable) or removes the stream of module, command, option and
    /// index (0xFF in the last three: any) with its callback, and tells the
    /// module. aErrParam for an odd module address. Callbacks must not
    /// register or remove streams themselves.
    aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                StreamCallback callback, void* reference);
    aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    /// The module's streaming state byte.
    aErr isLinkStreaming(uint8_t module, uint8_t* state);
    /// The latest sample of the key: aErrNone when not read before (it now
    /// is), aErrStreamStale when it was, aErrNotFound when there is none.
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                        uint32_t* value);
    /// Lists the concrete keys matching the arguments (0xFF: any) with their
    /// values; aErrSize when more match than capacity (count entries stored).
    aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                         StreamStatusEntry* entries, size_t capacity, size_t* count);
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                 uint8_t subindex, bool lock);
    /// Callbacks dropped because the worker's queue was full.
    uint64_t droppedStreamCallbacks() const;

    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex);
    static uint8_t getStreamKeyElement(uint64_t key, uint8_t element);
    static bool isStreamPacket(const aPacket* packet);
    static bool getStreamPacketType(const aPacket* packet, uint8_t* type);
    static bool isSubindexType(uint8_t type);
    static bool isStreamSample(const aPacket* packet);
    /// Decodes a sample; each output is optional. aErrPacket for an invalid
    /// type or a packet that is no sample, aErrSize for a byte-string packet.
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

    /// Store slots of a module (raw slot protocol).
    aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);
    aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
    aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length);
    /// Reads at most capacity bytes; aErrOverrun (the first capacity bytes
    /// read) when the slot holds more.
    aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                         size_t* length);
    /// One factory data block of the module; aErrOverrun when the data reach
    /// the buffer's capacity.
    aErr getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, size_t capacity, size_t* length);
    aErr setFactoryData(uint8_t module, uint8_t selector, const uint8_t* data, size_t length);

    struct impl;

private:
    std::unique_ptr<impl> m_impl;
};

}  // namespace Quenmark::Vorlestan
