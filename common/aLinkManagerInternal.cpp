/* The link registry: entries newest first, identifiers never reused. */

#include "aLinkManagerInternal.h"

#include <new>

namespace {

// One mutex guards the list, the identifier counter and both counts of an entry. useCount tells
// how many users share the connection and decides when the entry leaves the list; holds tells who
// may still touch the record's memory and decides when it is freed. A call that acquired a record
// can therefore finish with it after the link was unlisted.
struct Registry {
    std::mutex lock; /* "aLink_Managed" */
    aLinkEntry* head = nullptr;
    uint32_t nextId = 1;
};

Registry& sRegistry() {
    static Registry* registry = new Registry(); /* outlives every static destructor */
    return *registry;
}

aLinkEntry* sFindLocked(Registry& r, uint32_t link) {
    if (link == 0) return nullptr;
    for (aLinkEntry* e = r.head; e; e = e->next)
        if (e->id == link) return e;
    return nullptr;
}

void sUnlistLocked(Registry& r, aLinkEntry* entry) {
    // Walking the pointers that lead to the entries, not the entries themselves, lets the head be
    // unlinked like any other.
    for (aLinkEntry** p = &r.head; *p; p = &(*p)->next) {
        if (*p == entry) {
            *p = entry->next;
            break;
        }
    }
    entry->next = nullptr;
    entry->listed = false;
}

}  // namespace

uint32_t aLinkManager_Register(uint32_t key1, uint32_t key2, uint32_t key3, uint32_t kind) {
    aLinkEntry* entry = new (std::nothrow) aLinkEntry();
    aLinkRecord* record = new (std::nothrow) aLinkRecord();
    if (!entry || !record) {
        delete entry;
        delete record;
        return 0;
    }
    entry->key1 = key1;
    entry->key2 = key2;
    entry->key3 = key3;
    entry->kind = kind;
    entry->link = record;
    // This hold is the registry's own and lasts while the entry is listed; useCount stays 0 until
    // a use is added.
    entry->holds = 1;
    entry->listed = true;
    record->entry = entry;
    Registry& r = sRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    entry->id = r.nextId++;
    record->id = entry->id;
    entry->next = r.head;
    r.head = entry;
    return entry->id;
}

aLinkRecord* aLinkManager_Acquire(uint32_t link) {
    Registry& r = sRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    aLinkEntry* e = sFindLocked(r, link);
    if (!e) return nullptr;
    // Finding the entry and taking the hold under one lock keeps a concurrent last release from
    // freeing the record in between.
    ++e->holds;
    return e->link;
}

void aLinkManager_Release(aLinkRecord* record) {
    if (!record) return;
    aLinkEntry* entry = record->entry;
    Registry& r = sRegistry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        // Zero is reached only after unlisting, so nobody can find the entry any more and it is
        // deleted outside the lock. With one call in progress holds is 2: the teardown's release
        // and the call's own bring it to 0, in either order.
        if (--entry->holds > 0) return;
    }
    delete record;
    delete entry;
}

uint32_t aLinkManager_Share(uint32_t key1, uint32_t kind, bool refuseServed, bool* refused) {
    if (refused) *refused = false;
    Registry& r = sRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (aLinkEntry* e = r.head; e; e = e->next) {
        if (e->key1 != key1 || e->kind != kind) continue;
        // The newest match decides: a served one ends the search with 0, even if an older entry
        // would match too.
        if (refuseServed && e->server) {
            if (refused) *refused = true;
            return 0;
        }
        ++e->useCount;
        return e->id;
    }
    return 0;
}

aErr aLinkManager_AddUse(uint32_t link) {
    Registry& r = sRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    aLinkEntry* e = sFindLocked(r, link);
    if (!e) return aErrParam;
    ++e->useCount;
    return aErrNone;
}

aErr aLinkManager_DropUse(uint32_t link, aLinkRecord** last) {
    *last = nullptr;
    Registry& r = sRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    aLinkEntry* e = sFindLocked(r, link);
    if (!e) return aErrParam;
    // From 2 the count falls to 1 and the link stays listed; from 1, or from an unused 0, the
    // entry is unlisted.
    if (--e->useCount > 0) return aErrNone;
    /* The registry's hold passes to the caller. */
    sUnlistLocked(r, e);
    *last = e->link;
    return aErrNone;
}

aLinkRecord* aLinkManager_Unlist(uint32_t link) {
    Registry& r = sRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    aLinkEntry* e = sFindLocked(r, link);
    if (!e) return nullptr;
    // holds is left unchanged, so the caller inherits the registry's hold and must release it.
    sUnlistLocked(r, e);
    return e->link;
}

aErr aLinkManager_SetServer(uint32_t link, void* server, void (*destroy)(void** server)) {
    Registry& r = sRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    aLinkEntry* e = sFindLocked(r, link);
    if (!e) return aErrParam;
    e->server = server;
    e->serverDestroy = destroy;
    return aErrNone;
}

aErr aLinkManager_SetUnderlying(uint32_t link, uint32_t underlying) {
    Registry& r = sRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    aLinkEntry* e = sFindLocked(r, link);
    if (!e) return aErrParam;
    // Only the identifier is stored; no use is added to the underlying link here.
    e->underlying = underlying;
    return aErrNone;
}

int aLinkManager_GetUseCount(uint32_t link) {
    Registry& r = sRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    aLinkEntry* e = sFindLocked(r, link);
    return e ? e->useCount : -1;
}
