// The port drivers of the system, in the order a bus registers them: the socket, serial and
// pipe modules go before, between and after the misc module (sock, tty, misc, pipe). Whoever
// assembles a system hands this table to PortBus_Create; the bus itself names no driver.
#pragma once

struct DrvModule;

enum { PORTDRIVERS_COUNT = 4 };

extern const DrvModule *const PortDrivers_Standard[PORTDRIVERS_COUNT];
