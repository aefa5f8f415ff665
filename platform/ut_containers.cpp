/*
 * Provides three containers for the utility module: an AVL tree by signed key, a linked list
 * threaded through the caller's nodes, and an array sorted by unsigned key. Each has a semaphore
 * of its own, created with count 1, which the operations hold through SemGuard while they touch
 * the contents. Most warnings are traced after the lock is given back. The containers free their
 * own nodes and slots, while the data and list nodes handed in stay with the caller.
 */
#include "platform/ut_containers.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/ut_os.h"
#include "platform/ut_trace.h"

namespace {

// Holds a container's lock for one operation, on every path out.
class SemGuard {
 public:
  // Remembers whether the wait succeeded, so that a failed one is not followed by a post that
  // would raise the count above 1.
  explicit SemGuard(UtSem* s) : s_(s), held_(UT_SemWait(s, UT_WAIT_FOREVER) == 0) {}
  ~SemGuard() {
    if (held_) UT_SemPost(s_);
  }
  SemGuard(const SemGuard&) = delete;
  SemGuard& operator=(const SemGuard&) = delete;

 private:
  UtSem* s_;
  bool held_;
};

// A warning of the utility module, printed while its level allows.
void Traced(const char* format, std::int32_t key) __attribute__((format(printf, 1, 0)));
void Traced(const char* format, std::int32_t key) {
  if (UT_TraceLevels[UT_MOD_UT] <= 4) UT_Trace(UT_MOD_UT, 4, format, key);
}
void Traced(const char* text) {
  if (UT_TraceLevels[UT_MOD_UT] <= 4) UT_Trace(UT_MOD_UT, 4, "%s", text);
}
// Details need a level of 1 or less, warnings one of 4 or less, so at level 3 only the warnings
// appear.
void TraceDetail(const char* text) {
  if (UT_TraceLevels[UT_MOD_UT] <= 1) UT_Trace(UT_MOD_UT, 1, "%s", text);
}

// ---------------------------------------------------------------- AVL tree

// A three-way comparison: a plain subtraction would overflow for keys more
// than 2^31 apart and misorder them.
int CompareKeys(const UtAvlNode* a, const UtAvlNode* b) { return (a->key > b->key) - (a->key < b->key); }

UtAvlNode* Find(const UtAvlTree* t, const UtAvlNode* probe) {
  UtAvlNode* n = t->root;
  while (n) {
    // The node is the first argument, so a positive result means its key is the larger one and the
    // search goes to the smaller side.
    const int c = t->compare(n, probe);
    if (c == 0) return n;
    n = c > 0 ? n->smaller : n->larger;
  }
  return nullptr;
}

// A balance is the height of the larger side minus that of the smaller side. It is -1, 0 or 1 at
// rest and reaches 2 either way only until Rebalance has run, so it fits in eight bits.
std::int8_t Bal(int v) { return static_cast<std::int8_t>(v); }

// The larger-key child rises.
UtAvlNode* RotateToSmaller(UtAvlNode* p) {
  UtAvlNode* r = p->larger;
  p->larger = r->smaller;
  r->smaller = p;
  // The new balances follow from the old ones without measuring heights, and p must be done first
  // because r's uses it. With p at 2 and r at 1 both become 0; with r at 0, which happens after a
  // removal, p becomes 1 and r -1.
  p->balance = Bal(p->balance - 1 - std::max<int>(r->balance, 0));
  r->balance = Bal(r->balance - 1 + std::min<int>(p->balance, 0));
  return r;
}

// The smaller-key child rises.
UtAvlNode* RotateToLarger(UtAvlNode* p) {
  UtAvlNode* l = p->smaller;
  p->smaller = l->larger;
  l->larger = p;
  // The mirror image: p at -2 and l at -1 both become 0.
  p->balance = Bal(p->balance + 1 - std::min<int>(l->balance, 0));
  l->balance = Bal(l->balance + 1 + std::max<int>(p->balance, 0));
  return l;
}

// p leans by two: a single or a double rotation; the new subtree root.
UtAvlNode* Rebalance(UtAvlNode* p) {
  if (p->balance > 0) {
    // A child that leans the other way is turned first, or the single rotation would only move the
    // excess across. Inserting 1, 3, 2 leaves 1 at 2 and 3 at -1: 2 rises above 3, then above 1,
    // and all three end at 0.
    if (p->larger->balance < 0) p->larger = RotateToLarger(p->larger);
    return RotateToSmaller(p);
  }
  if (p->smaller->balance > 0) p->smaller = RotateToSmaller(p->smaller);
  return RotateToLarger(p);
}

// True when the subtree grew in height.
bool InsertAt(UtAvlNode*& p, UtAvlNode* n, UtAvlCompare cmp) {
  if (!p) {
    p = n;
    return true;
  }
  // Equal keys would go to the larger side, but UT_AVLInsert searches first and never brings one
  // here.
  if (cmp(p, n) <= 0) {
    if (!InsertAt(p->larger, n, cmp)) return false;
    p->balance = Bal(p->balance + 1);
  } else {
    if (!InsertAt(p->smaller, n, cmp)) return false;
    p->balance = Bal(p->balance - 1);
  }
  // At 0 the shorter side has caught up and the height is as before, so the nodes above need no
  // change.
  if (p->balance == 0) return false;
  if (p->balance == 1 || p->balance == -1) return true;
  p = Rebalance(p);
  // After an insertion the rotation brings the subtree back to its former height, so the growth
  // ends here.
  return false;
}

// One side of p lost a level (delta +1: the smaller side, -1: the larger);
// true when p's subtree is now lower.
bool SideShrank(UtAvlNode*& p, int delta) {
  p->balance = Bal(p->balance + delta);
  // The node was even before, and the other side still sets the height.
  if (p->balance == 1 || p->balance == -1) return false;
  if (p->balance == 0) return true;
  p = Rebalance(p);
  // A rotation after a removal lowers the subtree only if it ends even. If the taller child was
  // even itself, the new root is left at 1 or -1 and the height stays.
  return p->balance == 0;
}

UtAvlNode* UnlinkMax(UtAvlNode*& p, bool& shrunk) {
  // The largest node has no larger child, so its smaller subtree, perhaps empty, can take its
  // place. The node keeps its old links; RemoveAt overwrites them.
  if (!p->larger) {
    UtAvlNode* n = p;
    p = p->smaller;
    shrunk = true;
    return n;
  }
  UtAvlNode* n = UnlinkMax(p->larger, shrunk);
  if (shrunk) shrunk = SideShrank(p, -1);
  return n;
}

UtAvlNode* UnlinkMin(UtAvlNode*& p, bool& shrunk) {
  if (!p->smaller) {
    UtAvlNode* n = p;
    p = p->larger;
    shrunk = true;
    return n;
  }
  UtAvlNode* n = UnlinkMin(p->smaller, shrunk);
  if (shrunk) shrunk = SideShrank(p, +1);
  return n;
}

// Unlinks the probe's node below p; the node, or NULL when absent.
UtAvlNode* RemoveAt(UtAvlNode*& p, const UtAvlNode* probe, UtAvlCompare cmp, bool& shrunk) {
  if (!p) {
    shrunk = false;
    return nullptr;
  }
  const int c = cmp(p, probe);
  if (c != 0) {
    const bool smaller = c > 0;
    UtAvlNode* n = RemoveAt(smaller ? p->smaller : p->larger, probe, cmp, shrunk);
    // Passes the loss of height upwards one level at a time; once a level reports no loss, the
    // nodes above it keep their balance.
    if (shrunk) shrunk = SideShrank(p, smaller ? +1 : -1);
    return n;
  }
  UtAvlNode* target = p;
  if (!p->smaller || !p->larger) {
    p = p->smaller ? p->smaller : p->larger;
    shrunk = true;
    return target;
  }
  // Two children: the predecessor stands in when the node leans to the
  // smaller side, the successor otherwise, taking over children and balance.
  const bool pred = p->balance < 0;
  UtAvlNode* r = pred ? UnlinkMax(p->smaller, shrunk) : UnlinkMin(p->larger, shrunk);
  // Links are copied only after r is unlinked, since that may have changed target's child. If r
  // was that child itself, target already points to what stood below r, and r does not become its
  // own child.
  r->smaller = target->smaller;
  r->larger = target->larger;
  r->balance = target->balance;
  p = r;
  // r carries target's old balance, which does not yet count the level its side may have lost.
  if (shrunk) shrunk = SideShrank(p, pred ? +1 : -1);
  return target;
}

// Recurses into the smaller side and loops along the larger one, whose link is read before the
// node is deleted. The data pointers are not followed.
void FreeNodes(UtAvlNode* n) {
  while (n) {
    FreeNodes(n->smaller);
    UtAvlNode* next = n->larger;
    delete n;
    n = next;
  }
}

// -------------------------------------------------------------------- list

void* LinkOf(void* node) {
  // The link lives in the first bytes of the caller's node, one pointer long, whatever type the
  // node has. Copying the bytes avoids reading it through a pointer of the wrong type.
  void* next;
  std::memcpy(&next, node, sizeof next);
  return next;
}

void SetLink(void* node, void* next) { std::memcpy(node, &next, sizeof next); }

}  // namespace

