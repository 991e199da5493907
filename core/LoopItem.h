// LoopItem and LoopItemList: the intrusive link of one piece of loop work and
// the list head that the loop's lists (loop work, the ready list, held
// tasks) share.  An item belongs to whoever posts it: no list allocates or
// frees one, and an item is on one list at a time.  The lists take no lock;
// each owner says which thread may touch it.
#pragma once

#include <UsageEnvironment.hh>

namespace tarpon {

struct LoopItem {
    TaskFunc* proc = nullptr;
    void* clientData = nullptr;
    LoopItem* next = nullptr;
    LoopItem* prev = nullptr;
    bool linked = false;
};

class LoopItemList {
public:
    LoopItemList() { mHead.next = mHead.prev = &mHead; }
    LoopItemList(const LoopItemList&) = delete;
    LoopItemList& operator=(const LoopItemList&) = delete;
    // Unlinks what is left; the items stay their owners'.
    ~LoopItemList() { Clear(); }

    bool Empty() const { return mHead.next == &mHead; }
    LoopItem* Front() const { return Empty() ? nullptr : mHead.next; }
    LoopItem* Back() const { return Empty() ? nullptr : mHead.prev; }

    void PushBack(LoopItem* item) {
        item->prev = mHead.prev;
        item->next = &mHead;
        mHead.prev->next = item;
        mHead.prev = item;
        item->linked = true;
    }
    // From whichever list item is on.
    static void Remove(LoopItem* item) {
        item->prev->next = item->next;
        item->next->prev = item->prev;
        item->next = item->prev = nullptr;
        item->linked = false;
    }
    LoopItem* PopFront() {
        LoopItem* item = Front();
        if (item != nullptr) Remove(item);
        return item;
    }
    // Moves every item, in order, to the back of to.
    void MoveAllTo(LoopItemList& to) {
        while (LoopItem* item = PopFront()) to.PushBack(item);
    }
    void Clear() {
        while (PopFront() != nullptr) {
        }
    }

private:
    LoopItem mHead;
};

}  // namespace tarpon
