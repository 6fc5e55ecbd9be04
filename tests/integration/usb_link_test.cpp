// The USB stream, link creator and enumeration against the simulated device
// on an emulated bus, with the real libusb.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "discover.h"
#include "unix_streamusb.h"
#include "usb_bus_child.h"
#include "vlusb_driver.h"

namespace {

constexpr uint8_t kAddress = 6;
const uint8_t kModelQuery[3] = {3, 0x48, 0x20};

using usbchild::inChild;
using usbchild::runUnderBus;

bool modelAnswer(const aPacket* packet, void*) {
    return packet->dataSize == 4 && packet->data[0] == 3;
}

bool roundTrip(int32_t id) {
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof kModelQuery, kModelQuery);
    const bool sent = aLink_PutPacket(id, request) == aErrNone;
    aPacket_Destroy(&request);
    aPacket* answer = sent ? aLink_AwaitFirst(id, modelAnswer, nullptr, 2000) : nullptr;
    const bool ok = answer && answer->data[3] == 19;
    aPacket_Destroy(&answer);
    return ok;
}

struct Found {
    std::vector<linkSpec> specs;
    bool more = true;
};

bool collect(const linkSpec* spec, bool* success, void* ref) {
    auto* found = static_cast<Found*>(ref);
    found->specs.push_back(*spec);
    *success = true;
    return found->more;
}

TEST(UsbLink, IsCreatedSharedAndResetByItsStreamMaker) {
    if (!inChild()) return runUnderBus({"-s", "1A2B3C4D", "-m", "19"});
    int32_t id = aLink_CreateUSB(0x1A2B3C4D);
    ASSERT_NE(id, 0);
    EXPECT_EQ(aLink_GetStatus(id), static_cast<uint32_t>(kLinkRunning));
    EXPECT_TRUE(roundTrip(id));
    int32_t second = aLink_CreateUSB(0x1A2B3C4D);
    EXPECT_EQ(second, id) << "a second creator shares the link";
    // The reset makes a new USB stream through the registered maker.
    ASSERT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_TRUE(roundTrip(id));
    aLink_Destroy(&second);
    EXPECT_TRUE(roundTrip(id)) << "one use is left";
    aLink_Destroy(&id);
    EXPECT_EQ(aLink_CreateUSB(0x0BADBEEF), 0) << "no such device";
}

uint8_t modelOf(int32_t id) {
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof kModelQuery, kModelQuery);
    const bool sent = aLink_PutPacket(id, request) == aErrNone;
    aPacket_Destroy(&request);
    aPacket* answer = sent ? aLink_AwaitFirst(id, modelAnswer, nullptr, 2000) : nullptr;
    const uint8_t model = answer ? answer->data[3] : 0;
    aPacket_Destroy(&answer);
    return model;
}

// Two devices with one serial number, told apart by model: a link pinned to
// a port reaches the device there, after every reset too, and is shared
// with no link made for another port or for the serial number alone.
TEST(UsbLink, PinnedToAPortReachesOnlyTheDeviceThere) {
    if (!inChild()) return runUnderBus({"-s", "DEADDEAD", "-m", "19", "--usb-extra", "DEADDEAD:17:port=1-3"});
    int32_t atOne = aLink_CreateUSBAtPort(0xDEADDEAD, "1-1");
    int32_t atThree = aLink_CreateUSBAtPort(0xDEADDEAD, "1-3");
    ASSERT_NE(atOne, 0);
    ASSERT_NE(atThree, 0);
    EXPECT_NE(atOne, atThree);
    // Whichever of the two a search by serial number would meet first, each
    // reset opens the device at the link's own port.
    for (int reset = 0; reset < 3; ++reset) {
        EXPECT_EQ(modelOf(atOne), 19) << "reset " << reset;
        EXPECT_EQ(modelOf(atThree), 17) << "reset " << reset;
        ASSERT_EQ(aLink_Reset(atOne), aErrNone);
        ASSERT_EQ(aLink_Reset(atThree), aErrNone);
    }
    int32_t again = aLink_CreateUSBAtPort(0xDEADDEAD, "1-3");
    EXPECT_EQ(again, atThree) << "the same port shares the link";
    aLink_Destroy(&again);
    // A link by serial number alone may reach either device: it never
    // shares a pinned one.
    int32_t anywhere = aLink_CreateUSB(0xDEADDEAD);
    EXPECT_NE(anywhere, atOne);
    EXPECT_NE(anywhere, atThree);
    if (anywhere) aLink_Destroy(&anywhere);
    EXPECT_EQ(aLink_CreateUSBAtPort(0xDEADDEAD, "1-5"), 0) << "nothing there";
    EXPECT_EQ(aLink_CreateUSBAtPort(0x1A2B3C4D, "1-3"), 0) << "another serial number there";
    aLink_Destroy(&atOne);
    aLink_Destroy(&atThree);
}