UtAvlTree* UT_CreateAVLTree() {
  auto* t = new (std::nothrow) UtAvlTree{nullptr, CompareKeys, nullptr};
  if (!t) return nullptr;
  t->lock = UT_CreateSem(1);
  if (!t->lock) {
    UT_ErrorLog(UT_MOD_UT, "UT_CreateAVLTree : SemInit failed so tree can not be created");
    delete t;
    return nullptr;
  }
  return t;
}

int UT_AVLInsert(UtAvlTree* tree, std::int32_t key, void* data) {
  if (!tree) return -1;
  // Allocated before the lock is taken, to keep the locked part short; a node whose key is already
  // there is deleted again below, and the stored data stays as it was.
  auto* n = new (std::nothrow) UtAvlNode{nullptr, nullptr, 0, key, data};
  if (!n) return -1;
  bool present;
  {
    SemGuard g(tree->lock);
    present = Find(tree, n) != nullptr;
    if (!present) InsertAt(tree->root, n, tree->compare);
  }
  if (present) {
    delete n;
    Traced("The key =% d is already present in the AVL Tree\n", key);
    return -1;
  }
  return 0;
}

void* UT_AVLSearch(UtAvlTree* tree, std::int32_t key) {
  if (!tree) {
    Traced("Tree Pointer passed is invalid\n");
    return nullptr;
  }
  UtAvlNode probe{nullptr, nullptr, 0, key, nullptr};
  SemGuard g(tree->lock);
  const UtAvlNode* n = Find(tree, &probe);
  // NULL means either that the key is absent or that NULL was stored with it.
  return n ? n->data : nullptr;
}

