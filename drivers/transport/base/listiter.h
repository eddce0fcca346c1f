// The list's built-in cursor: one walk at a time over a List, under the lock that guards
// the list. It lives in the list record (List::iter).
#pragma once

struct List;
struct ListNode;

// The built-in cursor. It stays valid when the node it stands on (or the next one)
// is removed during the walk: the list moves the cursor on before freeing the node,
// so a callback may remove elements of the list it is being called from.
struct ListIter {
  List *list;
  ListNode *cur;
  ListNode *next;
  int active;
};

// ListIter_Next: moved on to the next element, or came to the end.
enum ListIterStep { LISTITER_END = 0, LISTITER_MOVED = 1 };

ListIter *ListIter_Begin(List *list);
int ListIter_Next(ListIter *it);
void *ListIter_Get(const ListIter *it);
void ListIter_Free(ListIter *it);