// Refreshes of the USB context (as the update's reconnect tries make) from
// one thread while another enumerates and links are open: the open links
// keep working, every enumeration finds the devices, and closing the links
// later touches nothing that was freed.
TEST(UsbLink, OutlivesContextRefreshes) {
    if (!inChild()) return runUnderBus({"-s", "1A2B3C4D", "-m", "19", "--usb-extra", "1A2B3C4E:19"});
    int32_t first = aLink_CreateUSB(0x1A2B3C4D);
    ASSERT_NE(first, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> enumerations{0}, missed{0};
    std::thread refresher([&stop] {
        while (!stop) {
            Vorlestan_libusb_exit();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::thread enumerator([&] {
        while (!stop) {
            Found found;
            if (aDiscovery_EnumerateModules(USB, collect, &found, 0) != 2) ++missed;
            ++enumerations;
        }
    });
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(roundTrip(first)) << "round trip " << i;
    // A link opened in a later context, while the first one's is retired.
    int32_t second = aLink_CreateUSB(0x1A2B3C4E);
    EXPECT_NE(second, 0);
    for (int i = 0; i < 10 && second; ++i) EXPECT_TRUE(roundTrip(second)) << "round trip " << i;
    stop = true;
    refresher.join();
    enumerator.join();
    EXPECT_GT(enumerations.load(), 0);
    EXPECT_EQ(missed.load(), 0) << "every enumeration saw both devices";
    Vorlestan_libusb_exit();
    aLink_Destroy(&first);
    EXPECT_TRUE(!second || roundTrip(second)) << "the second link outlives the first";
    if (second) aLink_Destroy(&second);
}

TEST(UsbStream, OpenFindsOnlyOurUnclaimedDeviceBySerialNumber) {
    if (!inChild())
        return runUnderBus({"-s", "00000001", "--usb-busy", "--usb-extra", "00000002:19:excluded-product",
                            "--usb-extra", "00000003:19"});
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateUSB(1, &stream), aErrBusy);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateUSB(2, &stream), aErrNotFound) << "product id with bit 15 set";
    EXPECT_EQ(aStream_CreateUSB(4, &stream), aErrNotFound);
    EXPECT_EQ(aStream_CreateUSB(0, &stream), aErrParam);
    EXPECT_EQ(aStream_CreateUSB(3, nullptr), aErrParam);
    ASSERT_EQ(aStream_CreateUSB(3, &stream), aErrNone);
    // The sync request answered: address, then a zero length.
    const uint8_t sync[2] = {0xAD, 0};
    EXPECT_EQ(aStream_Write(stream, sync, sizeof sync), aErrNone);
    uint8_t answer[2] = {};
    for (uint8_t& byte : answer) {
        aErr err;
        while ((err = aStream_Read(stream, &byte, 1)) == aErrNotReady) {
        }
        ASSERT_EQ(err, aErrNone);
    }
    EXPECT_EQ(answer[0], kAddress);
    EXPECT_EQ(answer[1], 0);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// The reader's wait for a silent device is a transfer that a wake cancels:
// it ends at once, not at its time-out, and the device stays usable.
TEST(UsbStream, AWakeCancelsTheWaitingReadsTransfer) {
    if (!inChild()) return runUnderBus({"-s", "1A2B3C4D", "-m", "19"});
    vlusb_driver* record = vlusb_create_usb(aVLUSB_BACKEND_USERSPACE);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(vlusb_open_vorlestan_device(record, "1A2B3C4D"), aErrNone);
    std::atomic<int> read{-1};
    std::thread reader([&] {
        uint8_t byte = 0;
        read = vlusb_get_from_device(record, &byte);
    });
    bool waiting = false;
    for (int i = 0; i < 5000 && !waiting; ++i) {
        {
            std::lock_guard<std::mutex> hold(record->inLock);
            waiting = record->inFlight;
        }
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(waiting) << "the read never waited";
    vlusb_wake(record);
    reader.join();
    EXPECT_EQ(read.load(), aErrNotReady);
    EXPECT_EQ(record->inTransfer->status, LIBUSB_TRANSFER_CANCELLED) << "the wait ran out instead";
    const uint8_t sync[2] = {0xAD, 0};
    ASSERT_EQ(vlusb_write_to_device(record, sync, sizeof sync), aErrNone);
    uint8_t byte = 0;
    aErr err;
    while ((err = vlusb_get_from_device(record, &byte)) == aErrNotReady) {
    }
    EXPECT_EQ(err, aErrNone);
    EXPECT_EQ(byte, kAddress);
    EXPECT_EQ(vlusb_close_vorlestan_device(record), aErrNone);
    vlusb_destroy(&record);
}

// Closing a link whose reader waits on the device while another thread
// keeps calling on its id: the calls end with the link gone, never on freed
// memory, and a new link to the device works.
TEST(UsbLink, ClosesWhileItsReaderWaitsAndCallsOnItsIdGoOn) {
    if (!inChild()) return runUnderBus({"-s", "1A2B3C4D", "-m", "19"});
    for (int round = 0; round < 3; ++round) {
        int32_t id = aLink_CreateUSB(0x1A2B3C4D);
        ASSERT_NE(id, 0);
        const int32_t known = id;
        std::atomic<bool> stop{false};
        std::atomic<int> afterwards{0};
        std::thread caller([&] {
            aPacket* request = aPacket_CreateWithData(kAddress, sizeof kModelQuery, kModelQuery);
            while (!stop) {
                const bool gone = aLink_GetStatus(known) == kLinkInvalid;
                aLink_PutPacket(known, request);
                aPacket* answer = aLink_AwaitFirst(known, modelAnswer, nullptr, 20);
                aPacket_Destroy(&answer);
                if (gone) ++afterwards;
            }
            aPacket_Destroy(&request);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        aLink_Destroy(&id);
        while (afterwards.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop = true;
        caller.join();
        EXPECT_EQ(aLink_GetStatus(known), static_cast<uint32_t>(kLinkInvalid));
    }
    int32_t id = aLink_CreateUSB(0x1A2B3C4D);
    ASSERT_NE(id, 0);
    EXPECT_TRUE(roundTrip(id));
    aLink_Destroy(&id);
}

TEST(UsbDiscovery, ReportsEightDigitSerialsOfOurProductsWithTheirModel) {
    if (!inChild())
        return runUnderBus({"-s", "0012ABCD", "-m", "0x13", "--usb-extra", "00ABCDE1:19:excluded-product",
                            "--usb-extra", "00ABCDE2:19:short-serial", "--usb-extra", "00ABCDE3:17"});
    Found found;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &found, 0), 2);
    ASSERT_EQ(found.specs.size(), 2u);
    const linkSpec& hub = found.specs[0].serialNumber == 0x0012ABCD ? found.specs[0] : found.specs[1];
    const linkSpec& other = &hub == &found.specs[0] ? found.specs[1] : found.specs[0];
    EXPECT_EQ(hub.type, USB);
    EXPECT_EQ(hub.serialNumber, 0x0012ABCDu);
    EXPECT_EQ(hub.usbId, 0x0012ABCDu);
    EXPECT_EQ(hub.model, 0x13u);
    EXPECT_EQ(hub.module, 0u);
    EXPECT_EQ(hub.router, 0u);
    EXPECT_EQ(hub.routerSerialNumber, 0u);
    EXPECT_EQ(other.serialNumber, 0x00ABCDE3u);
    EXPECT_EQ(other.model, 17u);

    Found first;
    first.more = false;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &first, 0), 1);
    EXPECT_EQ(first.specs.size(), 1u) << "the callback stopped the enumeration";

    linkSpec* spec = aDiscovery_FindModule(USB, 0x00ABCDE3, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->model, 17u);
    aLinkSpec_Destroy(&spec);
    EXPECT_EQ(aDiscovery_FindModule(USB, 0x00ABCDE2, 0), nullptr) << "7-character serial string";
}

}  // namespace
