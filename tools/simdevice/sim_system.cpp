// The system entity, the store entity and the module queries of the
// simulated device, written from the device's side of the packet tables.
#include <algorithm>
#include <chrono>
#include <thread>

#include "aDefs.h"
#include "aError.h"
#include "sim_module.h"

namespace sim {

namespace {

constexpr uint8_t kOptionGet = 0x40;
constexpr uint8_t kOptionSet = 0x80;
constexpr uint8_t kOptionAck = 0xC0;
constexpr uint8_t kOptionMask = 0x3F;
constexpr uint8_t kIndexMask = 0x1F;
constexpr uint8_t kSpecifierError = 0x80;
// In a byte-string sequence byte, this bit says that more slices follow. The low seven bits count
// the slices.
constexpr uint8_t kBytesContinue = 0x80;
constexpr uint8_t kSliceBytes = 24;

// U8 values travel as one byte and U32 values as four, high byte first. Bytes values travel as
// sequenced slices, and Call is a set with no value.
enum class Kind { U8, U32, Bytes, Call };
enum Access : uint8_t { Get = 1, Set = 2 };

struct OptionInfo {
    Kind kind;
    uint8_t access;
};

// The system entity's options: value width and whether a get, a set or both
// are answered.
const std::map<uint8_t, OptionInfo>& systemOptions() {
    // Built once, on first use. An option missing here, such as 5, gets aErrInvalidOption for both
    // get and set.
    static const std::map<uint8_t, OptionInfo> table = {
        {1, {Kind::U8, Get}},         {2, {Kind::U8, Get | Set}},   {3, {Kind::U8, Get | Set}},
        {4, {Kind::U8, Get | Set}},   {6, {Kind::U8, Get | Set}},   {7, {Kind::U32, Get}},
        {8, {Kind::U8, Get}},         {9, {Kind::U32, Get}},        {10, {Kind::Call, Set}},
        {11, {Kind::Call, Set}},      {12, {Kind::U32, Get}},       {13, {Kind::U8, Get}},
        {14, {Kind::U8, Get}},        {15, {Kind::U8, Get | Set}},  {16, {Kind::U8, Get}},
        {20, {Kind::U8, Set}},        {21, {Kind::U32, Get}},       {22, {Kind::U32, Get}},
        {23, {Kind::U32, Get}},       {24, {Kind::Call, Set}},      {25, {Kind::U32, Get}},
        {26, {Kind::U32, Get}},       {27, {Kind::U32, Get}},       {28, {Kind::U32, Get}},
        {29, {Kind::U8, Get}},        {30, {Kind::U8, Get | Set}},  {31, {Kind::Bytes, Get | Set}},
        {32, {Kind::Bytes, Get | Set}}, {33, {Kind::U32, Get}},     {34, {Kind::U32, Get | Set}},
        {35, {Kind::U32, Get}},       {37, {Kind::Call, Set}},      {38, {Kind::U8, Get | Set}},
        {39, {Kind::U32, Get}},       {40, {Kind::U32, Get}},       {41, {Kind::U32, Get}},
        {42, {Kind::U8, Get | Set}},  {43, {Kind::U32, Get}},       {45, {Kind::U32, Get}},
    };
    return table;
}

constexpr uint8_t kOptionName = 32;
constexpr uint8_t kOptionUniqueId = 39;
constexpr uint8_t kOptionRouteToMe = 20;
constexpr uint8_t kOptionFactoryDefaults = 37;
constexpr uint8_t kOptionUpgradeData = 10;

// Restores every option value, the name and an empty power configuration. The unique id, the
// request log and the entity table are left untouched. Runs at install and on a factory-defaults
// set.
void resetValues(SimModuleState& state, const SimSettings& settings) {
    // Option 28 holds -5000 as its 32-bit two's complement. Option 45 gains its top bit when
    // pooledPackets is set.
    state.values = {
        {1, settings.moduleAddress}, {2, settings.routerAddress}, {3, 0},  {4, 1},   {6, 0},
        {7, settings.version},       {8, settings.model},         {9, settings.serialNumber},
        {12, 5020000},               {13, 0},                     {14, settings.moduleAddress},
        {15, 0},                     {16, settings.routerAddress}, {21, 420000}, {22, 3600},
        {23, 45000},                 {25, 12000000},              {26, 250000}, {27, 31500},
        {28, static_cast<uint32_t>(-5000)}, {29, 1},            {30, 0},  {33, 10000000},
        {34, 10000000},              {35, 0},                     {38, 0},  {40, 0x01020304},
        {41, 0},                     {42, 255},                   {43, settings.build},
        {45, settings.upgrade.pooledPackets ? 0x80000003u : 0x3u},
    };
    state.name.assign(settings.name.begin(), settings.name.end());
    state.powerBehaviorConfig.clear();
}

// Reads high byte first: 00 01 86 A0 gives 100000. The caller must have checked that these bytes
// exist.
uint32_t valueOf(const SimPacket& request, size_t from, size_t width) {
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i) value = value << 8 | request.data[from + i];
    return value;
}

// U8 sends only the low byte. Every other kind sends four bytes, high byte first.
void sendValue(SimDevice& device, uint8_t command, uint8_t option, uint8_t index, Kind kind, uint32_t value) {
    const uint8_t address = device.settings().moduleAddress;
    if (kind == Kind::U8)
        device.send(address, {command, option, index, static_cast<uint8_t>(value)});
    else
        device.send(address, {command, option, index, static_cast<uint8_t>(value >> 24),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value)});
}

