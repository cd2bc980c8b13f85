// The FUSE file system of the spidev stand-in: one directory, one node.
#define FUSE_USE_VERSION 35
#include <vexa/spidev_fuse.h>

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_log.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

struct Served {
    SpidevDevice* dev;
    std::string path; // "/" + name
    std::string name;
    uid_t uid;
    gid_t gid;
};

// libfuse's own complaints, kept for our one line instead of its several.
std::string gFuseMessage;

void keepFuseMessage(enum fuse_log_level, const char* fmt, va_list ap)
{
    char line[512];
    vsnprintf(line, sizeof line, fmt, ap);
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    if (s.rfind("fuse: ", 0) == 0) {
        s.erase(0, 6);
    }
    if (!s.empty()) {
        gFuseMessage = s;
    }
}

Served* served()
{
    return static_cast<Served*>(fuse_get_context()->private_data);
}

void* fsInit(struct fuse_conn_info*, struct fuse_config* cfg)
{
    // Every read and write is a transfer: nothing may be cached or merged.
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 1.0;
    cfg->entry_timeout = 1.0;
    return fuse_get_context()->private_data;
}

int fsGetattr(const char* path, struct stat* st, struct fuse_file_info*)
{
    Served* s = served();
    memset(st, 0, sizeof *st);
    st->st_uid = s->uid;
    st->st_gid = s->gid;
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (s->path == path) {
        // A regular file: FUSE cannot serve a character device's ioctls.
        st->st_mode = S_IFREG | 0660;
        st->st_nlink = 1;
        return 0;
    }
    return -ENOENT;
}

int fsReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*, enum fuse_readdir_flags)
{
    if (strcmp(path, "/") != 0) {
        return -ENOTDIR;
    }
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, served()->name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int fsOpen(const char* path, struct fuse_file_info* fi)
{
    Served* s = served();
    if (s->path != path) {
        return -ENOENT;
    }
    fi->direct_io = 1;
    fi->nonseekable = 1;
    // A spidev node has nothing to flush on close: without a FLUSH request a
    // caller's close, or its exit, never waits for this server, also while
    // it is stopped (the release that follows is not waited for).
    fi->noflush = 1;
    s->dev->opened();
    return 0;
}

int fsTruncate(const char* path, off_t, struct fuse_file_info*)
{
    // O_TRUNC on a device node does nothing.
    return served()->path == path ? 0 : -ENOENT;
}

int fsRead(const char*, char* buf, size_t size, off_t, struct fuse_file_info*)
{
    return served()->dev->read(reinterpret_cast<uint8_t*>(buf), size);
}

int fsWrite(const char*, const char* buf, size_t size, off_t, struct fuse_file_info*)
{
    return served()->dev->write(reinterpret_cast<const uint8_t*>(buf), size);
}

int fsIoctl(const char*, unsigned int cmd, void*, struct fuse_file_info*, unsigned int flags, void* data)
{
    // A 32-bit caller on a 64-bit kernel (FUSE_IOCTL_COMPAT) needs nothing
    // else: the transfer record is the same 32 bytes, the commands the same.
    (void)flags;
    return served()->dev->ioctl(cmd, data, fuse_get_context()->pid);
}

} // namespace

namespace {

// Answers the kernel until a stop signal comes through para_signal_fd or the
// mount is taken away; 0, or a negative errno when reading the requests
// failed. One thread: messages reach the far end in the order callers sent
// them. The stop signals are read from a signalfd in the same poll as the
// requests, so one that comes while a request is being answered is seen at
// once (a handler that only sets a flag would leave the loop asleep in its
// next read until another request came).
int serveUntilStopped(struct fuse_session* para_se, int para_signal_fd)
{
    struct fuse_buf buf;
    memset(&buf, 0, sizeof buf);
    pollfd p[2] = { { fuse_session_fd(para_se), POLLIN, 0 }, { para_signal_fd, POLLIN, 0 } };
    int rc = 0;
    while (!fuse_session_exited(para_se)) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            rc = -errno;
            break;
        }
        if (p[1].revents & POLLIN) {
            signalfd_siginfo info;
            if (read(para_signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                break;
            }
        }
        if (p[0].revents == 0) {
            continue;
        }
        const int res = fuse_session_receive_buf(para_se, &buf);
        if (res == -EINTR || res == -EAGAIN) {
            continue;
        }
        if (res <= 0) {
            rc = res; // 0: unmounted from outside
            break;
        }
        fuse_session_process_buf(para_se, &buf);
    }
    free(buf.mem);
    return rc;
}

} // namespace

