// Store slots and factory data: blocks larger than a packet moved through
// the raw slot (cmdSLOT) and factory (cmdFACTORY) request/reply protocols.
#include <algorithm>
#include <cstring>

#include "LinkImpl.h"
#include "aDefs.h"
#include "aLink.h"
#include "aUEI.h"

namespace Quenmark::Vorlestan {

namespace {

constexpr uint8_t SLOT_CAPACITY = 1;
constexpr uint8_t SLOT_SIZE = 2;
constexpr uint8_t SLOT_OPEN_READ = 3;
constexpr uint8_t SLOT_OPEN_WRITE = 4;
constexpr uint8_t SLOT_READ = 6;
constexpr uint8_t SLOT_WRITE = 7;
constexpr uint8_t SLOT_CLOSE = 8;
constexpr uint8_t SLOT_ERROR = 0x80;
// What openSlot returns for any failure, so a device handle of 255 is taken as a failure too.
constexpr uint8_t kNoHandle = 255;
// Three header bytes (command, sub-command, handle) plus at most 25 data bytes make one write
// request.
constexpr size_t kSlotWriteChunk = 25;

// A factory request's second byte holds the selector in its low four bits and these flags above
// them.
constexpr uint8_t FACTORY_SELECTOR_MASK = 0x0F;
constexpr uint8_t FACTORY_WRITE = 0x10;
constexpr uint8_t FACTORY_END = 0x20;
constexpr uint8_t FACTORY_START = 0x40;
constexpr uint8_t FACTORY_ERROR = 0x80;
constexpr uint8_t COMMAND_OVERHEAD = 2;
// Data bytes per factory write request: the packet's data room less the command and selector
// bytes.
constexpr size_t kFactoryChunk = aMAX_PACKET_DATA - COMMAND_OVERHEAD;

// Opening a slot gets three times the wait of the other requests.
constexpr uint64_t kOpenTimeoutMs = 3000;
constexpr uint64_t kReplyTimeoutMs = 1000;

// What a slot reply must repeat: the sub-command, and the store and slot
// (sub-commands 1 to 4) or the handle (5 to 8). Replies come from the
// module asked, so that several modules behind one link keep apart.
struct SlotMatch {
    uint8_t module;
    uint8_t subCommand;
    uint8_t store;
    uint8_t slot;
    uint8_t handle;
};

// Lets aLink_AwaitFirst pick the reply to one slot request out of the link's inbound packets; each
// accepted reply has at least four data bytes, so callers read data[3] without a size check.
bool sSlotFilter(const aPacket* packet, void* reference) {
    const auto* match = static_cast<const SlotMatch*>(reference);
    if (packet->address != match->module || packet->dataSize <= 3 || packet->data[0] != cmdSLOT) return false;
    // The error flag is masked off so that a refusal is taken as the reply too; callers then test
    // the flag.
    if ((packet->data[1] & ~SLOT_ERROR) != match->subCommand) return false;
    if (match->subCommand <= SLOT_OPEN_WRITE) return packet->data[2] == match->store && packet->data[3] == match->slot;
    return packet->data[2] == match->handle;
}

struct FactoryMatch {
    uint8_t module;
    uint8_t selector;
};

// Accepts a cmdFACTORY reply from the module whose selector bits, error flag removed, equal
// match->selector; it has at least two data bytes, so data[1] can be read.
bool sFactoryFilter(const aPacket* packet, void* reference) {
    const auto* match = static_cast<const FactoryMatch*>(reference);
    return packet->address == match->module && packet->dataSize > 1 && packet->data[0] == cmdFACTORY &&
           (packet->data[1] & ~FACTORY_ERROR) == match->selector;
}

// Sends the request and takes the first reply the match accepts; null when
// none came in time (or the request could not be queued).
OwnedPacket requestReply(int32_t linkId, uint8_t module, const uint8_t* data, size_t length,
                         aPacketFifoFilterProc match, void* reference, uint64_t timeout) {
    // The request packet is destroyed on return by OwnedPacket; the reply, if any, passes to the
    // caller, who then owns it.
    OwnedPacket request(aPacket_CreateWithData(module, length, data));
    if (!request || aLink_PutPacket(linkId, request.get()) != aErrNone) return nullptr;
    return OwnedPacket(aLink_AwaitFirst(linkId, match, reference, timeout));
}

// Wrapping 8-bit sum: bytes 200 and 100 give 44 (300 - 256); a write reply must echo it in data[3]
// for its chunk.
uint8_t byteSum(const uint8_t* data, size_t length) {
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
    return sum;
}

// The device's code from an error reply whose code sits at data[at].
aErr errorCode(const aPacket* reply, uint8_t at) {
    // Falls back to aErrUnknown when the reply is too short to hold a code.
    return reply->dataSize > at ? static_cast<aErr>(reply->data[at]) : aErrUnknown;
}

// The 16-bit value of a capacity or size reply.
aErr slotQuery(int32_t linkId, uint8_t module, uint8_t subCommand, uint8_t store, uint8_t slot, size_t* out) {
    // The reply must repeat store and slot, so replies for another slot stay in the queue.
    const uint8_t request[4] = {cmdSLOT, subCommand, store, slot};
    SlotMatch match{module, subCommand, store, slot, 0};
    OwnedPacket reply = requestReply(linkId, module, request, sizeof request, sSlotFilter, &match, kReplyTimeoutMs);
    if (!reply) return aErrTimeout;
    // An error reply's code sits in data[4], where a good reply holds its value.
    if (reply->data[1] & SLOT_ERROR) return errorCode(reply.get(), 4);
    // A good reply is exactly six bytes: command, sub-command, store, slot and the two value
    // bytes.
    if (reply->dataSize != 6) return aErrUnknown;
    *out = aUEI_RetrieveShort(reply->data + 4);
    return aErrNone;
}

// Opens a slot for reading or writing and returns the device's handle from data[4], or kNoHandle
// on timeout, refusal or a short reply alike, so callers cannot tell these apart.
uint8_t openSlot(int32_t linkId, uint8_t module, uint8_t subCommand, uint8_t store, uint8_t slot) {
    const uint8_t request[4] = {cmdSLOT, subCommand, store, slot};
    SlotMatch match{module, subCommand, store, slot, 0};
    OwnedPacket reply = requestReply(linkId, module, request, sizeof request, sSlotFilter, &match, kOpenTimeoutMs);
    if (!reply || (reply->data[1] & SLOT_ERROR) || reply->dataSize < 5) return kNoHandle;
    return reply->data[4];
}

// Called after every successful open, also when the transfer failed, so the device's handle is
// closed.
aErr closeSlot(int32_t linkId, uint8_t module, uint8_t handle) {
    const uint8_t request[3] = {cmdSLOT, SLOT_CLOSE, handle};
    SlotMatch match{module, SLOT_CLOSE, 0, 0, handle};
    OwnedPacket reply = requestReply(linkId, module, request, sizeof request, sSlotFilter, &match, kReplyTimeoutMs);
    if (!reply) return aErrTimeout;
    // The size is checked before the error flag, so an error reply of another length gives aErrIO,
    // not the device's code.
    if (reply->dataSize != 4) return aErrIO;
    if (reply->data[1] & SLOT_ERROR) return static_cast<aErr>(reply->data[3]);
    return aErrNone;
}

}  // namespace

// Unlike storeSlotSize, the connection is checked before the pointer.
aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity) {
    if (!isConnected()) return aErrConnection;
    if (!capacity) return aErrParam;
    return slotQuery(m_impl->linkId, module, SLOT_CAPACITY, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
    if (!size) return aErrParam;
    if (!isConnected()) return aErrConnection;
    return slotQuery(m_impl->linkId, module, SLOT_SIZE, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
    if (!data) return aErrParam;
    if (!isConnected()) return aErrConnection;
    const int32_t id = m_impl->linkId;
    // Any open failure becomes aErrMedia.
    const uint8_t handle = openSlot(id, module, SLOT_OPEN_WRITE, store, slot);
    if (handle == kNoHandle) return aErrMedia;
    aErr err = aErrNone;
    // With length 0 the slot is opened and closed with no write sent. Example: 60 bytes go as
    // chunks of 25, 25 and 10.
    for (size_t done = 0; err == aErrNone && done < length;) {
        const size_t chunk = std::min(kSlotWriteChunk, length - done);
        uint8_t request[3 + kSlotWriteChunk] = {cmdSLOT, SLOT_WRITE, handle};
        std::memcpy(request + 3, data + done, chunk);
        SlotMatch match{module, SLOT_WRITE, 0, 0, handle};
        OwnedPacket reply = requestReply(id, module, request, 3 + chunk, sSlotFilter, &match, kReplyTimeoutMs);
        if (!reply) {
            err = aErrTimeout;
        } else if (reply->data[1] & SLOT_ERROR) {
            err = errorCode(reply.get(), 3);
        } else if (reply->dataSize != 4 || reply->data[3] != byteSum(data + done, chunk)) {
            err = aErrIO;
        }
        // Advanced even on failure; the loop then ends on err.
        done += chunk;
    }
    // A write error outranks the close result; the close result is returned only when all chunks
    // went through.
    const aErr closed = closeSlot(id, module, handle);
    return err != aErrNone ? err : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                           size_t* length) {
    if (!buffer || !length) return aErrParam;
    if (!isConnected()) return aErrConnection;
    const int32_t id = m_impl->linkId;
    size_t size = 0;
    // The size is queried first to bound the reads: amount below is the smaller of size and
    // capacity.
    aErr err = slotQuery(id, module, SLOT_SIZE, store, slot, &size);
    if (err != aErrNone) return err;
    const uint8_t handle = openSlot(id, module, SLOT_OPEN_READ, store, slot);
    if (handle == kNoHandle) return aErrMedia;
    // Example: size 100 and capacity 40 give amount 40; if replies carry 25 bytes, the first gives
    // 25 and the second 15, its other 10 are dropped, *length is 40 and the result is aErrOverrun.
    const size_t amount = std::min(size, capacity);
    size_t done = 0;
    while (err == aErrNone && done < amount) {
        const uint8_t request[3] = {cmdSLOT, SLOT_READ, handle};
        SlotMatch match{module, SLOT_READ, 0, 0, handle};
        OwnedPacket reply = requestReply(id, module, request, sizeof request, sSlotFilter, &match, kReplyTimeoutMs);
        if (!reply) {
            err = aErrTimeout;
        } else if (reply->data[1] & SLOT_ERROR) {
            err = errorCode(reply.get(), 3);
        } else if (reply->dataSize <= 3) {
            err = aErrUnknown;
        } else {
            // Data start at data[3], after command, sub-command and handle; bytes beyond amount
            // are discarded.
            const size_t take = std::min<size_t>(reply->dataSize - 3u, amount - done);
            std::memcpy(buffer + done, reply->data + 3, take);
            done += take;
        }
    }
    // Close is attempted whenever the open succeeded; its error counts only when the reads
    // succeeded.
    const aErr closed = closeSlot(id, module, handle);
    if (err == aErrNone) err = closed;
    if (err != aErrNone) return err;
    *length = done;
    // *length is written on success and on overrun, never on another error; a size of 0 gives 0
    // with no read sent.
    return capacity < size ? aErrOverrun : aErrNone;
}

// Reads blocks until a reply shorter than a full packet, then sends an END request with the byte
// total; *length is set only when that END reply carries no error.
aErr Link::getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, size_t capacity, size_t* length) {
    if (!isConnected()) return aErrConnection;
    if (!buffer || !length) return aErrParam;
    const int32_t id = m_impl->linkId;
    // Flag bits in the caller's selector are dropped; only the low four bits go out and are
    // matched.
    const uint8_t bits = selector & FACTORY_SELECTOR_MASK;
    FactoryMatch match{module, bits};
    // Example: with total 20 and capacity 30, a reply of 10 data bytes gives 30 >= 30 and
    // aErrOverrun, so on success at least one buffer byte stays unused; on overrun no END is sent.
    size_t total = 0;
    bool full = true;
    aErr err = aErrNone;
    for (bool first = true; err == aErrNone && full; first = false) {
        // Only the first request carries FACTORY_START; the later ones ask for the next block.
        const uint8_t request[2] = {cmdFACTORY, static_cast<uint8_t>(bits | (first ? FACTORY_START : 0))};
        OwnedPacket reply = requestReply(id, module, request, sizeof request, sFactoryFilter, &match, kReplyTimeoutMs);
        if (!reply) {
            err = aErrTimeout;
        } else if (reply->dataSize < COMMAND_OVERHEAD) {
            err = aErrUnknown;
        } else if (total + (reply->dataSize - COMMAND_OVERHEAD) >= capacity) {
            // Checked before the error flag: an error reply that reaches the
            // capacity is an overrun too.
            err = aErrOverrun;
        } else if (reply->data[1] & FACTORY_ERROR) {
            err = errorCode(reply.get(), 2);
        } else {
            const size_t got = reply->dataSize - COMMAND_OVERHEAD;
            std::memcpy(buffer + total, reply->data + COMMAND_OVERHEAD, got);
            total += got;
            // A full packet means another block follows; a shorter one is the last.
            full = reply->dataSize == aMAX_PACKET_DATA;
        }
    }
    if (err != aErrNone) return err;
    // END carries the byte total, high byte first: 300 bytes go as 0x01 and 0x2C.
    const uint8_t end[4] = {cmdFACTORY, FACTORY_END, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
    // The END reply is matched with selector 0, so only a reply whose second byte is 0 or the
    // error flag alone is taken.
    FactoryMatch endMatch{module, 0};
    OwnedPacket reply = requestReply(id, module, end, sizeof end, sFactoryFilter, &endMatch, kReplyTimeoutMs);
    if (!reply) return aErrTimeout;
    if (reply->data[1] & FACTORY_ERROR) return errorCode(reply.get(), 2);
    *length = total;
    return aErrNone;
}

// Writes data in chunks of kFactoryChunk bytes, each flagged FACTORY_WRITE and the first also
// FACTORY_START, then sends END with the count written.
aErr Link::setFactoryData(uint8_t module, uint8_t selector, const uint8_t* data, size_t length) {
    if (!isConnected()) return aErrConnection;
    // A null pointer is allowed only with length 0; then no write goes out and only END with a
    // count of 0 is sent.
    if (!data && length) return aErrParam;
    const int32_t id = m_impl->linkId;
    const uint8_t bits = selector & FACTORY_SELECTOR_MASK;
    FactoryMatch match{module, bits};
    aErr err = aErrNone;
    size_t done = 0;
    for (bool first = true; err == aErrNone && done < length; first = false) {
        const size_t chunk = std::min(kFactoryChunk, length - done);
        // The array has a full packet's room but only the header and chunk bytes are sent.
        uint8_t request[aMAX_PACKET_DATA] = {cmdFACTORY,
                                             static_cast<uint8_t>(bits | FACTORY_WRITE | (first ? FACTORY_START : 0))};
        std::memcpy(request + COMMAND_OVERHEAD, data + done, chunk);
        OwnedPacket reply =
            requestReply(id, module, request, COMMAND_OVERHEAD + chunk, sFactoryFilter, &match, kReplyTimeoutMs);
        if (!reply) {
            err = aErrTimeout;
        } else if (reply->data[1] & FACTORY_ERROR) {
            err = errorCode(reply.get(), 2);
        } else if (reply->dataSize != COMMAND_OVERHEAD) {
            err = aErrSize;
        }
        done += chunk;
    }
    if (err != aErrNone) return err;
    // done equals length here, since the loop leaves early only on error, which returned above.
    const uint8_t end[4] = {cmdFACTORY, FACTORY_END, static_cast<uint8_t>(done >> 8), static_cast<uint8_t>(done)};
    FactoryMatch endMatch{module, 0};
    OwnedPacket reply = requestReply(id, module, end, sizeof end, sFactoryFilter, &endMatch, kReplyTimeoutMs);
    if (!reply) return aErrTimeout;
    if (reply->data[1] & FACTORY_ERROR) return errorCode(reply.get(), 2);
    return aErrNone;
}

}  // namespace Quenmark::Vorlestan