// The error flag is ORed into the index byte, and the code follows it as one byte.
void sendError(SimDevice& device, uint8_t command, uint8_t option, uint8_t index, aErr code) {
    device.send(device.settings().moduleAddress,
                {command, option, static_cast<uint8_t>(kSpecifierError | index), static_cast<uint8_t>(code)});
}

// A byte string goes back in slices of 24 with a sequence byte each; an
// empty one as one packet with no payload.
void sendBytes(SimDevice& device, uint8_t command, uint8_t option, uint8_t index, const std::vector<uint8_t>& bytes) {
    // Fifty bytes go out as slices of 24, 24 and 2 with sequence bytes 0x80, 0x81 and 0x02. The
    // sequence wraps after 127.
    size_t offset = 0;
    uint8_t sequence = 0;
    do {
        // An empty string gives a slice of 0, and the do-while still sends that one packet.
        const size_t slice = std::min<size_t>(kSliceBytes, bytes.size() - offset);
        SimPacket packet;
        packet.address = device.settings().moduleAddress;
        packet.data[0] = command;
        packet.data[1] = option;
        packet.data[2] = index;
        for (size_t i = 0; i < slice; ++i) packet.data[3 + i] = bytes[offset + i];
        offset += slice;
        const bool more = offset < bytes.size();
        packet.data[3 + slice] = static_cast<uint8_t>((sequence & 0x7F) | (more ? kBytesContinue : 0));
        packet.length = static_cast<uint8_t>(slice + 4);
        device.send(packet);
        sequence = static_cast<uint8_t>((sequence + 1) & 0x7F);
    } while (offset < bytes.size());
}

// The value holds the bytes after the first three, so the request needs at least three bytes.
void logRequest(SimModuleState& state, const SimPacket& request) {
    SimRequest entry;
    entry.command = request.data[0];
    entry.option = request.data[1];
    entry.specifier = request.data[2];
    entry.value.assign(request.data + 3, request.data + request.length);
    state.requests.push_back(std::move(entry));
}

// Takes one slice of a byte-string set. Returns true when the string is
// complete and has been stored.
bool takeSlice(SimModuleState& state, const SimPacket& request, uint8_t option, aErr* error) {
    *error = aErrNone;
    // A short set is finished with an error, and returning true lets the caller answer it.
    if (request.length < 4) {
        *error = aErrShortCommand;
        return true;
    }
    const uint8_t sequenceByte = request.data[request.length - 1];
    const uint8_t sequence = sequenceByte & 0x7F;
    // Sequence 0 always begins a new string and drops any unfinished one.
    if (sequence == 0) {
        state.incoming.clear();
        state.incomingOption = option;
        state.incomingSequence = 0;
    } else if (state.incomingOption != option || sequence != state.incomingSequence) {
        state.incoming.clear();
        *error = aErrPacket;
        return true;
    }
    // The payload lies between the index byte and the sequence byte, so a 4-byte request adds
    // nothing.
    state.incoming.insert(state.incoming.end(), request.data + 3, request.data + request.length - 1);
    state.incomingSequence = static_cast<uint8_t>((sequence + 1) & 0x7F);
    // Slices that say more follow return false and get no answer. Only the last slice is
    // acknowledged.
    if (sequenceByte & kBytesContinue) return false;
    // Options 31 and 32 are the only Bytes entries, so the else branch stores option 31.
    if (option == kOptionName)
        state.name = state.incoming;
    else
        state.powerBehaviorConfig = state.incoming;
    state.incoming.clear();
    return true;
}

