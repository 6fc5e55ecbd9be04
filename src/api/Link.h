#pragma once
/**
 * @file Link.h
 * @brief Link, one connection to a device, with packet, UEI, stream and
 * store slot exchanges.
 */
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
    uint8_t module;   ///< module address of the reply
    uint8_t command;  ///< command byte of the reply
    uint8_t option;   ///< exact option byte of the reply
    uint8_t index;    ///< entity index of the reply
    uei* record;      ///< where the reply is decoded into
};

/// Accepts (and decodes) a packet into match->record; runs under the inbound
/// queue's lock, so it must not call back into the link.
typedef bool (*UEIFilterProc)(const aPacket* packet, UEIMatch* match);

/// One engine link to a device, created from a linkSpec, with the packet
/// and UEI exchanges that entities are built on.
///
/// Threads: the exchanges (send, receive, streams, slots) may be made from
/// several threads at once, also while another thread disconnects, which
/// makes them fail with a status, never crash. Connecting, the setters and
/// destruction are made from one thread while no other uses the link.
class VORLESTAN_API Link {
public:
    /// A link without a linkSpec and with the default configuration; name
    /// (copied, at most 1024 characters) names it in diagnostics.
    explicit Link(const char* name);
    /// As above, with a copy of spec as the device to connect to.
    Link(const linkSpec& spec, const char* name);
    /// Stops the stream worker and ends the engine link; blocks until the
    /// link's threads have ended.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    /// Copies the networking configuration; aErrParam for null.
    aErr getConfig(aFluxConfig* config) const;
    /// Sets the networking configuration; aErrMode while connected.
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

    /// True when the link exists and runs in step with the device.
    bool isConnected() const;
    /// The engine status (aLinkTypes.h); kLinkDeliveryError (8) without a link.
    uint32_t getStatus() const;
    /// Times the connection broke or was replaced since connect(); 0 without
    /// a link. Changes even when the transport reconnected at once.
    uint32_t getDropCount() const;
    /// Ends the engine link, if any; always aErrNone.
    aErr disconnect();
    /// Has the engine reopen the link's stream, if any; always aErrNone.
    aErr reset();

    /// Asks the attached module for its address; aErrNotReady when not
    /// connected or unanswered within 1000 ms.
    aErr getModuleAddress(uint8_t* address);

    /// Encodes and sends a UEI request.
    aErr sendUEI(uei request);
    /// Encodes and sends a UEI request with a subindex byte.
    aErr sendUEI(uei request, uint8_t subindex);
    /// Waits (1000 ms; 4000 ms for a byte string over 1000 bytes) for the
    /// reply matching module, command, exact option byte and index. An error
    /// reply still returns aErrNone: the record's specifier carries it.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record);
    /// As above, with the caller's match procedure.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record,
                    UEIFilterProc filter);
    /// Drops every queued reply that matches.
    aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

    /// Raw packet: command then length (at most 27) data bytes.
    aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
    /// Takes the first inbound packet (from any module) whose first *length
    /// data bytes equal match; writes its length and all its data (28 bytes
    /// room) out.
    aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer);

    /// The name given at construction, owned by the link: valid while it lives.
    const char* getName() const;
    /// Copies the stored linkSpec; aErrNotFound without one.
    aErr getLinkSpecifier(linkSpec* spec) const;
    /// Stores a copy of spec; aErrBusy while connected.
    aErr setLinkSpecifier(const linkSpec& spec);
    /// Batches queued packets into fewer writes (aLink_EnablePooledPackets).
    aErr enablePooledPackets(bool enable);

    /// Records the link's packets and writes them to path, one line each, on
    /// a logger thread; a "START" marker opens each enabled stretch.
    /// aErrConfiguration without a link.
    aErr enablePacketLog(const char* path);
    /// Stops recording, lets the logger write what was recorded, then stops it.
    aErr disablePacketLog();

    /// Stream packet types (data[3] of a stream packet).
    enum STREAM_PACKET : uint8_t {
        STREAM_PACKET_INVALID = 0,         ///< not a sample
        STREAM_PACKET_U8 = 1,              ///< 8-bit value
        STREAM_PACKET_U16 = 2,             ///< 16-bit value
        STREAM_PACKET_U32 = 3,             ///< 32-bit value
        STREAM_PACKET_BYTES = 4,           ///< part of a byte string
        STREAM_PACKET_SUBINDEX_U8 = 5,     ///< 8-bit value of a subindex
        STREAM_PACKET_SUBINDEX_U16 = 6,    ///< 16-bit value of a subindex
        STREAM_PACKET_SUBINDEX_U32 = 7,    ///< 32-bit value of a subindex
    };
    /// The elements of a stream key.
    enum STREAM_KEY : uint8_t {
        STREAM_KEY_MODULE = 0,    ///< module address
        STREAM_KEY_COMMAND = 1,   ///< command byte
        STREAM_KEY_OPTION = 2,    ///< option byte
        STREAM_KEY_INDEX = 3,     ///< entity index
        STREAM_KEY_SUBINDEX = 4,  ///< subindex
    };
    /// One streamed value of getStreamStatus.
    struct StreamStatusEntry {
        uint64_t key;    ///< its stream key (createStreamKey)
        uint32_t value;  ///< its latest value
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
    /// Tells the module to start or stop streaming the key, without a callback.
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
    /// The registered stream keys matching the arguments (0xFF: any); lock
    /// false only when the caller already holds the stream table.
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                 uint8_t subindex, bool lock);
    /// Callbacks dropped because the worker's queue was full.
    uint64_t droppedStreamCallbacks() const;

    /// The 64-bit key of a stream: subindex in bits 32-39, then module,
    /// command, option and index down to bits 0-7.
    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex);
    /// One byte of a stream key (a STREAM_KEY value).
    static uint8_t getStreamKeyElement(uint64_t key, uint8_t element);
    /// True for a UEI stream packet (aUEI_isStreamPacket).
    static bool isStreamPacket(const aPacket* packet);
    /// The STREAM_PACKET type of a stream packet; false for another packet.
    static bool getStreamPacketType(const aPacket* packet, uint8_t* type);
    /// True for the STREAM_PACKET types that carry a subindex.
    static bool isSubindexType(uint8_t type);
    /// True for a stream packet that carries one sample.
    static bool isStreamSample(const aPacket* packet);
    /// Decodes a sample; each output is optional. aErrPacket for an invalid
    /// type or a packet that is no sample, aErrSize for a byte-string packet.
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
    /// Splits a sample's 64-bit timestamp (the device's clock, as sent) into
    /// its 32-bit halves; each output is optional.
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

    /// The capacity in bytes of a store slot of the module.
    aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);
    /// The bytes a store slot of the module holds.
    aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
    /// Writes length bytes into a store slot of the module, replacing it.
    aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length);
    /// Reads at most capacity bytes; aErrOverrun (the first capacity bytes
    /// read) when the slot holds more.
    aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                         size_t* length);
    /// One factory data block of the module; aErrOverrun when the data reach
    /// the buffer's capacity.
    aErr getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, size_t capacity, size_t* length);
    /// Writes one factory data block of the module.
    aErr setFactoryData(uint8_t module, uint8_t selector, const uint8_t* data, size_t length);

    /// The link's private state.
    struct VORLESTAN_LOCAL impl;

private:
    std::unique_ptr<impl> m_impl;
};

}  // namespace Quenmark::Vorlestan
