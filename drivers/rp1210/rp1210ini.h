// The RP1210 driver's ini and trace: it reads the drivers' ini from one fixed place under
// the data root, once per process, and writes its .tra trace into the data root's logs
// folder. Safe to call from any thread.
#pragma once

#define RP1210INI_PATH "C:\\ProgramData\\PELKO\\Apps\\Pelko J2534.ini"
#define RP1210INI_TRACE_DIR "C:\\ProgramData\\pelko\\logs"

// Reads the ini the first time it is called: "log_enable" = "1" opens the trace (unless
// it is open already), and its pairs are traced with their sections (nothing else of the
// file is kept). Later calls do nothing, so a change of the file takes effect in a new
// process; they do not wait for the first one to finish reading.
void RP1210_LoadIni(void);

// Forgets that the ini was read (a fresh process, for tests).
void RP1210Ini_Reset(void);
