// What the VCI's event services (sid 96, mvcievt96.h; sid 98, mvcievt98.h) share: their
// listener lists. Their events come as unsolicited messages with cmd 255.
//
// Listeners are called on a copy of a list, outside the lock, so a listener may add or
// remove listeners; a removal waits for the calls that run on other threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "transport/base/list.h"
#include "transport/service/mvcisvc.h"

// Results of adding a listener.
enum MvciEvtResult {
  MVCIEVT_OK = 0,
  MVCIEVT_ERR_ARG = -1,  // no service, no listener
  MVCIEVT_ERR_NO_MEMORY = -2,
};

// The private part of an event service record.
struct MvciEvtLists {
  std::mutex lock;
  std::condition_variable idle;  // the last running round of calls ended
  List *lists[2] = {nullptr, nullptr};
  int busy = 0;  // rounds of calls running now
};

// A service record with nLists listener lists whose elements the destructor frees (none
// for bare function pointers); null when out of memory.
MvciSvc *MvciEvt_NewSvc(Mvci *mvci, Drv211 *drv, MvciSvcHandler handler, int nLists, ListElemDestructor destructor);
void MvciEvt_FreeSvc(MvciSvc *svc);
MvciEvtLists *MvciEvt_ListsOf(MvciSvc *svc);

// Appends elem to list `which`.
int MvciEvt_Add(MvciSvc *svc, int which, void *elem);
// Removes the elements of list `which` that match; returns when no round of calls runs on
// another thread.
void MvciEvt_Remove(MvciSvc *svc, int which, const std::function<bool(void *)> &match);

// The elements of list `which`. When there are any, a round of calls begins: end it with
// MvciEvt_EndCalls, and make the calls inside a MvciEvtCalling scope.
std::vector<void *> MvciEvt_Snapshot(MvciEvtLists *lists, int which);
void MvciEvt_EndCalls(MvciEvtLists *lists);

// Marks this thread as calling the listeners of lists, so that a listener which removes a
// listener does not wait for its own round.
class MvciEvtCalling {
 public:
  explicit MvciEvtCalling(const MvciEvtLists *lists);
  ~MvciEvtCalling();
  MvciEvtCalling(const MvciEvtCalling &) = delete;
  MvciEvtCalling &operator=(const MvciEvtCalling &) = delete;

 private:
  const MvciEvtLists *outer_;
};
