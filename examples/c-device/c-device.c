/* The procedural interface from C: lists the devices found on USB and
 * TCP/IP, then connects to the one with the serial number given in
 * hexadecimal (or the first one found) and reads its serial number and
 * firmware version from the system entity. Every call reports an aErr;
 * a device that is not there is reported by its error's name. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vorlestan/vorlestan.h>

#define MAX_DEVICES 16

typedef struct {
    linkSpec specs[MAX_DEVICES];
    unsigned count;
} DeviceList;

static bool collect(const linkSpec* spec, bool* success, void* ref) {
    DeviceList* list = (DeviceList*)ref;
    if (list->count < MAX_DEVICES) list->specs[list->count++] = *spec;
    *success = true;
    return true;
}

typedef struct {
    uint8_t module;
    uint8_t option;
} Wanted;

static bool isAnswer(const aPacket* packet, void* reference) {
    const Wanted* wanted = (const Wanted*)reference;
    return aUEI_IsReply(packet, wanted->module, cmdSYSTEM, wanted->option, 0);
}

/* One get of a 32-bit option of the system entity: the request, then its
 * answer, waited for up to a second. */
static aErr getSystem32(int32_t link, uint8_t module, uint8_t option, uint32_t* value) {
    uei request;
    memset(&request, 0, sizeof request);
    request.module = module;
    request.command = cmdSYSTEM;
    request.option = (uint8_t)(option | OPTION_GET);
    request.specifier = SPECIFIER_REQUEST;
    request.type = UEI_VOID;
    aPacket packet;
    memset(&packet, 0, sizeof packet);
    packet.marker = aPACKETCHECK;
    aErr err = aUEI_EncodeRequest(&request, &packet);
    if (err == aErrNone) err = aLink_PutPacket(link, &packet);
    if (err != aErrNone) return err;

    Wanted wanted = {module, option};
    aPacket* reply = aLink_AwaitFirst(link, isAnswer, &wanted, 1000);
    if (!reply) return aErrTimeout;
    uei answer;
    memset(&answer, 0, sizeof answer);
    err = aUEI_DecodeReply(reply, &answer);
    aPacket_Destroy(&reply);
    if (err != aErrNone) return err;
    if (answer.specifier & SPECIFIER_ERROR) return (aErr)answer.value.byteVal;
    *value = answer.value.intVal;
    return aErrNone;
}

static bool isAddressAnswer(const aPacket* packet, void* reference) {
    (void)reference;
    return packet->dataSize == 0 && packet->address != 0;
}

/* The module address the device answers with (a USB device found by
 * discovery does not tell it); the request is the bare address byte 0xAD. */
static aErr getModuleAddress(int32_t link, uint8_t* address) {
    aPacket* request = aPacket_Create();
    if (!request) return aErrMemory;
    request->address = cmdMAGIC;
    request->bytesAdded = 2;
    aErr err = aLink_PutPacket(link, request);
    aPacket_Destroy(&request);
    if (err != aErrNone) return err;
    aPacket* answer = aLink_AwaitFirst(link, isAddressAnswer, NULL, 1000);
    if (!answer) return aErrTimeout;
    *address = answer->address;
    aPacket_Destroy(&answer);
    return aErrNone;
}

static int32_t openLink(const linkSpec* spec) {
    switch (spec->type) {
    case USB:
        return aLink_CreateUSB(spec->serialNumber);
    case TCPIP:
        return aLink_CreateTCPIP(spec->serialNumber, spec->ipAddress, (uint16_t)spec->ipPort);
    default:
        return 0;
    }
}

int main(int argc, char** argv) {
    if (argc > 2) {
        fprintf(stderr, "usage: c-device [SERIAL_HEX]\n");
        return 2;
    }
    printf("libvorlestan %d.%d.%d, protocol %s\n", VORLESTAN_VERSION_MAJOR, VORLESTAN_VERSION_MINOR,
           VORLESTAN_VERSION_PATCH, aVersion_GetString());

    DeviceList devices;
    memset(&devices, 0, sizeof devices);
    aDiscovery_EnumerateModules(USB, collect, &devices, 0);
    aDiscovery_EnumerateModules(TCPIP, collect, &devices, 0);
    for (unsigned i = 0; i < devices.count; ++i)
        printf("%s serial %08X model %u\n", devices.specs[i].type == USB ? "USB   " : "TCP/IP",
               (unsigned)devices.specs[i].serialNumber, (unsigned)devices.specs[i].model);
    printf("%u device(s)\n", devices.count);

    const linkSpec* chosen = devices.count ? &devices.specs[0] : NULL;
    uint32_t wanted = 0;
    if (argc == 2) {
        wanted = (uint32_t)strtoul(argv[1], NULL, 16);
        chosen = NULL;
        for (unsigned i = 0; i < devices.count; ++i)
            if (devices.specs[i].serialNumber == wanted) chosen = &devices.specs[i];
    }
    int32_t link = chosen ? openLink(chosen) : 0;
    if (link == 0) {
        printf("%08X: cannot connect: %s\n", (unsigned)wanted, aError_GetErrorText(aErrNotFound));
        return 1;
    }

    uint8_t module = (uint8_t)chosen->module;
    uint32_t serial = 0;
    uint32_t version = 0;
    aErr err = getModuleAddress(link, &module);
    if (err == aErrNone) err = getSystem32(link, module, 9, &serial);
    if (err == aErrNone) err = getSystem32(link, module, 7, &version);
    if (err != aErrNone) {
        printf("%08X: %s (%s)\n", (unsigned)chosen->serialNumber, aError_GetErrorText(err),
               aError_GetErrorDescription(err));
        aLink_Destroy(&link);
        return 1;
    }
    printf("%08X firmware %u.%u.%u\n", (unsigned)serial, aVersion_ParseMajor(version),
           aVersion_ParseMinor(version), (unsigned)aVersion_ParsePatch(version));
    aLink_Destroy(&link);
    return 0;
}
