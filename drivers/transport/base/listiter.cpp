/*
 * Drives the list's single built-in cursor: Begin points next at the head, each Next moves cur
 * onto the saved next, and Free ends the walk so List_Append stops extending it.
 */
#include "transport/base/listiter.h"

#include "transport/base/list.h"

ListIter *ListIter_Begin(List *list) {
  if (!list) return nullptr;
  ListIter &it = list->iter;
  it.list = list;
  it.cur = nullptr;
  it.next = list->head;
  it.active = 1;
  return &it;
}

int ListIter_Next(ListIter *it) {
  if (!it || !it->active) return LISTITER_END;
  it->cur = it->next;
  if (!it->cur) return LISTITER_END;
  it->next = it->cur->next;
  return LISTITER_MOVED;
}

void *ListIter_Get(const ListIter *it) {
  return (it && it->cur) ? it->cur->elem : nullptr;
}

void ListIter_Free(ListIter *it) {
  if (!it) return;
  it->cur = nullptr;
  it->next = nullptr;
  it->active = 0;
}
