/*
 * Keeps the process-wide link table, a singly linked list of entries with the newest at the head,
 * each pairing a device identity with its engine record and use count. Every operation takes the
 * table mutex for the whole of its look-up and change, and that mutex is made once on first use.
 * Entries leave the list only through sExtractEntry or sDropUse, which hand them to the caller;
 * sFreeEntry then deletes the record and the entry.
 */
#include "aLinkManagerInternal.h"

#include <mutex>
#include <new>

namespace {

struct LinkTable {
    aLinkEntry* head = nullptr;
    // Starts at 1 and only counts up, so 0 never names a link and no id is handed out twice.
    int32_t nextId = 1;
    aMutex* mutex = nullptr;
};

LinkTable _links;
std::once_flag _linksOnce;

aMutex* tableMutex() {
    // call_once makes the mutex exactly once even when the first table calls race on several
    // threads.
    std::call_once(_linksOnce, [] { _links.mutex = aMutex_Create("aLink_Managed"); });
    return _links.mutex;
}

// Holds the table mutex for one table operation.
class TableLock {
public:
    TableLock() : m_mutex(tableMutex()) { aMutex_Lock(m_mutex); }
    ~TableLock() { aMutex_Unlock(m_mutex); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    aMutex* m_mutex;
};

aLinkEntry* findById(int32_t id) {
    for (aLinkEntry* e = _links.head; e; e = e->next)
        if (e->id == id) return e;
    return nullptr;
}

// Returns the address of the pointer that refers to the match (the head or the previous entry's
// next), so unlinkAt can remove it without tracking a predecessor; null when absent.
aLinkEntry** findLinkTo(int32_t id) {
    for (aLinkEntry** at = &_links.head; *at; at = &(*at)->next)
        if ((*at)->id == id) return at;
    return nullptr;
}

aLinkEntry* unlinkAt(aLinkEntry** at) {
    aLinkEntry* entry = *at;
    *at = entry->next;
    // Clearing next keeps the handed-over entry from reaching back into the table.
    entry->next = nullptr;
    return entry;
}

}  // namespace

int32_t sCreate2(int32_t ident0, int32_t ident1, int32_t ident2, int32_t type) {
    auto* entry = new (std::nothrow) aLinkEntry{};
    auto* link = new (std::nothrow) aLink{};
    // Both objects are made before the lock is taken; if either allocation fails, both are deleted
    // and nothing enters the table. The entry's use_count starts at 0.
    if (!entry || !link) {
        delete entry;
        delete link;
        return 0;
    }
    entry->ident0 = ident0;
    entry->ident1 = ident1;
    entry->ident2 = ident2;
    entry->type = type;
    entry->link = link;
    // Only id assignment and insertion are locked; the fields are set first, so the entry is
    // complete when another thread can find it.
    TableLock lock;
    entry->id = _links.nextId++;
    link->id = entry->id;
    entry->next = _links.head;
    _links.head = entry;
    return entry->id;
}

int32_t sCreate(int32_t ident0, int32_t ident1, int32_t type) {
    return sCreate2(ident0, ident1, 0, type);
}

aLinkEntry* sLookupEntryByID(int32_t id) {
    TableLock lock;
    return findById(id);
}

aLinkEntry* sLookupEntryByIdentifier(int32_t ident0, int32_t type) {
    TableLock lock;
    for (aLinkEntry* e = _links.head; e; e = e->next)
        if (e->ident0 == ident0 && e->type == type) return e;
    return nullptr;
}

aLinkEntry* sLookupEntryByTrident(int32_t ident0, int32_t ident1, int32_t ident2) {
    TableLock lock;
    for (aLinkEntry* e = _links.head; e; e = e->next)
        if (e->ident0 == ident0 && e->ident1 == ident1 && e->ident2 == ident2) return e;
    return nullptr;
}

aLinkEntry* sExtractEntry(int32_t id) {
    TableLock lock;
    aLinkEntry** at = findLinkTo(id);
    return at ? unlinkAt(at) : nullptr;
}

int16_t sChangeUseCount(aLinkEntry* entry, int16_t delta) {
    if (!entry) return 0;
    TableLock lock;
    entry->use_count = static_cast<int16_t>(entry->use_count + delta);
    return entry->use_count;
}

aLink* sGetLink(int32_t id) {
    TableLock lock;
    aLinkEntry* entry = findById(id);
    return entry ? entry->link : nullptr;
}

aLink* sHoldLink(int32_t id) {
    TableLock lock;
    aLinkEntry* entry = findById(id);
    if (!entry || !entry->link) return nullptr;
    // The hold is counted under the table mutex, so it is in place before any later extraction of
    // the entry can happen.
    entry->link->holds.fetch_add(1);
    return entry->link;
}

void sReleaseLink(aLink* link) {
    if (link) link->holds.fetch_sub(1);
}

aErr sShareEntry(int32_t ident0, int32_t ident1, int32_t ident2, int32_t type, aLinkMatch match,
                 bool refuseServed, int32_t* id) {
    if (!id) return aErrParam;
    *id = 0;
    TableLock lock;
    for (aLinkEntry* e = _links.head; e; e = e->next) {
        // The newest matching entry wins. With kLinkMatchIdentifier, ident1 and ident2 are
        // ignored, and a served first match returns aErrBusy without looking further.
        if (e->ident0 != ident0 || e->type != type) continue;
        if (match == kLinkMatchTrident && (e->ident1 != ident1 || e->ident2 != ident2)) continue;
        if (refuseServed && e->server) return aErrBusy;
        ++e->use_count;
        *id = e->id;
        return aErrNone;
    }
    return aErrNotFound;
}

aErr sChangeUseCountById(int32_t id, int16_t delta) {
    TableLock lock;
    aLinkEntry* entry = findById(id);
    if (!entry) return aErrNotFound;
    entry->use_count = static_cast<int16_t>(entry->use_count + delta);
    return aErrNone;
}

aErr sAttachServer(int32_t id, aServer* server) {
    TableLock lock;
    aLinkEntry* entry = findById(id);
    if (!entry) return aErrNotFound;
    // Attaching the same server again succeeds, and a null server always detaches.
    if (server && entry->server && entry->server != server) return aErrBusy;
    // A link that another user already holds would lose its replies to the
    // server.
    if (server && !entry->server && entry->use_count > 1) return aErrBusy;
    entry->server = server;
    return aErrNone;
}

aErr sSetLinkedId(int32_t id, int32_t linkedId) {
    TableLock lock;
    aLinkEntry* entry = findById(id);
    if (!entry) return aErrNotFound;
    entry->linkedId = linkedId;
    return aErrNone;
}

aErr sDropUse(int32_t id, aLinkEntry** last) {
    if (!last) return aErrParam;
    *last = nullptr;
    TableLock lock;
    aLinkEntry** at = findLinkTo(id);
    if (!at) return aErrNotFound;
    // A count of 2 drops to 1 and the entry stays; a count of 1 drops to 0 and the entry is
    // unlinked into *last. An entry still at 0 uses goes to -1 and is unlinked too.
    if (--(*at)->use_count <= 0) *last = unlinkAt(at);
    return aErrNone;
}

void sFreeEntry(aLinkEntry** entry) {
    if (!entry || !*entry) return;
    delete (*entry)->link;
    delete *entry;
    *entry = nullptr;
}
