// The crash report writer: a process that meets a fatal signal (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT) appends a plain-text report next to its
// executable (<program>.RPT) with the exception code, the time, the fault
// address as module, segment and offset, and the call stack; then the
// handler that was installed before runs, and the signal ends the process.
// Every executable that links the framework installs it before main.
#pragma once

#include <signal.h>

namespace TorvikServer {
namespace WexCommon {

// Installs the handlers on an alternate stack for the calling thread; safe
// to call more than once. Run by the library's static initialisation.
void crashReportInstall();
// Puts back the handlers that were installed before (done at normal exit).
void crashReportUninstall();
// Gives the calling thread an alternate signal stack of its own, so a stack
// overflow on that thread can still be reported. Threads that never call it
// are reported too, except for a stack overflow.
bool crashReportThreadStack();
// The report file of this process.
const char* crashReportPath();
// The signal handler itself.
void crashReportFilter(int sig, siginfo_t* info, void* context);

}  // namespace WexCommon
}  // namespace TorvikServer
