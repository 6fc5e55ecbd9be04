// Store slots and factory data of the simulated device.
#include "sim_slots.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "aDefs.h"
#include "aError.h"

namespace sim {

namespace {

// Sub-command codes of cmdSLOT, carried in the second data byte. kSlotError is ORed into that byte
// of a reply that carries an error code.
constexpr uint8_t kSlotCapacity = 1, kSlotSize = 2, kSlotOpenRead = 3, kSlotOpenWrite = 4, kSlotRead = 6,
                  kSlotWrite = 7, kSlotClose = 8, kSlotError = 0x80;
// Bits of the factory control byte. The low four bits pick a block (0 to 15), write appends data,
// and start resets the transfer. End is recognised only as the whole byte, so end combined with
// other bits is handled as a read or a write.
constexpr uint8_t kFactorySelectorMask = 0x0F, kFactoryWrite = 0x10, kFactoryEnd = 0x20, kFactoryStart = 0x40,
                  kFactoryError = 0x80;
// A factory read reply spends two bytes of kMaxData on command and selector, and the rest carries
// block data.
constexpr size_t kFactoryChunk = kMaxData - 2;

// One open slot.
struct OpenSlot {
    // The (store, slot) key into SimSlotState::slots, so that later requests by handle reach the
    // same entry.
    std::pair<uint8_t, uint8_t> where;
    bool writing = false;
    // Read offset into the slot's content. Writes append instead and leave it at 0.
    size_t position = 0;
};

// Per-device bookkeeping of transfers in progress, touched only by the
// device's serving thread but kept with the state's lock for simplicity.
struct Transfers {
    // Open slots by handle. A closed handle is erased, and later requests with it get
    // aErrNotFound.
    std::map<uint8_t, OpenSlot> open;
    // Handles run from 1 to 254 and then start again at 1, so 0 and 255 are never handed out. A
    // handle reused after wrapping replaces whatever is still open under it.
    uint8_t nextHandle = 1;
    // Factory transfer in progress.
    uint8_t selector = 0;
    bool factoryWriting = false;
    size_t factoryPosition = 0;
    std::vector<uint8_t> factoryIncoming;
};

// Sub-commands 1 to 4 address a slot by store and slot number, and the rest address an open slot
// by the handle in the third byte. Requests of the wrong length get no answer at all. Known
// failures get an error reply built by fail.
void slotRequest(SimDevice& device, SimSlotState& state, Transfers& t, const SimPacket& p) {
    const uint8_t module = device.settings().moduleAddress;
    const uint8_t sub = p.length > 1 ? p.data[1] : 0;
    // Rebuilds the request's head, sets the error bit on its sub-command byte and appends the
    // code. Every head passed in has at least two bytes, so data[1] is written before it is ORed.
    auto fail = [&](std::initializer_list<uint8_t> head, uint8_t code) {
        SimPacket reply;
        reply.address = module;
        for (uint8_t b : head) reply.data[reply.length++] = b;
        reply.data[1] |= kSlotError;
        reply.data[reply.length++] = code;
        device.send(reply);
    };
    if (sub >= kSlotCapacity && sub <= kSlotOpenWrite) {
        if (p.length != 4) return;
        const auto where = std::make_pair(p.data[2], p.data[3]);
        const auto found = state.slots.find(where);
        if (found == state.slots.end()) return fail({cmdSLOT, sub, p.data[2], p.data[3]}, aErrNotFound);
        if (sub == kSlotCapacity || sub == kSlotSize) {
            // Both values go back as two bytes, high byte first, so capacity 1024 answers 0x04
            // 0x00.
            const uint16_t v = sub == kSlotCapacity ? found->second.capacity
                                                    : static_cast<uint16_t>(found->second.content.size());
            device.send(module, {cmdSLOT, sub, p.data[2], p.data[3], static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
            return;
        }
        const uint8_t handle = t.nextHandle++;
        if (t.nextHandle == 255) t.nextHandle = 1;
        t.open[handle] = OpenSlot{where, sub == kSlotOpenWrite, 0};
        // Opening for write empties the slot at once, so the old content is lost even if nothing
        // is written before close.
        if (sub == kSlotOpenWrite) found->second.content.clear();
        device.send(module, {cmdSLOT, sub, p.data[2], p.data[3], handle});
        return;
    }
    if (p.length < 3) return;
    const uint8_t handle = p.data[2];
    const auto open = t.open.find(handle);
    if (open == t.open.end()) return fail({cmdSLOT, sub, handle}, aErrNotFound);
    // operator[] re-creates the entry, empty and with capacity 1024, if a test removed the slot
    // while the handle was open.
    SimSlot& slot = state.slots[open->second.where];
    if (sub == kSlotWrite) {
        if (!open->second.writing) return fail({cmdSLOT, sub, handle}, aErrMode);
        const size_t count = p.length - 3u;
        // A write that would not fit is refused whole, so no part of it lands in the slot.
        if (slot.content.size() + count > slot.capacity) return fail({cmdSLOT, sub, handle}, aErrOverrun);
        // The answer carries the 8-bit wrapping sum of the bytes written: 0x80 and 0x90 give 0x10.
        uint8_t sum = 0;
        for (size_t i = 0; i < count; ++i) {
            slot.content.push_back(p.data[3 + i]);
            sum = static_cast<uint8_t>(sum + p.data[3 + i]);
        }
        // Each pending fault spoils one answer by inverting the sum, so 0x10 becomes 0xEF. The
        // content is still stored as sent.
        if (state.wrongWriteSums) {
            --state.wrongWriteSums;
            sum ^= 0xFF;
        }
        device.send(module, {cmdSLOT, sub, handle, sum});
    } else if (sub == kSlotRead) {
        if (open->second.writing) return fail({cmdSLOT, sub, handle}, aErrMode);
        // A silent read neither answers nor advances the position, so the same bytes come back
        // once the switch is cleared.
        if (state.silentReads) return;
        SimPacket reply;
        reply.address = module;
        reply.data[0] = cmdSLOT;
        reply.data[1] = sub;
        reply.data[2] = handle;
        reply.length = 3;
        // The chunk is held between 1 and the room left after the three header bytes, so readChunk
        // 0 still moves one byte per request.
        const size_t chunk = std::clamp<size_t>(state.readChunk, 1, kMaxData - 3);
        while (reply.length < 3 + chunk && open->second.position < slot.content.size())
            reply.data[reply.length++] = slot.content[open->second.position++];
        // An exhausted slot answers aErrEOF instead of sending an empty reply.
        if (reply.length == 3) return fail({cmdSLOT, sub, handle}, aErrEOF);
        device.send(reply);
    } else if (sub == kSlotClose) {
        t.open.erase(open);
        device.send(module, {cmdSLOT, sub, handle, 0});
    } else {
        fail({cmdSLOT, sub, handle}, aErrParam);
    }
}

// Serves the single factory transfer kept in Transfers. A start bit begins a read or a write of
// the selected block. Write requests append data, read requests return the next chunk, and end
// checks the total and closes the transfer.
void factoryRequest(SimDevice& device, SimSlotState& state, Transfers& t, const SimPacket& p) {
    const uint8_t module = device.settings().moduleAddress;
    if (p.length < 2) return;
    const uint8_t control = p.data[1];
    if (control == kFactoryEnd) {
        // The total is the two bytes after the control byte, high byte first. When they are
        // missing it counts as 0, which passes only for a transfer that moved no bytes.
        const size_t total = p.length >= 4 ? static_cast<size_t>(p.data[2] << 8 | p.data[3]) : 0;
        const bool wrote = t.factoryWriting;
        // A write must end with the number of bytes received, and a read with the number handed
        // out. For example, a 30-byte block read in full must end with 30.
        const bool ok = wrote ? total == t.factoryIncoming.size() : total == t.factoryPosition;
        if (wrote && ok) state.factory[t.selector] = t.factoryIncoming;
        // The transfer is reset whether or not the total matched. A failed write leaves the stored
        // block as it was.
        t.factoryWriting = false;
        t.factoryIncoming.clear();
        t.factoryPosition = 0;
        if (ok)
            device.send(module, {cmdFACTORY, 0});
        else
            device.send(module, {cmdFACTORY, kFactoryError, aErrSize});
        return;
    }
    const uint8_t selector = control & kFactorySelectorMask;
    if (control & kFactoryStart) {
        t.selector = selector;
        t.factoryPosition = 0;
        t.factoryIncoming.clear();
        t.factoryWriting = (control & kFactoryWrite) != 0;
    }
    // The write bit is tested on every request, not only on a start, and each written chunk is
    // acknowledged with the bare selector.
    if (control & kFactoryWrite) {
        t.factoryIncoming.insert(t.factoryIncoming.end(), p.data + 2, p.data + p.length);
        device.send(module, {cmdFACTORY, selector});
        return;
    }
    // A read takes its selector from this request, while factoryPosition carries on from the
    // earlier reads.
    const auto found = state.factory.find(selector);
    if (found == state.factory.end()) {
        device.send(module, {cmdFACTORY, static_cast<uint8_t>(selector | kFactoryError), aErrNotFound});
        return;
    }
    SimPacket reply;
    reply.address = module;
    reply.data[0] = cmdFACTORY;
    reply.data[1] = selector;
    reply.length = 2;
    while (reply.length < 2 + kFactoryChunk && t.factoryPosition < found->second.size())
        reply.data[reply.length++] = found->second[t.factoryPosition++];
    device.send(reply);
}

}  // namespace

namespace {

// Base 0 accepts decimal, 0x hex and leading-zero octal, so "16", "0x10" and "020" all give 16.
// Empty text, trailing characters, range errors and values above max fail and leave *out
// untouched.
bool parseNumber(const std::string& text, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || errno != 0 || *end != '\0' || value > max) return false;
    *out = value;
    return true;
}

// Reads pairs of hex digits, so "0aFF" gives 0x0A, 0xFF. Odd length or a non-hex character fails.
// Empty text succeeds with no bytes. *bytes is replaced only on success.
bool parseHex(const std::string& text, std::vector<uint8_t>* bytes) {
    if (text.size() % 2) return false;
    std::vector<uint8_t> parsed;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned long byte = 0;
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !parseNumber("0x" + text.substr(i, 2), 255, &byte))
            return false;
        parsed.push_back(static_cast<uint8_t>(byte));
    }
    *bytes = std::move(parsed);
    return true;
}

// Splits at every colon and keeps empty fields: "1::2" gives "1", "" and "2", and text without a
// colon gives one field.
std::vector<std::string> fields(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1)
        parts.push_back(text.substr(start, colon - start));
    parts.push_back(text.substr(start));
    return parts;
}

}  // namespace

