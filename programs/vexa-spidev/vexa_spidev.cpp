// vexa-spidev: a spidev device node served from user space over FUSE, with
// the simulated bus co-processor of a station behind it, so that the link's
// device path (vexa-link --device) runs on a machine without SPI hardware.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "sim_far_end.h"
#include <vexa/frame_replay.h>
#include <vexa/output_path.h>
#include <vexa/spidev_device.h>
#include <vexa/spidev_fuse.h>
#include <vexa/vexa_version.h>

namespace {

// Serves a device file whose transfers are answered by a simulator or by a capture. Once the
// options are all parsed, main picks one of the two. For a capture, serveReplay loads and serves
// it by itself; for the simulator, main opens the far end, gives its peer and context to the
// device and hands both to serve. Both paths wait in spidevServe while the file is mounted,
// announce it through a ready callback and print closing counts afterwards. What they return
// becomes the exit status of the process.
const char* const kUsage = "Usage: vexa-spidev [OPTIONS] MOUNTPOINT STATION.xml\n"
                           "       vexa-spidev [OPTIONS] --replay FILE.pcap MOUNTPOINT\n"
                           "Mounts MOUNTPOINT (an existing directory) and serves one spidev device file\n"
                           "there, behind which stands the simulated bus co-processor of STATION.xml (its\n"
                           "nodes and its <simulation> section). Point vexa-link --device at the file.\n"
                           "Runs until SIGINT or SIGTERM, then unmounts.\n"
                           "\n"
                           "Device:\n"
                           "  --name NAME           the device file's name (default spidev0.0)\n"
                           "  --max-speed HZ        the clock the device starts with (default 1000000,\n"
                           "                        at least 3000); callers change it with\n"
                           "                        SPI_IOC_WR_MAX_SPEED_HZ (below 3000 Hz: EINVAL)\n"
                           "  --wire-time           hold each transfer for the time its bits take on the\n"
                           "                        wire at its clock (1024 bytes: 0.82 ms at 10 MHz), at\n"
                           "                        most 100 ms a transfer plus its delay (at most 10 ms),\n"
                           "                        at most 1 s a message\n"
                           "  --status-file FILE    write the device's settings (mode, bit order, bits per\n"
                           "                        word, clock) and counters to FILE whenever a setting\n"
                           "                        changes and at exit, with the simulator's counts;\n"
                           "                        FILE is replaced whole, so it must be a regular file\n"
                           "                        or a new name\n"
                           "  --allow-other         let other users open the file (FUSE's allow_other;\n"
                           "                        as a user, needs user_allow_other in /etc/fuse.conf)\n"
                           "\n"
                           "Simulator:\n"
                           "  --test-step           the link runs its test step (vexa-link --test-step):\n"
                           "                        the first CCU answers at the address it is given\n"
                           "  --seed N              seed of the faults and the noise (overrides the\n"
                           "                        station file's)\n"
                           "  --fault KIND=RATE[@REPLIES]\n"
                           "                        inject a fault into that share (0..1) of the replies;\n"
                           "                        KIND: no-reply crc crc-swap heartbeat head type length\n"
                           "                        frame-number other-type; REPLIES: management, data,\n"
                           "                        control or any, joined with ',' (default any); repeatable\n"
                           "\n"
                           "Replay (instead of the simulator; see docs/debugging.md):\n"
                           "  --replay FILE.pcap    answer each request with the next captured reply of the\n"
                           "                        same exchange in FILE (a capture of vexa-link\n"
                           "                        --capture), in capture order; the requests that differ\n"
                           "                        from the captured ones are listed at the stop. Run\n"
                           "                        vexa-link --device NODE --replay FILE against it to\n"
                           "                        have the engine's verdicts compared.\n"
                           "\n"
                           "  -h, --help            show this text and exit\n"
                           "  --version             print the program's version and exit\n"
                           "\n"
                           "Reaching the callers' transfer buffers needs root or CAP_SYS_PTRACE.\n"
                           "Exit status: 0 after a clean stop, 1 on a run-time error (FUSE missing or\n"
                           "the mount refused, the station file), 2 on a usage error or a capture that\n"
                           "cannot be replayed.\n";

// Returns the status for a usage error, so that main can print the reason and leave in one return
// statement.
int usage(const std::string& message)
{
    fprintf(stderr, "vexa-spidev: %s (see vexa-spidev --help)\n", message.c_str());
    return 2;
}

// Accepts a number only when the whole text is one and it lies within lo and hi, both included.
// The value at out is written on success alone, so a refused option leaves the caller's variable
// as it was.
bool parseUnsigned(const char* text, unsigned long long lo, unsigned long long hi, unsigned long long* out)
{
    // strtoull would take a leading minus and wrap the value around, turning "-1" into the largest
    // number there is, so it is refused first.
    if (!text || !*text || *text == '-') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose: "16" is 16, "0x10" is 16 and "010" is 8.
    const unsigned long long v = strtoull(text, &end, 0);
    // On overflow strtoull returns the largest value and sets errno, which is why errno is cleared
    // before the call. The end pointer catches text left over, as in "10k", where it stops at the
    // k.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    *out = v;
    return true;
}

// The text for the ready line, passed to the callback as its untyped context. In a replay, station
// holds the path of the capture.
struct Ready {
    std::string node;
    std::string station;
    std::string what;
};

void onReady(void* ctx)
{
    const Ready* r = static_cast<const Ready*>(ctx);
    fprintf(stderr, "vexa-spidev: serving %s: simulated co-processor of %s (%s)\n", r->node.c_str(), r->station.c_str(),
        r->what.c_str());
}

void onReadyReplay(void* ctx)
{
    const Ready* r = static_cast<const Ready*>(ctx);
    fprintf(
        stderr, "vexa-spidev: serving %s: replay of %s (%s)\n", r->node.c_str(), r->station.c_str(), r->what.c_str());
}

// Runs the device with the simulator behind it and returns the exit status. It owns neither the
// device nor the far end; main frees both after it returns.
int serve(SpidevDevice* dev, SimFarEnd* far, const SpidevMount& mount, const char* station,
    const std::string& statusFile, bool wireTime)
{
    dev->wireTime = wireTime;
    std::string node = mount.mountpoint;
    // A slash is added only where the mount point has none at its end, so "/tmp/spi" and
    // "/tmp/spi/" with the name spidev0.0 both give "/tmp/spi/spidev0.0".
    if (node.empty() || node.back() != '/') {
        node += '/';
    }
    node += mount.name;
    if (!statusFile.empty()) {
        dev->setStatusFile(statusFile, node);
        // Written once before mounting, so that a status file that cannot be written ends the run
        // before anything is served.
        if (dev->writeStatus("starting") < 0) {
            fprintf(stderr, "vexa-spidev: --status-file %s\n", dev->statusError().c_str());
            return 1;
        }
    }

    std::string error;
    Ready ready { node, station, simFarEndDescribe(far) };
    if (spidevServe(dev, mount, &error, onReady, &ready) < 0) {
        fprintf(stderr, "vexa-spidev: %s\n", error.c_str());
        // The result of this write is not looked at, since the run already ends with 1.
        dev->writeStatus("refused", simFarEndStatus(far));
        return 1;
    }
    // Read after serving has ended, so these are the totals of the whole run.
    const SpidevCounters n = dev->counters();
    fprintf(stderr, "vexa-spidev: unmounted %s after %llu messages, %llu bytes, %llu refused; %s\n", node.c_str(),
        (unsigned long long)n.messages, (unsigned long long)n.bytes, (unsigned long long)n.errors,
        dev->describe().c_str());
    // Unlike the first write, this one carries the simulator's counts. If it fails, an otherwise
    // normal stop still ends with 1.
    if (dev->writeStatus("stopped", simFarEndStatus(far)) < 0) {
        fprintf(stderr, "vexa-spidev: --status-file %s\n", dev->statusError().c_str());
        return 1;
    }
    return 0;
}

// These options have no short letter. Their values start at 256, above any character code, so that
// none can be mistaken for the 'h', ':' or '?' that getopt_long also returns.
enum {
    OPT_NAME = 256,
    OPT_MAX_SPEED,
    OPT_WIRE_TIME,
    OPT_STATUS_FILE,
    OPT_ALLOW_OTHER,
    OPT_TEST_STEP,
    OPT_SEED,
    OPT_FAULT,
    OPT_VERSION,
    OPT_REPLAY,
};

// --replay: the stand-in serves the capture; at the stop its request
// differences and one line of counts.
int serveReplay(const char* para_path, const SpidevMount& para_mount, const SpidevSettings& para_start,
    const std::string& para_status_file, bool para_wire_time)
{
    std::string error;
    // A capture that cannot be loaded ends with 2, the status of a usage error, while a later
    // failure to open the replay or to serve it ends with 1.
    ReplayCapture* capture = replayLoad(para_path, &error);
    if (!capture) {
        fprintf(stderr, "vexa-spidev: %s\n", error.c_str());
        return 2;
    }
    FrameReplay* replay = replayOpen(capture, ReplaySettings {}, &error);
    if (!replay) {
        fprintf(stderr, "vexa-spidev: %s\n", error.c_str());
        return 1;
    }
    SpidevDevice dev(&replaySpiPeer, replay, para_start);
    dev.wireTime = para_wire_time;
    std::string node = para_mount.mountpoint;
    if (node.empty() || node.back() != '/') {
        node += '/';
    }
    node += para_mount.name;
    if (!para_status_file.empty()) {
        dev.setStatusFile(para_status_file, node);
    }
    // The cycle count stands where the simulator's path puts its node counts, so both ready lines
    // have the same three parts.
    Ready ready { node, para_path, std::to_string(replayCycleCount(capture)) + " cycles" };
    int rc = 0;
    if (spidevServe(&dev, para_mount, &error, onReadyReplay, &ready) < 0) {
        fprintf(stderr, "vexa-spidev: %s\n", error.c_str());
        rc = 1;
    } else {
        // The differences and counts are held by the replay, so they are printed before it is
        // freed, and only when serving succeeded.
        replayWriteDifferences(replay, stderr, "vexa-spidev: ");
        ReplayCounters c;
        replayCounters(replay, &c);
        fprintf(stderr,
            "vexa-spidev: unmounted %s; replay %s: %llu requests, %llu replies served, %llu requests differ%s\n",
            node.c_str(), para_path, (unsigned long long)c.requests, (unsigned long long)c.replies,
            (unsigned long long)c.requestDifferences, c.usedUp ? "; capture used up" : "");
    }
    if (!para_status_file.empty()) {
        dev.writeStatus(rc == 0 ? "stopped" : "refused");
    }
    replayFree(replay);
    replayCaptureFree(capture);
    return rc;
}

} // namespace

