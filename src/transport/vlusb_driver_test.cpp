/*
 * Tests for the vlusb driver's transfer rules, with the user-space back end's bulk and clear-halt
 * calls replaced through vlusb_set_transfer_procs by functions that play a scripted FakeDevice.
 * The fixture installs those functions and builds a record already in the ready user-space state,
 * so each test only scripts answers and checks results, chunk sizes, time-outs and halt counts.
 * The kernel back end is exercised over two pipes, and separate tests cover serial parsing, the
 * shared libusb context and claim-error mapping. The global gDevice links the fixture to the
 * transfer functions, so it is valid only between SetUp and TearDown.
 */
#include "vlusb_driver.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

namespace {

// A scripted device behind the user-space back end's transfer calls: each
// transfer takes the next scripted answer (success when none is left).
struct Answer {
    // Returned as the transfer's result, independent of how many bytes the answer reports moved.
    int status;
    std::vector<uint8_t> in;  // bytes an IN transfer delivers
    int outTaken = -1;        // bytes an OUT transfer reports, -1: all of it
};

struct FakeDevice {
    std::deque<Answer> script;
    std::vector<int> outChunks;  // length of every OUT transfer, in order
    // Time-out of every transfer, IN and OUT alike, in call order; its size is the tests' count of
    // transfers made.
    std::vector<unsigned> timeouts;
    // Counts clear-halt calls; each stall the driver handles adds one.
    int halts = 0;
    // Returned by every clear-halt call; an error here makes a stall unrecoverable.
    int haltResult = LIBUSB_SUCCESS;
};
// Dereferenced unchecked by both transfer functions, so it is set before the procs are installed
// and cleared only after they are removed.
FakeDevice* gDevice = nullptr;

// Pops the next scripted answer, or uses a plain success when the script is empty. An IN transfer
// copies min(length, answer.in.size()) bytes, so {1,2,3} into a 512-byte buffer reports 3. An OUT
// transfer logs the requested length and reports outTaken, or the full length when outTaken is -1.
int fakeBulk(libusb_device_handle*, unsigned char endpoint, unsigned char* data, int length, int* transferred,
             unsigned int timeout) {
    gDevice->timeouts.push_back(timeout);
    // With outTaken left at -1, an unscripted OUT transfer takes every byte.
    Answer answer{LIBUSB_SUCCESS, {}};
    if (!gDevice->script.empty()) {
        answer = gDevice->script.front();
        gDevice->script.pop_front();
    }
    // The direction bit tells the fixture's 0x81 endpoint (IN) from 0x01 (OUT).
    if (endpoint & LIBUSB_ENDPOINT_IN) {
        const int n = std::min<int>(length, static_cast<int>(answer.in.size()));
        std::copy_n(answer.in.begin(), n, data);
        *transferred = n;
    } else {
        gDevice->outChunks.push_back(length);
        *transferred = answer.outTaken < 0 ? length : answer.outTaken;
    }
    return answer.status;
}

int fakeClearHalt(libusb_device_handle*, unsigned char) {
    ++gDevice->halts;
    return gDevice->haltResult;
}

class VlusbDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        gDevice = &device;
        // Bulk transfer first, clear-halt second, in the order the procs struct takes them.
        const vlusb_transfer_procs procs{fakeBulk, fakeClearHalt};
        vlusb_set_transfer_procs(&procs);
        // A record as a successful open leaves it; it owns no real handle.
        record = vlusb_create_usb(aVLUSB_BACKEND_KERNEL);
        ASSERT_NE(record, nullptr);
        // Switching the back end after creation sends vlusb_get_from_device and
        // vlusb_write_to_device down the user-space path and into the scripted transfers.
        record->backEnd = aVLUSB_BACKEND_USERSPACE;
        // Only a ready record makes transfers; every other state is refused without calling
        // fakeBulk.
        record->state.store(aVLUSB_STATE_READY);
        record->inEndpoint = 0x81;
        record->outEndpoint = 0x01;
        // Tests that need another packet size overwrite outMaxPacket before writing.
        record->inMaxPacket = record->outMaxPacket = 512;
    }
    void TearDown() override {
        // Destroyed while the transfer procs and gDevice are still in place.
        vlusb_destroy(&record);
        vlusb_set_transfer_procs(nullptr);
        gDevice = nullptr;
    }
    aErr readByte(uint8_t* byte) { return vlusb_get_from_device(record, byte); }

    FakeDevice device;
    vlusb_driver* record = nullptr;
};