void UT_AVLRemove(UtAvlTree* tree, std::int32_t key) {
  if (!tree) {
    Traced("Tree Pointer passed is invalid\n");
    return;
  }
  UtAvlNode probe{nullptr, nullptr, 0, key, nullptr};
  UtAvlNode* n;
  {
    SemGuard g(tree->lock);
    bool shrunk = false;
    n = RemoveAt(tree->root, &probe, tree->compare, shrunk);
  }
  if (!n) {
    Traced("The key =% d is not present in the AVL Tree.\n", key);
    return;
  }
  // Only the tree's node goes; the data it pointed to is still the caller's.
  delete n;
}

void UT_FreeAVLTree(UtAvlTree* tree) {
  if (!tree) {
    Traced("The pointer of AVL tree passed to free memoryis NULL");
    return;
  }
  UtAvlNode* root = tree->root;
  tree->root = nullptr;
  FreeNodes(root);
  UtSem* lock = tree->lock;
  UT_SemWait(lock, UT_WAIT_FOREVER);
  delete tree;
  UT_SemPost(lock);
  UT_DeleteSem(lock);
}

UtList* UT_CreateList() {
  auto* l = new (std::nothrow) UtList{nullptr, nullptr, nullptr};
  if (!l) {
    Traced("Memory couldn't be alloted to linked list");
    return nullptr;
  }
  l->lock = UT_CreateSem(1);
  if (!l->lock) {
    UT_ErrorLog(UT_MOD_UT, "UT_CreateList : SemInit failed so List can not be created");
    delete l;
    return nullptr;
  }
  return l;
}

