// Doubly linked list of opaque element pointers with one built-in cursor.
// The list does not lock: every owner guards a shared list with its own lock.
#pragma once

#include <cstdint>

#include "transport/base/listiter.h"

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

struct List {
  ListNode *head;
  ListNode *tail;
  uint32_t count;
  ListElemDestructor destructor;
  ListIter iter;
};

// The count of an absent list.
constexpr uint32_t LIST_NO_ELEMENTS = 0;

List *List_Create(ListElemDestructor destructor);
uint32_t List_Append(List *list, void *elem);
void List_Remove(List *list, void *elem);
void List_Clear(List *list);
void List_Destroy(List *list);
void *List_Find(List *list, ListPredicate pred, void *key);
uint32_t List_Count(const List *list);