// Traced: with packet size 512, 600 bytes go as 511 + 89; with 1024, 512 bytes go as 511 + 1; with
// 64, 600 bytes go as nine 64-byte chunks plus 24. No case ever sends a 512-byte transfer.
TEST_F(VlusbDriver, WritesGoInChunksOfThePacketSizeAndNeverOf512Bytes) {
    struct Case {
        uint16_t maxPacket;
        size_t length;
        std::vector<int> chunks;
    };
    const std::vector<Case> cases = {
        {512, 600, {511, 89}},
        {64, 600, {64, 64, 64, 64, 64, 64, 64, 64, 64, 24}},
        {1024, 512, {511, 1}},
        {64, 64, {64}},
    };
    const std::vector<uint8_t> data(1024, 0x5A);
    for (const Case& c : cases) {
        // The device log runs on across cases, so it is emptied before each write.
        device.outChunks.clear();
        device.timeouts.clear();
        record->outMaxPacket = c.maxPacket;
        EXPECT_EQ(vlusb_write_to_device(record, data.data(), c.length), aErrNone);
        EXPECT_EQ(device.outChunks, c.chunks) << "max packet " << c.maxPacket << ", " << c.length << " bytes";
        for (unsigned timeout : device.timeouts) EXPECT_EQ(timeout, aVLUSB_WRITE_TIMEOUT_MS);
    }
}

// Traced: 100 bytes at packet size 64. The first 64-byte chunk times out (its 30 reported bytes
// are ignored), then stalls (one halt cleared), then goes through; 36 bytes follow, giving {64,
// 64, 64, 36}.
TEST_F(VlusbDriver, FailedWriteTransfersAreRetriedAndStallsClearTheHalt) {
    record->outMaxPacket = 64;
    const std::vector<uint8_t> data(100, 1);
    // Bytes reported by a failed transfer do not count: the whole first
    // chunk goes again.
    device.script = {{LIBUSB_ERROR_TIMEOUT, {}, 30}, {LIBUSB_ERROR_PIPE, {}, 0}};
    EXPECT_EQ(vlusb_write_to_device(record, data.data(), data.size()), aErrNone);
    EXPECT_EQ(device.outChunks, (std::vector<int>{64, 64, 64, 36}));
    EXPECT_EQ(device.halts, 1);

    // Ten failures leave bytes unsent; a transfer that reports success but
    // took no byte is one of them.
    for (const int status : {LIBUSB_ERROR_TIMEOUT, LIBUSB_SUCCESS}) {
        device.outChunks.clear();
        // Exactly the failure limit of answers, each leaving the chunk unsent.
        for (int i = 0; i < aVLUSB_WRITE_FAILURES; ++i) device.script.push_back({status, {}, 0});
        EXPECT_EQ(vlusb_write_to_device(record, data.data(), data.size()), aErrWrite) << "status " << status;
        // The write stops after the limit, with one transfer per failure.
        EXPECT_EQ(device.outChunks.size(), static_cast<size_t>(aVLUSB_WRITE_FAILURES)) << "status " << status;
        // Drops any answer a wrong retry count left behind, so it cannot leak into the next
        // status.
        device.script.clear();
    }
    device.outChunks.clear();
    // Two zero-byte successes stay under the limit; each resends the whole first chunk before the
    // defaults finish the write.
    device.script = {{LIBUSB_SUCCESS, {}, 0}, {LIBUSB_SUCCESS, {}, 0}};
    EXPECT_EQ(vlusb_write_to_device(record, data.data(), data.size()), aErrNone);
    EXPECT_EQ(device.outChunks, (std::vector<int>{64, 64, 64, 36}));
}

TEST_F(VlusbDriver, FourConsecutiveIOErrorsAreHiddenTheFifthFailsTheRecordForGood) {
    uint8_t byte = 0;
    for (int i = 0; i < 4; ++i) device.script.push_back({LIBUSB_ERROR_IO, {}});
    // Each of the first four I/O errors is reported as "not ready" and leaves the record ready.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(readByte(&byte), aErrNotReady) << "error " << i + 1;
    EXPECT_EQ(record->state.load(), aVLUSB_STATE_READY);
    device.script.push_back({LIBUSB_ERROR_IO, {}});
    EXPECT_EQ(readByte(&byte), aErrIO);
    EXPECT_EQ(record->state.load(), aVLUSB_STATE_FAILED);
    // The device would answer now, but the record stays failed.
    device.script.push_back({LIBUSB_SUCCESS, {7}});
    const uint8_t data[1] = {1};
    // The scripted success is never taken: a failed record makes no transfer, however many calls
    // follow.
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(readByte(&byte), aErrIO);
        ASSERT_EQ(vlusb_write_to_device(record, data, 1), aErrIO);
    }
}

