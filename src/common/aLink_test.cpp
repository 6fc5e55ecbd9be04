#include <gtest/gtest.h>

#include "aLink.h"

namespace {

TEST(LinkTable, IdsGrowAndLookupsFindTheNewestMatch) {
    const int32_t older = sCreate2(0x1234, 7, 9, kLinkTypeTCPIP);
    const int32_t newer = sCreate2(0x1234, 7, 9, kLinkTypeTCPIP);
    const int32_t usb = sCreate(0x1234, 0, kLinkTypeUSB);
    ASSERT_NE(older, 0);
    EXPECT_EQ(newer, older + 1);
    EXPECT_EQ(usb, newer + 1);

    EXPECT_EQ(sLookupEntryByIdentifier(0x1234, kLinkTypeTCPIP)->id, newer);
    EXPECT_EQ(sLookupEntryByIdentifier(0x1234, kLinkTypeUSB)->id, usb);
    EXPECT_EQ(sLookupEntryByIdentifier(0x1234, kLinkTypeSerial), nullptr);
    EXPECT_EQ(sLookupEntryByTrident(0x1234, 7, 9)->id, newer);
    EXPECT_EQ(sLookupEntryByTrident(0x1234, 7, 8), nullptr);
    EXPECT_EQ(sGetLink(usb), sLookupEntryByID(usb)->link);

    aLinkEntry* entry = sLookupEntryByID(older);
    EXPECT_EQ(sChangeUseCount(entry, 2), 2);
    EXPECT_EQ(sChangeUseCount(entry, -1), 1);

    for (int32_t id : {older, newer, usb}) {
        aLinkEntry* extracted = sExtractEntry(id);
        ASSERT_NE(extracted, nullptr);
        sFreeEntry(&extracted);
        EXPECT_EQ(extracted, nullptr);
        EXPECT_EQ(sLookupEntryByID(id), nullptr);
    }
    // Ids are never handed out twice.
    const int32_t next = sCreate(1, 0, kLinkTypeStream);
    EXPECT_EQ(next, usb + 1);
    int32_t doomed = next;
    aLink_Destroy(&doomed);
}

TEST(LinkApi, UnknownIdsAndMissingArgumentsChangeNothing) {
    int32_t unknown = 987654;
    EXPECT_EQ(aLink_GetStatus(unknown), (uint32_t)kLinkInvalid);
    EXPECT_EQ(aLink_Start(unknown), aErrParam);
    EXPECT_EQ(aLink_Stop(nullptr), aErrParam);
    EXPECT_EQ(aLink_Sync(unknown), aErrParam);
    EXPECT_EQ(aLink_Reset(unknown), aErrParam);
    EXPECT_EQ(aLink_ForceRoute(unknown, 1), aErrNotFound);
    EXPECT_EQ(aLink_EnablePooledPackets(unknown, true), aErrParam);
    EXPECT_EQ(aLink_InstallUserPacketFilter(unknown, nullptr, nullptr), aErrParam);
    aPacket* packet = aPacket_Create();
    EXPECT_EQ(aLink_PutPacket(unknown, packet), aErrParam);
    aPacket_Destroy(&packet);
    EXPECT_EQ(aLink_GetPacket(unknown), nullptr);
    EXPECT_EQ(aLink_AwaitPacket(unknown, 0), nullptr);
    EXPECT_EQ(aLink_DrainPackets(unknown, [](const aPacket*, void*) { return true; }, nullptr), 0u);
    EXPECT_EQ(aLink_Create(nullptr), 0);
    EXPECT_EQ(aLink_Init(unknown, nullptr), 0);
    EXPECT_EQ(aLink_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aLink_Destroy(&unknown), aErrParam);
    EXPECT_EQ(unknown, 0);
    EXPECT_EQ(aLink_RegisterStreamFactory(8, nullptr), aErrParam);
    EXPECT_EQ(aLink_RegisterStreamFactory(-1, nullptr), aErrParam);
}

TEST(LinkApi, LinkWithoutStreamIsInvalidAndNeverStartsThreads) {
    int32_t id = sCreate(-1, 0, kLinkTypeStream);
    ASSERT_EQ(aLink_Init(id, nullptr), id);
    EXPECT_EQ(aLink_GetStatus(id), (uint32_t)kLinkInvalid);
    // Stop on a link that never ran leaves it stopping, without joining anything.
    EXPECT_EQ(aLink_Stop(sGetLink(id)), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), (uint32_t)kLinkStopping);
    // No factory for the type: the reset refuses.
    EXPECT_EQ(aLink_Reset(id), aErrParam);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(id, 0);
}

TEST(LinkApi, EntryWithoutInitialisedRecordIsDestroyedCleanly) {
    int32_t id = sCreate(-1, 0, kLinkTypeStream);
    EXPECT_EQ(aLink_ForceRoute(id, 1), aErrParam);
    EXPECT_EQ(aLink_GetStatus(id), (uint32_t)kLinkInvalid);
    // Neither FIFO exists, so the second FIFO destruction finds nothing.
    EXPECT_EQ(aLink_Destroy(&id), aErrNotFound);
    EXPECT_EQ(id, 0);
}

}  // namespace
