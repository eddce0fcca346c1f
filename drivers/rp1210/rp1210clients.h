// RP1210 client ids: small numbers (0-127) standing for the ChannelIDs of the channels
// that clients connected. RP1210 reports errors as codes from 128 up through the same
// return value, so a client id must never reach them. Safe to call from any thread.
#pragma once

#define RP1210CLIENTS_MAX 128

struct RP1210Clients;

RP1210Clients *RP1210Clients_Create(void);
void RP1210Clients_Destroy(RP1210Clients *clients);

// Gives channelId a free client id: the lowest free one from 1 up, then 0 (so the first
// client id is 1). RP1210_ERR_CLIENT_AREA_FULL when all 128 are taken.
long RP1210Clients_Add(RP1210Clients *clients, unsigned long channelId);

// The ChannelID of clientId into *channelId: 0, or RP1210_ERR_INVALID_CLIENT_ID when the
// id is out of range or free.
long RP1210Clients_Find(RP1210Clients *clients, long clientId, unsigned long *channelId);

// Client ids in use.
long RP1210Clients_Count(RP1210Clients *clients);

// Frees clientId: 0, or RP1210_ERR_INVALID_CLIENT_ID as for Find.
long RP1210Clients_Remove(RP1210Clients *clients, long clientId);