TEST_F(VlusbDriver, AFailedRecordFailsEveryCallEvenWithBytesStillBuffered) {
    uint8_t byte = 0;
    // One transfer brings three bytes; the first read takes one and leaves two buffered.
    device.script = {{LIBUSB_SUCCESS, {1, 2, 3}}};
    ASSERT_EQ(readByte(&byte), aErrNone);
    // The writer fails the record while the reader still holds two bytes.
    device.haltResult = LIBUSB_ERROR_IO;
    const uint8_t data[1] = {1};
    for (int i = 0; i <= aVLUSB_TOLERATED_ERRORS; ++i) device.script.push_back({LIBUSB_ERROR_PIPE, {}});
    for (int i = 0; i < aVLUSB_TOLERATED_ERRORS; ++i) EXPECT_EQ(vlusb_write_to_device(record, data, 1), aErrNone);
    EXPECT_EQ(vlusb_write_to_device(record, data, 1), aErrIO);
    ASSERT_EQ(record->state.load(), aVLUSB_STATE_FAILED);
    // Transfer count at the moment of failure; it must not grow afterwards.
    const size_t transfers = device.outChunks.size();
    for (int i = 0; i < 6; ++i) {
        // The two buffered bytes are not served once the record has failed.
        EXPECT_EQ(readByte(&byte), aErrIO) << "read " << i;
        EXPECT_EQ(vlusb_write_to_device(record, data, 1), aErrIO) << "write " << i;
    }
    EXPECT_EQ(device.outChunks.size(), transfers) << "nothing is sent for a failed record";
    EXPECT_EQ(record->state.load(), aVLUSB_STATE_FAILED);
}

TEST_F(VlusbDriver, OneSuccessBetweenErrorsStartsTheCountAgain) {
    uint8_t byte = 0;
    for (int i = 0; i < 4; ++i) device.script.push_back({LIBUSB_ERROR_IO, {}});
    device.script.push_back({LIBUSB_SUCCESS, {0x42}});
    for (int i = 0; i < 4; ++i) device.script.push_back({LIBUSB_ERROR_IO, {}});
    // A success between runs of errors resets the count, so four more errors are still hidden.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(readByte(&byte), aErrNotReady);
    EXPECT_EQ(readByte(&byte), aErrNone);
    EXPECT_EQ(byte, 0x42);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(readByte(&byte), aErrNotReady);
    EXPECT_EQ(record->state.load(), aVLUSB_STATE_READY);

    // Writes count too: a stall whose halt cannot be cleared is an I/O error.
    device.haltResult = LIBUSB_ERROR_IO;
    const uint8_t data[1] = {1};
    device.script = {{LIBUSB_ERROR_PIPE, {}}};
    EXPECT_EQ(vlusb_write_to_device(record, data, 1), aErrIO);
    EXPECT_EQ(record->state.load(), aVLUSB_STATE_FAILED);
}

TEST_F(VlusbDriver, ReadsServeEachTransfersBytesOneByOne) {
    uint8_t byte = 0;
    // A time-out that brought bytes delivers them; one that brought none is
    // "not yet", and so is a stall, after clearing the halt.
    device.script = {{LIBUSB_ERROR_TIMEOUT, {}}, {LIBUSB_ERROR_TIMEOUT, {1, 2, 3}}, {LIBUSB_ERROR_PIPE, {}},
                     {LIBUSB_SUCCESS, {4}}};
    // A time-out with no bytes reports "not ready".
    EXPECT_EQ(readByte(&byte), aErrNotReady);
    std::vector<uint8_t> got;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(readByte(&byte), aErrNone);
        got.push_back(byte);
    }
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
    // One empty time-out plus one transfer carrying three bytes: four reads, two transfers.
    EXPECT_EQ(device.timeouts.size(), 2u) << "the three bytes came from one transfer";
    // A stall clears the halt and is still reported as "not ready".
    EXPECT_EQ(readByte(&byte), aErrNotReady);
    EXPECT_EQ(device.halts, 1);
    EXPECT_EQ(readByte(&byte), aErrNone);
    EXPECT_EQ(byte, 4);
    for (unsigned timeout : device.timeouts) EXPECT_EQ(timeout, aVLUSB_READ_TIMEOUT_MS);
}