// Options are only collected in the loop; what depends on several of them is checked after it, so
// their order on the command line does not matter.
int main(int argc, char** argv)
{
    SpidevMount mount;
    SpidevSettings start;
    SimFarEndOptions sim;
    bool wireTime = false;
    std::string statusFile;
    const char* replayFile = nullptr;

    static const option kLong[] = {
        { "name", required_argument, nullptr, OPT_NAME },
        { "max-speed", required_argument, nullptr, OPT_MAX_SPEED },
        { "wire-time", no_argument, nullptr, OPT_WIRE_TIME },
        { "status-file", required_argument, nullptr, OPT_STATUS_FILE },
        { "allow-other", no_argument, nullptr, OPT_ALLOW_OTHER },
        { "test-step", no_argument, nullptr, OPT_TEST_STEP },
        { "seed", required_argument, nullptr, OPT_SEED },
        { "fault", required_argument, nullptr, OPT_FAULT },
        { "help", no_argument, nullptr, 'h' },
        { "version", no_argument, nullptr, OPT_VERSION },
        { "replay", required_argument, nullptr, OPT_REPLAY },
        { nullptr, 0, nullptr, 0 },
    };
    // getopt's own messages are turned off because usage() prints them in this program's form. The
    // colon that opens the short option string makes a missing value come back as ':' and not as
    // '?', so it gets a message of its own.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", kLong, nullptr)) != -1) {
        // optarg is null for an option without a value, and a string must not be built from a null
        // pointer.
        const std::string arg = optarg ? optarg : "";
        unsigned long long v = 0;
        switch (c) {
        case 'h':
            fputs(kUsage, stdout);
            return 0;
        case OPT_VERSION:
            printf("%s\n", VEXA_VERSION_LINE("vexa-spidev"));
            return 0;
        case OPT_NAME:
            // The name becomes a single path component below the mount point. A slash would make
            // it several, and "." and ".." already mean directories.
            if (arg.empty() || arg.find('/') != std::string::npos || arg == "." || arg == "..") {
                return usage("--name " + arg + ": expected a file name");
            }
            mount.name = arg;
            break;
        case OPT_MAX_SPEED:
            // The upper bound is the largest 32-bit value, so the cast below loses nothing:
            // 4294967295 passes and 4294967296 is refused.
            if (!parseUnsigned(optarg, kSpidevMinSpeedHz, 0xFFFFFFFFull, &v)) {
                return usage("--max-speed " + arg + ": expected a clock in Hz, " + std::to_string(kSpidevMinSpeedHz)
                    + " or more");
            }
            start.maxSpeedHz = static_cast<uint32_t>(v);
            break;
        case OPT_WIRE_TIME:
            wireTime = true;
            break;
        case OPT_STATUS_FILE:
            statusFile = arg;
            break;
        case OPT_ALLOW_OTHER:
            mount.allowOther = true;
            break;
        case OPT_TEST_STEP:
            sim.run.testStep = true;
            break;
        case OPT_SEED:
            if (!parseUnsigned(optarg, 0, ~0ull, &v)) {
                return usage("--seed " + arg + ": expected a whole number from 0");
            }
            // Recorded apart from the value because 0 is a valid seed and could not also mean that
            // none was given.
            sim.run.seedGiven = true;
            sim.run.seed = v;
            break;
        // The braces keep the rule local to this case, so that no later label jumps into its
        // scope. Each --fault adds one more rule to the list.
        case OPT_FAULT: {
            SimFaultRule f;
            if (simFaultParse(optarg, &f) < 0) {
                return usage("--fault " + arg + ": expected KIND=RATE[@REPLIES], e.g. crc=0.01@data");
            }
            sim.run.faults.push_back(f);
            break;
        }
        case OPT_REPLAY:
            if (arg.empty()) {
                return usage("--replay: expected a capture file");
            }
            // Points into argv, which lasts as long as the process, so no copy is needed.
            replayFile = optarg;
            break;
        case ':':
            // A value can only be missing when the option is the last argument, and optind has
            // then moved just past it.
            return usage(std::string("option ") + argv[optind - 1] + " needs a value");
        default:
            return usage(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (replayFile) {
        // Refused rather than ignored: a replay takes its replies from the capture, and
        // serveReplay is not given these settings.
        if (sim.run.testStep || sim.run.seedGiven || !sim.run.faults.empty()) {
            return usage("--test-step, --seed and --fault are for the simulator, not with --replay");
        }
        // getopt_long has moved the plain arguments behind the options, so those from optind on
        // are the positional ones. With two of them the message names the second, argv[optind +
        // 1].
        if (argc - optind != 1) {
            return usage(argc - optind == 0
                    ? "no mount point given"
                    : std::string("one mount point only with --replay (") + argv[optind + 1] + " is one too many)");
        }
        mount.mountpoint = argv[optind];
        return serveReplay(replayFile, mount, start, statusFile, wireTime);
    }
    // A single argument is taken as the mount point, so the station file is then the one reported
    // missing.
    if (argc - optind < 2) {
        return usage(argc - optind == 0 ? "no mount point and no station file given" : "no station file given");
    }
    if (argc - optind > 2) {
        return usage(
            std::string("one mount point and one station file only (") + argv[optind + 2] + " is one too many)");
    }
    mount.mountpoint = argv[optind];
    sim.station = argv[optind + 1];
    std::string why;
    // Checked before the station is loaded, so that an unsuitable path is answered as a usage
    // error with status 2.
    if (!statusFile.empty() && checkOutputPath("--status-file", statusFile.c_str(), true, &why) < 0) {
        return usage(why);
    }

    std::string error;
    SimFarEnd* far = simFarEndOpen(sim, &error);
    if (!far) {
        fprintf(stderr, "vexa-spidev: %s\n", error.c_str());
        return 1;
    }
    // The device works on the simulator through the context pointer it gets here, which the far
    // end still owns. That is why the device is deleted first and the far end closed after it.
    SpidevDevice* dev = new SpidevDevice(simFarEndPeer(far), simFarEndContext(far), start);
    const int rc = serve(dev, far, mount, sim.station, statusFile, wireTime);
    delete dev;
    simFarEndClose(far);
    return rc;
}