// Takes "store:slot[:capacity[:hex content]]". For example, "1:2:16:0102" gives store 1, slot 2,
// capacity 16 and content 01 02. A missing capacity keeps SimSlotSetting's default. Content longer
// than the capacity is refused, and *slot changes only on success.
bool parseSlotSetting(const std::string& text, SimSlotSetting* slot) {
    const std::vector<std::string> parts = fields(text);
    SimSlotSetting parsed;
    unsigned long store = 0, number = 0, capacity = parsed.capacity;
    if (parts.size() < 2 || parts.size() > 4 || !parseNumber(parts[0], 255, &store) ||
        !parseNumber(parts[1], 255, &number) || (parts.size() > 2 && !parseNumber(parts[2], 0xFFFF, &capacity)) ||
        (parts.size() > 3 && !parseHex(parts[3], &parsed.content)) || parsed.content.size() > capacity)
        return false;
    parsed.store = static_cast<uint8_t>(store);
    parsed.slot = static_cast<uint8_t>(number);
    parsed.capacity = static_cast<uint16_t>(capacity);
    *slot = std::move(parsed);
    return true;
}

// Takes "selector:hex" with a selector from 0 to 15, so "3:DEAD" gives two bytes for selector 3.
bool parseFactorySetting(const std::string& text, uint8_t* selector, std::vector<uint8_t>* data) {
    const std::vector<std::string> parts = fields(text);
    unsigned long number = 0;
    if (parts.size() != 2 || !parseNumber(parts[0], kFactorySelectorMask, &number) || !parseHex(parts[1], data))
        return false;
    *selector = static_cast<uint8_t>(number);
    return true;
}