void UT_AddToTail(UtList* list, void* node) {
  if (!list) {
    UT_ErrorLog(UT_MOD_UT, "UT_AddToTail: Adding to null list\n");
    return;
  }
  if (!node) {
    Traced("Node passed to UT_AddToTail is NULL");
    return;
  }
  SemGuard g(list->lock);
  // The new tail must end the chain, so whatever link the node had from earlier use is cleared. A
  // node that is still in a list must not be added, as this would cut off what follows it.
  SetLink(node, nullptr);
  if (list->tail) {
    SetLink(list->tail, node);
  } else {
    list->head = node;
  }
  list->tail = node;
}

void UT_AddToFront(UtList* list, void* node) {
  if (!list) return;
  if (!node) {
    Traced("Node passed to UT_AddToFront is NULL");
    return;
  }
  SemGuard g(list->lock);
  SetLink(node, list->head);
  list->head = node;
  // In an empty list the first node is the tail as well; without this the next UT_AddToTail would
  // replace the head and lose it.
  if (!list->tail) list->tail = node;
}

void UT_RemoveNode(UtList* list, void* node) {
  if (!list) return;
  if (!node) {
    Traced("Node passed to UT_RemoveNode was NULL");
    return;
  }
  bool empty;
  {
    SemGuard g(list->lock);
    empty = !list->head;
    void* prev = nullptr;
    for (void* n = list->head; n; prev = n, n = LinkOf(n)) {
      // Nodes are matched by address, not content. One that is not in the list changes nothing and
      // is not reported, unless the list is empty.
      if (n != node) continue;
      void* next = LinkOf(n);
      if (prev) {
        SetLink(prev, next);
      } else {
        list->head = next;
      }
      // Removing the last node moves the tail back to the one before it, or to NULL when it was
      // the only one, to agree with head.
      if (list->tail == n) list->tail = prev;
      break;
    }
  }
  if (empty) Traced("Linked list is EMPTY");
}

void* UT_GetFront(UtList* list) {
  if (!list) {
    Traced("Pointer to linked list is NULL");
    return nullptr;
  }
  void* head;
  {
    SemGuard g(list->lock);
    // Only looks: the node stays in the list until UT_RemoveNode takes it out.
    head = list->head;
  }
  if (!head) Traced("Uninitialized link list");
  return head;
}

int UT_IsListEmpty(UtList* list) {
  if (!list) return 1;
  SemGuard g(list->lock);
  return list->head ? 0 : 1;
}

void UT_FreeList(UtList* list) {
  if (!list) return;
  // Kept aside because the list that holds the pointer is deleted before the semaphore is posted
  // and deleted. The nodes still linked are not freed.
  UtSem* lock = list->lock;
  UT_SemWait(lock, UT_WAIT_FOREVER);
  delete list;
  UT_SemPost(lock);
  UT_DeleteSem(lock);
}

UtSortedArray* UT_CreateSortedArray(std::uint32_t capacity) {
  auto* a = new (std::nothrow) UtSortedArray{nullptr, capacity, 0, nullptr};
  if (!a) return nullptr;
  // A capacity of 0 still asks for one item, so that a NULL here means the allocation failed.
  a->items = static_cast<UtArrayItem*>(UT_Calloc(capacity ? capacity : 1, sizeof(UtArrayItem)));
  if (!a->items) {
    delete a;
    return nullptr;
  }
  for (std::uint32_t i = 0; i < capacity; ++i) a->items[i] = {UT_ARRAY_FREE_KEY, nullptr};
  a->lock = UT_CreateSem(1);
  if (!a->lock) {
    UT_ErrorLog(UT_MOD_UT, "UT_CreateSortedArray : SemInit failed so array can not be created");
    std::free(a->items);
    delete a;
    return nullptr;
  }
  return a;
}

