/*
 * Keeps a doubly linked list of element pointers whose one built-in cursor (List::iter) survives
 * removals. List_Append and List_Unlink move the cursor's cur and next off a node before changing
 * it, so a walk started by ListIter_Begin may remove elements while it runs.
 */
#include "transport/base/list.h"

#include <cstdlib>
#include <new>

List *List_Create(ListElemDestructor destructor) {
  // Value-initialised, so head, tail, count and the cursor start null or zero.
  List *list = new (std::nothrow) List{};
  if (!list) return nullptr;
  list->destructor = destructor;
  list->iter.list = list;
  return list;
}

uint32_t List_Append(List *list, void *elem) {
  if (!list) return LIST_NO_ELEMENTS;
  ListNode *node = new (std::nothrow) ListNode{nullptr, list->tail, elem};
  // Out of memory: the element is not added and the old count comes back, not a grown one.
  if (!node) return list->count;
  if (list->tail) {
    list->tail->next = node;
  } else {
    list->head = node;
  }
  // A walk that already reached the old tail continues onto the new node.
  ListIter &it = list->iter;
  if (it.active && it.next == nullptr && it.cur != nullptr && it.cur == list->tail) it.next = node;
  list->tail = node;
  return ++list->count;
}

static void List_Unlink(List *list, ListNode *node) {
  ListIter &it = list->iter;
  // The cursor leaves the node before it is freed; a null cur makes ListIter_Get give null until
  // the next step.
  if (it.next == node) it.next = node->next;
  if (it.cur == node) it.cur = nullptr;
  if (node->prev) node->prev->next = node->next; else list->head = node->next;
  if (node->next) node->next->prev = node->prev; else list->tail = node->prev;
  list->count--;
  // The destructor runs once the node is unlinked and before it is deleted.
  if (list->destructor) list->destructor(node);
  delete node;
}

void List_Remove(List *list, void *elem) {
  if (!list) return;
  for (ListNode *n = list->head; n; n = n->next) {
    if (n->elem == elem) {
      List_Unlink(list, n);
      return;
    }
  }
}

void List_Clear(List *list) {
  if (!list) return;
  while (list->head) List_Unlink(list, list->head);
  list->count = 0;
}

void List_Destroy(List *list) {
  if (!list) return;
  List_Clear(list);
  delete list;
}

void *List_Find(List *list, ListPredicate pred, void *key) {
  if (!list || !list->head) return nullptr;
  // With no predicate the first element is the match.
  if (!pred) return list->head->elem;
  for (ListNode *n = list->head; n; n = n->next) {
    if (pred(n->elem, key)) return n->elem;
  }
  return nullptr;
}

uint32_t List_Count(const List *list) { return list ? list->count : LIST_NO_ELEMENTS; }
