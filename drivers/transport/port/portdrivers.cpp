/*
 * Lists the standard port driver modules, in the order a bus registers them.
 */
#include "transport/port/portdrivers.h"

#include "transport/port/miscdrv.h"
#include "transport/port/pipedrv.h"
#include "transport/port/sockdrv.h"
#include "transport/port/ttydrv.h"

const DrvModule *const PortDrivers_Standard[PORTDRIVERS_COUNT] = {
    &SockDrv_Module,
    &TtyDrv_Module,
    &MiscDrv_Module,
    &PipeDrv_Module,
};
