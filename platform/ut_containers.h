// The DSP voice library's thread-safe containers, each guarded by its own
// semaphore (count 1): an AVL tree keyed by a signed 32-bit key, an
// intrusive singly linked list, and a fixed-capacity array kept sorted by
// an unsigned 32-bit key. They store the caller's pointers and never own
// the data behind them. The records are laid out here so that a caller can
// look at them, but only these operations change them.
#pragma once

#include <cstdint>

struct UtSem;

// ---- AVL tree

struct UtAvlNode {
  UtAvlNode* smaller;   // the child with the smaller keys
  UtAvlNode* larger;    // the child with the larger keys
  std::int8_t balance;  // height(larger) - height(smaller): -1, 0 or +1
  std::int32_t key;
  void* data;
};

// Zero when equal, positive when a has the larger key.
using UtAvlCompare = int (*)(const UtAvlNode* a, const UtAvlNode* b);

struct UtAvlTree {
  UtAvlNode* root;
  UtAvlCompare compare;
  UtSem* lock;
};

UtAvlTree* UT_CreateAVLTree();
// 0 when added; -1 for a NULL tree, no memory, or a key already present
// (the tree keeps the first data).
int UT_AVLInsert(UtAvlTree* tree, std::int32_t key, void* data);
// The key's data, or NULL.
void* UT_AVLSearch(UtAvlTree* tree, std::int32_t key);
// Unlinks and frees the key's node, not its data. A node with two children
// gives way to its in-order predecessor when it leans to the smaller side,
// else to its in-order successor.
void UT_AVLRemove(UtAvlTree* tree, std::int32_t key);
// Frees every node and the tree. Only when no other thread uses it.
void UT_FreeAVLTree(UtAvlTree* tree);

// ---- Intrusive list. A node is any record whose first member is a pointer,
// the link to the next node; the list never allocates or frees nodes.

struct UtList {
  void* head;
  void* tail;
  UtSem* lock;
};

UtList* UT_CreateList();
// Appends the node and clears its link.
void UT_AddToTail(UtList* list, void* node);
void UT_AddToFront(UtList* list, void* node);
// Unlinks the node if it is in the list (by identity).
void UT_RemoveNode(UtList* list, void* node);
// The head node, left in place, or NULL.
void* UT_GetFront(UtList* list);
// 1 when the list is empty or NULL, else 0.
int UT_IsListEmpty(UtList* list);
// Frees the list, not its nodes.
void UT_FreeList(UtList* list);

// ---- Sorted array

// The key a free item carries.
inline constexpr std::uint32_t UT_ARRAY_FREE_KEY = 0xFFFFFFFE;

struct UtArrayItem {
  std::uint32_t key;
  void* data;
};

// items[0 .. count-1] are in use, in ascending unsigned key order; the rest
// are free.
struct UtSortedArray {
  UtArrayItem* items;
  std::uint32_t capacity;
  std::uint32_t count;
  UtSem* lock;
};

UtSortedArray* UT_CreateSortedArray(std::uint32_t capacity);
// 0 when the item was copied in; -1 for NULL arguments or a full array.
int UT_AddElement(UtSortedArray* array, const UtArrayItem* item);
// The item with the key inside the array, or NULL. The pointer stays valid
// until the next add or remove.
UtArrayItem* UT_SearchElement(std::uint32_t key, UtSortedArray* array);
// 0 when the first item with the item's key was freed; -1 when none has it.
int UT_RemElement(UtSortedArray* array, const UtArrayItem* item);
void UT_FreeSortedArray(UtSortedArray* array);

// ---- Byte order

// 1 on a little-endian host.
int UT_IsLittleEndian();
// Swaps the word's four bytes in place on a big-endian host; a no-op on a
// little-endian one.
void VCORE_BigToLittleEndian(std::uint32_t* word);
