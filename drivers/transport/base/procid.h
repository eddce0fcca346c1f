#pragma once

#include <sys/types.h>

// This process's id without a system call: taken when the library loads and renewed in the
// child of every fork (an atfork handler), so a record made before a fork tells a child
// apart from its parent at the cost of a load.
pid_t ProcId_Self();