// Every request of three or more bytes is logged before any check. A request with neither the get
// bit nor the set bit is logged and then dropped.
void answerSystem(SimDevice& device, SimModuleState& state, const SimPacket& request) {
    if (request.length < 3) return;
    const uint8_t option = request.data[1] & kOptionMask;
    const uint8_t index = request.data[2] & kIndexMask;
    // Any request with 0x80 counts as a set. A get needs 0x40 with 0x80 clear.
    const bool isSet = request.data[1] & kOptionSet;
    const bool isGet = !isSet && (request.data[1] & kOptionGet);
    const uint8_t ack = static_cast<uint8_t>(option | kOptionAck);
    const auto& table = systemOptions();
    const auto found = table.find(option);

    std::unique_lock<std::mutex> lock(state.mutex);
    logRequest(state, request);
    // Replies to sets carry the acknowledge form, and replies to gets carry the bare option.
    const uint8_t replyOption = isSet ? ack : option;
    if (!isSet && !isGet) return;
    // The system entity has only index 0.
    if (index != 0) return sendError(device, cmdSYSTEM, replyOption, index, aErrIndexRange);
    if (found == table.end() || !(found->second.access & (isSet ? Set : Get)))
        return sendError(device, cmdSYSTEM, replyOption, index, aErrInvalidOption);
    const Kind kind = found->second.kind;

    if (isGet) {
        if (kind == Kind::Bytes) {
            // The string is copied so the lock can be released before several packets go out.
            const std::vector<uint8_t> bytes = option == kOptionName ? state.name : state.powerBehaviorConfig;
            lock.unlock();
            return sendBytes(device, cmdSYSTEM, option, index, bytes);
        }
        if (option == kOptionUniqueId) {
            // The unique-id get takes one byte choosing 32-bit word 0 to 3. A missing byte or a
            // larger one gets aErrIndexRange.
            if (request.length != 4 || request.data[3] > 3)
                return sendError(device, cmdSYSTEM, option, index, aErrIndexRange);
            return sendValue(device, cmdSYSTEM, option, index, Kind::U32, state.uniqueId[request.data[3]]);
        }
        return sendValue(device, cmdSYSTEM, option, index, kind, state.values[option]);
    }

    switch (kind) {
    case Kind::Bytes: {
        aErr error = aErrNone;
        if (!takeSlice(state, request, option, &error)) return;
        const uint32_t delay = state.byteStringAckDelayMs;
        lock.unlock();
        // The sleep runs without state.mutex, so a test can inspect the state while the
        // acknowledgement waits.
        if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (error != aErrNone) return sendError(device, cmdSYSTEM, ack, index, error);
        return device.send(device.settings().moduleAddress, {cmdSYSTEM, ack, index});
    }
    case Kind::Call:
        if (request.length != 3) return sendError(device, cmdSYSTEM, ack, index, aErrSize);
        // Calls other than factory defaults (10, 11, 24) are only acknowledged.
        if (option == kOptionFactoryDefaults) resetValues(state, device.settings());
        return device.send(device.settings().moduleAddress, {cmdSYSTEM, ack, index});
    case Kind::U8:
        if (request.length != 4) return sendError(device, cmdSYSTEM, ack, index, aErrSize);
        // Route-to-me sets are counted, with any nonzero byte counting as on. The byte is not
        // stored, only echoed.
        if (option == kOptionRouteToMe)
            ++(request.data[3] ? state.routeToMeOn : state.routeToMeOff);
        else
            state.values[option] = request.data[3];
        return sendValue(device, cmdSYSTEM, ack, index, kind, request.data[3]);
    case Kind::U32:
        if (request.length != 7) return sendError(device, cmdSYSTEM, ack, index, aErrSize);
        state.values[option] = valueOf(request, 3, 4);
        return sendValue(device, cmdSYSTEM, ack, index, kind, state.values[option]);
    }
}

// Store entity: options 0 save, 1 factory reset, 2 load, each a set of
// the target entity as command * 256 + index.
void answerStore(SimDevice& device, SimModuleState& state, const SimPacket& request) {
    // A store request is logged and checked, and then its four-byte target is echoed back. Nothing
    // is saved or loaded.
    if (request.length < 3) return;
    const uint8_t option = request.data[1] & kOptionMask;
    const uint8_t index = request.data[2] & kIndexMask;
    const uint8_t ack = static_cast<uint8_t>(option | kOptionAck);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        logRequest(state, request);
    }
    // A store request must have the set bit and lack the get bit. Otherwise it gets an error with
    // the bare option.
    if (!(request.data[1] & kOptionSet) || (request.data[1] & kOptionGet))
        return sendError(device, cmdSTORE, option, index, aErrInvalidOption);
    if (option > 2) return sendError(device, cmdSTORE, ack, index, aErrInvalidOption);
    if (request.length != 7) return sendError(device, cmdSTORE, ack, index, aErrSize);
    sendValue(device, cmdSTORE, ack, index, Kind::U32, valueOf(request, 3, 4));
}

