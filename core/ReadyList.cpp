// The loop's ready list: loop-thread items run within the current or next step.
#include "core/ReadyList.h"

namespace tarpon {

void CReadyList::Post(LoopItem* item) {
    TARPON_DCHECK_LOOP_THREAD(mChecker);
    if (!item->linked) mItems.PushBack(item);
}

void CReadyList::Cancel(LoopItem* item) {
    TARPON_DCHECK_LOOP_THREAD(mChecker);
    if (item->linked) LoopItemList::Remove(item);
}

void CReadyList::PostAll(LoopItemList& held) {
    TARPON_DCHECK_LOOP_THREAD(mChecker);
    held.MoveAllTo(mItems);
}

LoopItem* CReadyList::TakeNext() { return mItems.PopFront(); }

}  // namespace tarpon