TEST_F(VlusbDriver, AWakeWithNoReadWaitingEndsTheNextWaitOnly) {
    uint8_t byte = 0;
    device.script = {{LIBUSB_SUCCESS, {7}}};
    // Two wakes before any read is waiting do not add up.
    vlusb_wake(record);
    vlusb_wake(record);
    // The pending wake ends this read at once, without a transfer.
    EXPECT_EQ(readByte(&byte), aErrNotReady);
    EXPECT_TRUE(device.timeouts.empty()) << "the woken read made no transfer";
    // The second wake was absorbed, so this read makes a real transfer.
    ASSERT_EQ(readByte(&byte), aErrNone) << "two wakes end one wait";
    EXPECT_EQ(byte, 7);
    EXPECT_EQ(device.timeouts.size(), 1u);
}

TEST_F(VlusbDriver, TransfersNeedAReadyRecordOfTheirBackEnd) {
    struct Case {
        uint32_t state;
        aErr read;
        aErr write;
    };
    const std::vector<Case> cases = {{aVLUSB_STATE_CLOSED, aErrConnection, aErrConnection},
                                     {aVLUSB_STATE_CREATED, aErrNotReady, aErrNotReady},
                                     {aVLUSB_STATE_OPENED, aErrNotReady, aErrNotReady},
                                     {aVLUSB_STATE_FAILED, aErrIO, aErrIO}};
    uint8_t byte = 0;
    const uint8_t data[1] = {0};
    for (const Case& c : cases) {
        // Resets the error count so each state is judged on its own.
        record->errorCount.store(0);
        record->state.store(c.state);
        EXPECT_EQ(readByte(&byte), c.read) << "state " << c.state;
        EXPECT_EQ(vlusb_write_to_device(record, data, 1), c.write) << "state " << c.state;
    }
    EXPECT_TRUE(device.timeouts.empty()) << "no transfer without a ready record";
    // The user-space calls refuse a kernel record, and the kernel read refuses a record with no
    // descriptor.
    record->backEnd = aVLUSB_BACKEND_KERNEL;
    EXPECT_EQ(vlusb_get_from_USBlib_device(record, &byte), aErrMode);
    EXPECT_EQ(vlusb_write_to_USBlib_device(record, data, 1), aErrMode);
    EXPECT_EQ(vlusb_get_from_kernel_device(record, &byte), aErrMode) << "no descriptor open";
    // Closing a record that has nothing open still succeeds.
    EXPECT_EQ(vlusb_close_vorlestan_kernel_device(record), aErrNone) << "nothing to close";
}

// The kernel driver's device stands in as a pipe: the back end only makes
// plain file calls on it.
TEST(VlusbKernel, WritesAllBytesReadsOneAtATimeAndSeesNoDataAsNotReady) {
    // host carries driver writes to the test and device carries test bytes to the driver; index 0
    // is each pipe's read end.
    int host[2], device[2];
    ASSERT_EQ(pipe(host), 0);
    ASSERT_EQ(pipe(device), 0);
    vlusb_driver* record = vlusb_create_usb(aVLUSB_BACKEND_KERNEL);
    ASSERT_NE(record, nullptr);
    uint8_t byte = 0;
    // A new kernel record has no descriptor, so a read reports a mode error.
    EXPECT_EQ(vlusb_get_from_device(record, &byte), aErrMode) << "no descriptor open yet";

    record->fd = host[1];
    const std::vector<uint8_t> sent(3000, 0x3C);
    EXPECT_EQ(vlusb_write_to_device(record, sent.data(), sent.size()), aErrNone);
    std::vector<uint8_t> arrived(sent.size());
    // One read must return all 3000 bytes, so the write has to have passed every byte on.
    ASSERT_EQ(read(host[0], arrived.data(), arrived.size()), static_cast<ssize_t>(sent.size()));
    EXPECT_EQ(arrived, sent);

    record->fd = device[0];
    const uint8_t answer[2] = {0xAD, 0x00};
    ASSERT_EQ(write(device[1], answer, sizeof answer), 2);
    // With the writer closed, a read past the two bytes returns 0 at once instead of blocking.
    close(device[1]);
    EXPECT_EQ(vlusb_get_from_device(record, &byte), aErrNone);
    EXPECT_EQ(byte, 0xAD);
    EXPECT_EQ(vlusb_get_from_device(record, &byte), aErrNone);
    EXPECT_EQ(byte, 0x00);
    EXPECT_EQ(vlusb_get_from_device(record, &byte), aErrNotReady) << "0 bytes: no data yet";

    EXPECT_EQ(vlusb_close_vorlestan_device(record), aErrNone);
    // Closing leaves fd at 0 and the record closed, so a second close has nothing to do.
    EXPECT_EQ(record->fd, 0);
    EXPECT_EQ(record->state.load(), aVLUSB_STATE_CLOSED);
    EXPECT_EQ(vlusb_close_vorlestan_device(record), aErrNone) << "nothing left to close";
    record->fd = host[1];
    close(host[0]);
    // EPIPE rather than the signal, as a driver that went away reports.
    const auto previous = signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(vlusb_write_to_device(record, sent.data(), 1), aErrIO) << "the other end is gone";
    signal(SIGPIPE, previous);
    // fd goes back to 0, the no-descriptor value, before the test closes host[1] itself.
    record->fd = 0;
    close(host[1]);
    vlusb_destroy(&record);
    EXPECT_EQ(record, nullptr);
}