// Seeds slots and factory blocks from the settings, where a duplicate (store, slot) keeps the last
// one given. Both handlers share one Transfers, so handles and the factory transfer persist from
// request to request.
std::shared_ptr<SimSlotState> installSlotHandlers(SimDevice& device) {
    auto state = std::make_shared<SimSlotState>();
    for (const SimSlotSetting& slot : device.settings().slots)
        state->slots[{slot.store, slot.slot}] = SimSlot{slot.content, slot.capacity};
    state->factory = device.settings().factory;
    auto transfers = std::make_shared<Transfers>();
    // Logs each request's data bytes before it is handled, so dropped and malformed requests are
    // logged too.
    auto record = [state](const SimPacket& p) {
        state->requests.emplace_back(p.data, p.data + p.length);
    };
    device.setHandler(cmdSLOT, [state, transfers, record](SimDevice& d, const SimPacket& p) {
        // The lock is held while replies are sent, so a test holding the mutex holds up slot and
        // factory handling.
        std::lock_guard<std::mutex> lock(state->mutex);
        record(p);
        slotRequest(d, *state, *transfers, p);
    });
    device.setHandler(cmdFACTORY, [state, transfers, record](SimDevice& d, const SimPacket& p) {
        std::lock_guard<std::mutex> lock(state->mutex);
        record(p);
        factoryRequest(d, *state, *transfers, p);
    });
    return state;
}

}  // namespace sim