int spidevServe(SpidevDevice* para_dev, const SpidevMount& para_mount, std::string* para_error,
    void (*para_ready)(void*), void* para_ctx)
{
    struct stat st;
    if (stat(para_mount.mountpoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *para_error = para_mount.mountpoint + ": not a directory to mount on";
        return -1;
    }
    if (access("/dev/fuse", F_OK) != 0) {
        *para_error = std::string("FUSE is not available here: /dev/fuse: ") + strerror(errno);
        return -1;
    }
    if (para_mount.name.empty() || para_mount.name.find('/') != std::string::npos || para_mount.name == "."
        || para_mount.name == "..") {
        *para_error = "device name '" + para_mount.name + "': expected a file name";
        return -1;
    }

    Served s { para_dev, "/" + para_mount.name, para_mount.name, geteuid(), getegid() };
    struct fuse_operations ops;
    memset(&ops, 0, sizeof ops);
    ops.init = fsInit;
    ops.getattr = fsGetattr;
    ops.readdir = fsReaddir;
    ops.open = fsOpen;
    ops.truncate = fsTruncate;
    ops.read = fsRead;
    ops.write = fsWrite;
    ops.ioctl = fsIoctl;

    std::string opts = "fsname=vexa-spidev,subtype=spidev";
    if (para_mount.allowOther) {
        opts += ",allow_other";
    }
    char prog[] = "vexa-spidev";
    char dashO[] = "-o";
    std::string optsCopy = opts;
    char* argv[] = { prog, dashO, optsCopy.data(), nullptr };
    struct fuse_args args = FUSE_ARGS_INIT(3, argv);

    // The stop signals are blocked from before the mount and taken from a
    // signalfd by the loop: none is lost between the mount and the loop, and
    // none ends the program without its unmount. They stay blocked after the
    // stop, so that a second one cannot cut the unmount and the final lines
    // short.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    const int sfd = signalfd(-1, &stops, SFD_CLOEXEC);
    if (sfd < 0) {
        *para_error = std::string("cannot take SIGINT and SIGTERM: ") + strerror(errno);
        fuse_opt_free_args(&args);
        return -1;
    }
    // A caller gone mid-reply must not end the server.
    signal(SIGPIPE, SIG_IGN);

    fuse_set_log_func(keepFuseMessage);
    gFuseMessage.clear();
    struct fuse* f = fuse_new(&args, &ops, sizeof ops, &s);
    if (!f) {
        fuse_opt_free_args(&args);
        close(sfd);
        *para_error = "cannot start FUSE: " + (gFuseMessage.empty() ? std::string("fuse_new failed") : gFuseMessage);
        return -1;
    }
    if (fuse_mount(f, para_mount.mountpoint.c_str()) != 0) {
        *para_error = "cannot mount on " + para_mount.mountpoint + ": "
            + (gFuseMessage.empty() ? std::string("mount refused") : gFuseMessage);
        fuse_destroy(f);
        fuse_opt_free_args(&args);
        close(sfd);
        return -1;
    }
    if (para_ready) {
        para_ready(para_ctx);
    }
    // A stop that comes while a message is held for its wire time ends the
    // hold, so the loop sees it at once.
    para_dev->stopFd = sfd;
    const int rc = serveUntilStopped(fuse_get_session(f), sfd);
    para_dev->stopFd = -1;
    fuse_unmount(f);
    fuse_destroy(f);
    fuse_opt_free_args(&args); // what parsing the options allocated
    close(sfd);
    if (rc < 0) {
        *para_error = std::string("serving the mount failed: ") + strerror(-rc);
        return -1;
    }
    return 1;
}
