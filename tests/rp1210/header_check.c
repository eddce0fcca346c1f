/* The public header must compile as C, as clients written in C include it, and its
 * pointer types must fit the functions it declares. */
#include "rp1210.h"

int HeaderCheck_Rp1210(void) {
  fxRP1210_ClientConnect connect = RP1210_ClientConnect;
  fxRP1210_ClientDisconnect disconnect = RP1210_ClientDisconnect;
  fxRP1210_ReadMessage read = RP1210_ReadMessage;
  fxRP1210_SendMessage send = RP1210_SendMessage;
  fxRP1210_SendCommand command = RP1210_SendCommand;
  fxRP1210_ReadVersion version = RP1210_ReadVersion;
  fxRP1210_ReadDetailedVersion detailed = RP1210_ReadDetailedVersion;
  fxRP1210_GetErrorMsg errorMsg = RP1210_GetErrorMsg;
  fxRP1210_GetLastErrorMsg lastError = RP1210_GetLastErrorMsg;
  fxRP1210_GetHardwareStatus status = RP1210_GetHardwareStatus;
  return connect && disconnect && read && send && command && version && detailed && errorMsg && lastError &&
         status && ERR_CLIENT_DISCONNECTED == 148;
}