// Items move by shifting rather than by sorting the free key into place, so
// a real key of 0xFFFFFFFE or above stays in the array like any other.
int UT_AddElement(UtSortedArray* array, const UtArrayItem* item) {
  if (!array || !item) {
    Traced("Array passed for adding an element was NULL");
    return -1;
  }
  {
    SemGuard g(array->lock);
    if (array->count < array->capacity) {
      UtArrayItem* begin = array->items;
      UtArrayItem* end = begin + array->count;
      // Finds the place behind all equal keys, so duplicates keep the order they were added in: 20
      // added to 10, 20, 20, 30 goes to index 3 and only 30 moves.
      UtArrayItem* at = std::upper_bound(begin, end, item->key,
                                         [](std::uint32_t k, const UtArrayItem& it) { return k < it.key; });
      // The ranges overlap, hence memmove; the check of count against capacity guarantees the free
      // slot at the end.
      std::memmove(at + 1, at, static_cast<std::size_t>(end - at) * sizeof(UtArrayItem));
      *at = *item;
      ++array->count;
      return 0;
    }
  }
  Traced("Array passed is already full");
  return -1;
}

UtArrayItem* UT_SearchElement(std::uint32_t key, UtSortedArray* array) {
  TraceDetail("UT_SearchElement Entry\n");
  if (!array) {
    TraceDetail("UT_SearchElement Exit - Failure\n");
    return nullptr;
  }
  UtArrayItem* found = nullptr;
  bool empty;
  {
    SemGuard g(array->lock);
    empty = array->count == 0;
    // With no items count - 1 would wrap to the largest unsigned value, so the search is skipped.
    if (!empty) {
      std::uint32_t low = 0;
      std::uint32_t high = array->count - 1;
      while (low <= high) {
        const std::uint32_t mid = low + (high - low) / 2;
        const std::uint32_t k = array->items[mid].key;
        if (k == key) {
          // Points into the array itself, so a later add or remove can shift another item into
          // this slot. Among equal keys it is the one the halving meets first, not necessarily the
          // oldest.
          found = &array->items[mid];
          break;
        }
        if (key > k) {
          low = mid + 1;
        } else {
          // high is unsigned and would wrap below 0, keeping the loop alive. Looking for 5 in 10,
          // 20, 30 tries 20, then 10 at index 0, and stops here.
          if (mid == 0) break;
          high = mid - 1;
        }
      }
    }
  }
  if (empty) {
    TraceDetail("UT_SearchElement Exit - No Element in the List\n");
  } else {
    TraceDetail(found ? "UT_SearchElement Exit - SUCCESS\n" : "UT_SearchElement Exit - Failure\n");
  }
  return found;
}

int UT_RemElement(UtSortedArray* array, const UtArrayItem* item) {
  if (!array || !item) return -1;
  {
    SemGuard g(array->lock);
    UtArrayItem* begin = array->items;
    UtArrayItem* end = begin + array->count;
    // Only the key is compared, not the data, and of several equal keys the first one goes.
    UtArrayItem* at = std::find_if(begin, end, [item](const UtArrayItem& it) { return it.key == item->key; });
    if (at != end) {
      std::memmove(at, at + 1, static_cast<std::size_t>(end - at - 1) * sizeof(UtArrayItem));
      // The slot left over at the end is marked free again, as UT_CreateSortedArray set it.
      end[-1] = {UT_ARRAY_FREE_KEY, nullptr};
      --array->count;
      return 0;
    }
  }
  UT_ErrorLog(UT_MOD_UT, "UT_RemElement: Element not found\n");
  return -1;
}

void UT_FreeSortedArray(UtSortedArray* array) {
  if (!array) return;
  UtSem* lock = array->lock;
  UT_SemWait(lock, UT_WAIT_FOREVER);
  // Frees the slots only; the data the items point to is left alone.
  std::free(array->items);
  delete array;
  UT_SemPost(lock);
  UT_DeleteSem(lock);
}

int UT_IsLittleEndian() { return std::endian::native == std::endian::little ? 1 : 0; }

void VCORE_BigToLittleEndian(std::uint32_t* word) {
  // A little-endian host returns here with the word unchanged; the swap below is for big-endian
  // hosts.
  if (!word || UT_IsLittleEndian()) return;
  if (UT_TraceLevels[UT_MOD_VCORE] <= 1) UT_Trace(UT_MOD_VCORE, 1, "VCORE_BigToLittleEndian: Swaping \n");
  // Worked on a copy, byte by byte: 0x11223344 gives 0x11, 0x2200, 0x330000 and 0x44000000,
  // together 0x44332211.
  const std::uint32_t w = *word;
  *word = (w >> 24) | ((w >> 8) & 0xFF00U) | ((w << 8) & 0xFF0000U) | (w << 24);
}
