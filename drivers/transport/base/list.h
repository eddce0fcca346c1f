// Doubly linked list of opaque element pointers with one built-in cursor.
// The list does not lock: every owner guards a shared list with its own lock.
#pragma once

#include <cstdint>

struct List;

struct ListNode {
  ListNode *next;
  ListNode *prev;
  void *elem;
};

// Called with the node just before it is freed; the element is node->elem.
typedef void (*ListElemDestructor)(ListNode *node);

// Nonzero when elem matches key.
typedef int (*ListPredicate)(void *elem, void *key);

// The built-in cursor. It stays valid when the node it stands on (or the next one)
// is removed during the walk: the list moves the cursor on before freeing the node,
// so a callback may remove elements of the list it is being called from.
struct ListIter {
  List *list;
  ListNode *cur;
  ListNode *next;
  int active;
};

struct List {
  ListNode *head;
  ListNode *tail;
  uint32_t count;
  ListElemDestructor destructor;
  ListIter iter;
};

// The count of an absent list.
constexpr uint32_t LIST_NO_ELEMENTS = 0;
// ListIter_Next: moved on to the next element, or came to the end.
enum ListIterStep { LISTITER_END = 0, LISTITER_MOVED = 1 };

List *List_Create(ListElemDestructor destructor);
uint32_t List_Append(List *list, void *elem);
void List_Remove(List *list, void *elem);
void List_Clear(List *list);
void List_Destroy(List *list);
void *List_Find(List *list, ListPredicate pred, void *key);
uint32_t List_Count(const List *list);

ListIter *ListIter_Begin(List *list);
int ListIter_Next(ListIter *it);
void *ListIter_Get(const ListIter *it);
void ListIter_Free(ListIter *it);
