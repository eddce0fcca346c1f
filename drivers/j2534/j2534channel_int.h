// What the channel engine's three files share: j2534channel.cpp (protocol tables, life
// cycle, fields), j2534channel_rx.cpp (the receive half: the VCI's receive callback, the
// receive queue and ReadMsgs) and j2534channel_tx.cpp (the transmit half: WriteMsgs).
#pragma once

#include <cstdint>

#include "j2534/j2534channel.h"

// ISO 15765 (ISO15765, ISO15765_PS): a message sent owes its reader a transmit-done
// indication.
bool J2534Channel_IsIsoTp(uint32_t protocolId);
// Pops every entry of q and frees it with freeOne. The caller holds the queue's lock.
void J2534Channel_FreeQueue(ArrQueue *q, void (*freeOne)(void *));
// freeOne for queues of J2534RxEntry.
void J2534Channel_FreeQueuedRx(void *entry);
