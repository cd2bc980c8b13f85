// Serving a SpidevDevice as one file of a FUSE mount.
//
// Apart from the device because it is the only part that knows libfuse: the
// mount, the file system of one directory and one node, and the loop that
// answers the kernel until a stop signal or an unmount.
#ifndef VEXA_SPIDEV_SPIDEV_FUSE_H
#define VEXA_SPIDEV_SPIDEV_FUSE_H

#include <string>

#include <vexa/spidev_device.h>

struct SpidevMount {
    std::string mountpoint; // an existing directory
    std::string name = "spidev0.0"; // the node's file name in it
    bool allowOther = false; // let other users open it (FUSE's allow_other)
};

// Mounts, calls para_ready (when given) once the node can be opened, and
// answers the kernel until SIGINT, SIGTERM or SIGHUP arrives or the mount is
// taken away, then unmounts. 1 after a clean stop; -1 when FUSE is missing or
// the mount is refused, with one line saying why in *para_error. The three
// signals are blocked in the calling thread from the start and stay blocked
// on return (a second one cannot cut the stop short); call it from the
// program's only thread, or block them in every other thread first.
int spidevServe(SpidevDevice* para_dev, const SpidevMount& para_mount, std::string* para_error,
    void (*para_ready)(void*) = nullptr, void* para_ctx = nullptr);

#endif