TEST(VlusbSerial, OnlyEightUpperCaseHexadecimalDigitsNameADevice) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    };
    const std::vector<Case> cases = {
        {"0012ABCD", true, 0x0012ABCD}, {"FFFFFFFF", true, 0xFFFFFFFF}, {"00000000", true, 0},
        {"0x12ABCD", false, 0},         {" 1234567", false, 0},         {"+1234567", false, 0},
        {"-1234567", false, 0},         {"1234567", false, 0},          {"123456789", false, 0},
        {"0012abcd", false, 0},         {"0012ABCG", false, 0},         {"1234567 ", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        // A marker value that every rejected text must leave untouched.
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(vlusb_parse_serial(c.text, &value), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(value, c.ok ? c.value : 0xDEADBEEF) << '"' << c.text << '"';
    }
    // Null text is rejected even with a null output pointer.
    EXPECT_FALSE(vlusb_parse_serial(nullptr, nullptr));
}

// Users hold the context; a refresh retires it for the next user without
// freeing it under those that hold it, from any number of threads.
TEST(VlusbContext, ARefreshLeavesAHeldContextWorking) {
    VorlestanUsbContext held = Vorlestan_libusb_context();
    // Skips rather than fails where libusb cannot initialise.
    if (!held) GTEST_SKIP() << "libusb cannot start here";
    Vorlestan_libusb_exit();
    VorlestanUsbContext fresh = Vorlestan_libusb_context();
    ASSERT_TRUE(fresh);
    // After the exit call a new context is made, while the held one keeps listing devices.
    EXPECT_NE(fresh.get(), held.get());
    libusb_device** devices = nullptr;
    const ssize_t listed = libusb_get_device_list(held.get(), &devices);
    EXPECT_GE(listed, 0) << "the retired context still lists devices";
    if (listed >= 0) libusb_free_device_list(devices, 1);

    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Two threads (odd t) keep retiring the context while two others take it and list devices, 25
    // times each.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 25; ++i) {
                if (t % 2) {
                    Vorlestan_libusb_exit();
                    continue;
                }
                VorlestanUsbContext mine = Vorlestan_libusb_context();
                libusb_device** list = nullptr;
                // A missing context counts as a failure, just like a failed listing.
                const ssize_t n = mine ? libusb_get_device_list(mine.get(), &list) : -1;
                if (n < 0) ++failures;
                else libusb_free_device_list(list, 1);
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(VlusbClaim, ErrorsMapToTheTransportsErrors) {
    EXPECT_EQ(vlusb_claim_error(LIBUSB_SUCCESS), aErrNone);
    EXPECT_EQ(vlusb_claim_error(LIBUSB_ERROR_BUSY), aErrBusy);
    // A device that has vanished is reported as busy, the same as a claimed one.
    EXPECT_EQ(vlusb_claim_error(LIBUSB_ERROR_NO_DEVICE), aErrBusy);
    EXPECT_EQ(vlusb_claim_error(LIBUSB_ERROR_ACCESS), aErrPermission);
    // Codes without their own mapping become aErrUnknown.
    EXPECT_EQ(vlusb_claim_error(LIBUSB_ERROR_OTHER), aErrUnknown);
    EXPECT_EQ(vlusb_claim_error(LIBUSB_ERROR_NOT_FOUND), aErrUnknown);
}

}  // namespace
