// The words vexa-link has for a device that fails: a failed transfer's errno
// as the view names it, and the one line the run ends with when the device is
// gone or the link has stalled. Apart from the supervisor, which decides when
// to stop, and from the wiring, so that the texts and their tests stay in one
// place.
#ifndef VEXA_STATE_DEVICE_FAILURE_H
#define VEXA_STATE_DEVICE_FAILURE_H

#include <stdint.h>

#include <string>

#include <vexa/snapshot.h>

// "ENOTCONN (Transport endpoint is not connected)"; "none" for 0.
std::string transferErrnoText(int para_errno);

// "vexa-link: SPI device DEV is gone: CAUSE; stopped after N cycles in T s\n",
// CAUSE the errno that says so, or the failures in a row and the last errno;
// from the final snapshot.
std::string deviceGoneLine(const char* para_device, const LinkSnapshot& para_final);

// "vexa-link: the link has stalled: cycle N has not ended in S s (...)\n".
std::string stallLine(uint64_t para_cycle, double para_seconds);

// Flushes standard output unless another thread holds it: after a stall the
// cycle thread may sit in a write to it (a pipe nobody reads).
void flushStdoutIfFree();

#endif
