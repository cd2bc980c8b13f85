// A whole buffer to a file descriptor: the status document, the diagnostics
// writer's stream and the flight recorder's dump write the same way.
#ifndef VEXA_UTIL_WRITE_WHOLE_H
#define VEXA_UTIL_WRITE_WHOLE_H

#include <stddef.h>

// Writes para_size bytes from para_data to para_fd, again after EINTR; stops
// at the first failed or empty write. 0 when all were written, else the
// write's errno (EIO for a write of nothing).
int writeWhole(int para_fd, const char* para_data, size_t para_size);

#endif
