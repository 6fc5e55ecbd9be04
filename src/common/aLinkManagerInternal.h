#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "aLinkInternal.h"
#include "aLinkTypes.h"
#include "aPacket.h"
#include "aStream.h"
#include "packetfifo.h"
#include "unix_mutex.h"
#include "unix_thread.h"

#define aLINKCHECK 0xCEED

// Sync state machine of the reader: address, 0, address, 0 means in step.
#define kSyncStateIdle 0
#define kSyncStateStart 1
#define kSyncStateByte1 2
#define kSyncStateByte2 3
#define kSyncStateByte3 4
#define kSyncStateByte4 5

// Heartbeat answer in progress.
#define kHBStateNone 0
#define kHBStateUp 2
#define kHBStateDown 3

// One link's engine state. Fields polled across threads are atomics; the
// FIFO ids are atomics too, since a reset replaces them while API threads
// may still be using the old ones (a stale id just finds no FIFO).
typedef struct aLink {
    uint16_t check;
    int32_t id;
    std::atomic<bool> running;
    std::atomic<uint32_t> status;
    std::atomic<uint64_t> inFifo;
    std::atomic<uint64_t> outFifo;
    aPacket* packet;
    aThread* inThread;
    aThread* outThread;
    aThreadProc inProc;
    aThreadProc outProc;
    std::atomic<bool> inAlive;
    std::atomic<bool> outAlive;
    aStream* stream;
    std::atomic<uint32_t> hbState;
    std::atomic<uint32_t> syncState;
    uint8_t syncAddress;
    // When the reader last sent a batch of sync requests (milliseconds).
    std::atomic<uint64_t> syncSentMs;
    // The packet log ring, published once made so that the threads that
    // record look for it without a lock; it is used and freed only under
    // logMutex, which lives as long as the record.
    std::atomic<aPacketLog*> log;
    uint32_t logSize;
    aMutex* logMutex;
    aLinkPacketFilterProc userFilter;
    void* userFilterRef;
    aMutex* userFilterSema;
    std::atomic<bool> pooled;
    // Held from taking a packet off the outbound FIFO to the end of its
    // write, by the writer and by a put that writes itself, so that bytes go
    // out in queue order.
    std::mutex writeLock;
    // Held while reading the stream and working the inbound state (the
    // assembling packet, sync and heartbeat), by the reader thread or by a
    // caller that reads its own reply.
    std::mutex readLock;
    // Callers now waiting for a reply, and when the last one stopped
    // (milliseconds): while either is recent the reader thread stands aside.
    std::atomic<int> awaiting;
    std::atomic<uint64_t> awaitEndMs;
    // Times the connection was found broken or was replaced; the stream's
    // reconnect count as the reader last saw it, guarded by readLock.
    std::atomic<uint32_t> drops;
    uint32_t streamReconnects;
    // API calls now working on the record; its destroyer takes the entry out
    // of the table (so no call can find it any more) and then waits for this
    // to reach 0 before it frees anything.
    std::atomic<int32_t> holds;
    // Set by the destroyer, so that calls polling the status give up at once.
    std::atomic<bool> closing;
} aLink;

// One row of the link table: identity, sharing and the record.
typedef struct aLinkEntry {
    int32_t id;
    int32_t linkedId;
    aServer* server;
    int32_t ident0;
    int32_t ident1;
    int32_t ident2;
    int32_t type;
    int16_t use_count;
    aLink* link;
    struct aLinkEntry* next;
} aLinkEntry;

// Table operations, each under the table mutex "aLink_Managed". Entries are
// owned by the table until sExtractEntry or sDropUse hands one to its
// destroyer. The functions that return entry pointers are for a caller that
// knows no other thread can destroy the entry meanwhile (the destroyer
// itself, single-threaded set-up); every other caller goes through
// sHoldLink, sShareEntry and sDropUse, which do their look-up and change in
// one hold of the table mutex.

// New zeroed entry and record with the next id, at the head; 0 when memory runs out.
int32_t sCreate2(int32_t ident0, int32_t ident1, int32_t ident2, int32_t type);
int32_t sCreate(int32_t ident0, int32_t ident1, int32_t type);

aLinkEntry* sLookupEntryByID(int32_t id);
// First entry, newest first, with this ident0 and type.
aLinkEntry* sLookupEntryByIdentifier(int32_t ident0, int32_t type);
// First entry with all three identifiers, of any type.
aLinkEntry* sLookupEntryByTrident(int32_t ident0, int32_t ident1, int32_t ident2);

// Unlinks the entry from the table and returns it; null when absent.
aLinkEntry* sExtractEntry(int32_t id);

// Adds delta to the entry's use count and returns the new count.
int16_t sChangeUseCount(aLinkEntry* entry, int16_t delta);

// The entry's record, or null.
aLink* sGetLink(int32_t id);

// The entry's record with one more hold, or null without an entry or record.
// The record stays in memory until the matching sReleaseLink.
aLink* sHoldLink(int32_t id);
void sReleaseLink(aLink* link);

// How a creator recognises the existing link of its device: by ident0 and
// type, or by all three identifiers and type.
typedef enum { kLinkMatchIdentifier, kLinkMatchTrident } aLinkMatch;

// Finds the first entry of this identity and adds one use to it: aErrNone
// with its id, aErrNotFound when there is none, aErrBusy (no use added) when
// refuseServed is set and a sharing server is attached to it.
aErr sShareEntry(int32_t ident0, int32_t ident1, int32_t ident2, int32_t type, aLinkMatch match,
                 bool refuseServed, int32_t* id);

// Adds delta to the use count of the entry with this id; aErrNotFound without one.
aErr sChangeUseCountById(int32_t id, int16_t delta);

// Attaches server to the entry with this id, or with a null server detaches
// it: aErrNotFound without an entry, aErrBusy when another server is attached
// or when more than one user holds the link.
aErr sAttachServer(int32_t id, aServer* server);

// Sets the entry's linkedId (the link destroyed with it); aErrNotFound without one.
aErr sSetLinkedId(int32_t id, int32_t linkedId);

// Takes one use off the entry: aErrNotFound without an entry; otherwise
// aErrNone, and when that was the last use the entry is taken out of the
// table and handed over in *last (else *last is null).
aErr sDropUse(int32_t id, aLinkEntry** last);

// Keeps a link's record alive for the duration of one API call: a destroyer
// waits for every hold to end before it frees the record, so a call that
// found the record never touches freed memory, and an id whose link is gone
// finds nothing.
class LinkHold {
public:
    explicit LinkHold(int32_t id) : m_link(sHoldLink(id)) {}
    ~LinkHold() { sReleaseLink(m_link); }
    LinkHold(const LinkHold&) = delete;
    LinkHold& operator=(const LinkHold&) = delete;

    // The record when it is initialised, else null.
    aLink* valid() const { return m_link && m_link->check == aLINKCHECK ? m_link : nullptr; }
    aLink* record() const { return m_link; }

private:
    aLink* m_link;
};


// Frees an extracted entry and its record (the record's resources are the
// engine's to release first).
void sFreeEntry(aLinkEntry** entry);