// The answer byte of a UEI support query: 0 when the option is served with
// the asked access (0x40 get, 0x80 set, none: either), else an error code.
uint8_t uEISupport(SimModuleState& state, uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    // An entity that is not listed, or has a count of 0, gives aErrInvalidEntity. An index at or
    // past the count gives aErrIndexRange.
    const auto entity = state.entities.find(command);
    if (entity == state.entities.end() || entity->second.count == 0) return aErrInvalidEntity;
    if (index >= entity->second.count) return aErrIndexRange;
    uint8_t access = 0;
    if (command == cmdSYSTEM) {
        const auto found = systemOptions().find(option & kOptionMask);
        if (found != systemOptions().end()) access = found->second.access;
    } else if (command == cmdSTORE && (option & kOptionMask) <= 2) {
        access = Set;
    } else if (command == cmdUPGRADE && (option & kOptionMask) == kOptionUpgradeData) {
        access = Set;
    }
    if (!access) return aErrInvalidOption;
    // Flags with both bits need both kinds of access, and flags 0 accept any served option. A set
    // query of system option 1, which is get-only, gets aErrInvalidOption.
    if ((flags & kOptionGet) && !(access & Get)) return aErrInvalidOption;
    if ((flags & kOptionSet) && !(access & Set)) return aErrInvalidOption;
    return aErrNone;
}

void answerInfo(SimDevice& device, SimModuleState& state, const SimPacket& request) {
    if (request.length < 2) return;
    const uint8_t address = device.settings().moduleAddress;
    std::unique_lock<std::mutex> lock(state.mutex);
    switch (request.data[1]) {
    case INFO_BUILD: {
        // The running firmware's build, which an upgrade changes.
        const uint32_t build = state.values[43];
        SimPacket reply;
        reply.address = address;
        const uint8_t full[6] = {cmdINFO, INFO_BUILD, static_cast<uint8_t>(build >> 24), static_cast<uint8_t>(build >> 16),
                                 static_cast<uint8_t>(build >> 8), static_cast<uint8_t>(build)};
        // buildReplyLength cuts the reply or pads it with zeros: 4 gives command, INFO_BUILD and
        // the top two build bytes, while 8 adds two zero bytes.
        reply.length = std::min<uint8_t>(state.buildReplyLength, kMaxData);
        for (uint8_t i = 0; i < reply.length; ++i) reply.data[i] = i < 6 ? full[i] : 0;
        lock.unlock();
        return device.send(reply);
    }
    case INFO_HAS_UEI:
        // The query needs command, option, index and flags after the sub-command. Shorter queries
        // are dropped.
        if (request.length < 6) return;
        {
            const uint8_t answer = uEISupport(state, request.data[2], request.data[3], request.data[4], request.data[5]);
            lock.unlock();
            return device.send(address, {cmdINFO, INFO_HAS_UEI, request.data[2], request.data[3], request.data[4], answer});
        }
    case INFO_CLASS_QUANTITY:
        if (request.length < 3) return;
        {
            // operator[] adds an entry with SimEntityInfo's defaults for an entity that is not yet
            // listed.
            const uint8_t count = state.entities[request.data[2]].count;
            lock.unlock();
            return device.send(address, {cmdINFO, INFO_CLASS_QUANTITY, request.data[2], count});
        }
    case INFO_SUBCLASS_QUANTITY:
    case INFO_ENTITY_GROUP:
        if (request.length < 4) return;
        {
            const SimEntityInfo info = state.entities[request.data[2]];
            // An index at or past the entity's count answers 0.
            const bool present = request.data[3] < info.count;
            const uint8_t answer = !present ? 0 : request.data[1] == INFO_ENTITY_GROUP ? info.group : info.subClasses;
            lock.unlock();
            return device.send(address, {cmdINFO, request.data[1], request.data[2], request.data[3], answer});
        }
    // Other INFO queries get no answer.
    default:
        return;
    }
}

}  // namespace

// The upgrade entity is listed only when ueiData is set. Otherwise UEI queries for it answer
// aErrInvalidEntity.
void installSystemHandlers(SimDevice& device, std::shared_ptr<SimModuleState> state) {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        resetValues(*state, device.settings());
        state->entities[cmdSYSTEM] = {1, static_cast<uint8_t>(systemOptions().size()), 0};
        state->entities[cmdSTORE] = {1, 3, 0};
        if (device.settings().upgrade.ueiData) state->entities[cmdUPGRADE] = {1, 0, 0};
    }
    device.setHandler(cmdSYSTEM, [state](SimDevice& d, const SimPacket& p) { answerSystem(d, *state, p); });
    device.setHandler(cmdSTORE, [state](SimDevice& d, const SimPacket& p) { answerStore(d, *state, p); });
    device.setHandler(cmdINFO, [state](SimDevice& d, const SimPacket& p) { answerInfo(d, *state, p); });
}

}  // namespace sim
