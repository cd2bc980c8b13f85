// The control socket: one request line in, one JSON answer line out.
#include <vexa/control_socket.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

double monotonicSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Whether a server answers on para_address now.
bool live(const sockaddr_un& para_address)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // The connection is closed without a request; a server built on this class sees the end of
    // input with nothing read and sends no answer.
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&para_address), sizeof para_address) == 0;
    close(fd);
    return ok;
}

// Builds the JSON error object without its newline, which answer() adds. Quotes and backslashes
// are escaped and control characters become spaces, so the answer stays on one line.
std::string errorAnswer(const std::string& para_why)
{
    std::string out = "{\"ok\":false,\"error\":\"";
    for (char c : para_why) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c >= 0x20 ? c : ' ';
    }
    return out + "\"}";
}

} // namespace

ControlSocket::~ControlSocket()
{
    stop();
}

int ControlSocket::open(const std::string& para_path)
{
    path_ = para_path;
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // One byte of sun_path stays free for the terminating zero that the memset left there.
    if (para_path.empty() || para_path.size() >= sizeof address.sun_path) {
        error_ = "the socket's name is empty or longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes";
        return -1;
    }
    memcpy(address.sun_path, para_path.c_str(), para_path.size());
    struct stat st;
    // lstat does not follow a symbolic link, so a link at this path counts as not a socket and is
    // refused, not removed.
    if (lstat(para_path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error_ = "exists and is not a socket";
            return -1;
        }
        // bind fails on a name that exists, so an old socket has to go first, but only after the
        // probe shows that nobody answers on it.
        if (live(address)) {
            error_ = "another vexa-link answers on it";
            return -1;
        }
        unlink(para_path.c_str()); // left by a run that ended
    }
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        error_ = strerror(errno);
        return -1;
    }
    // Made 0660 from the start: no moment in which another user may connect.
    const mode_t old = umask(0117);
    const int bound = bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Kept at once, because the calls that follow may change errno. The umask belongs to the whole
    // process and is put back straight after the bind.
    const int err = errno;
    umask(old);
    if (bound < 0 || chmod(para_path.c_str(), 0660) < 0 || listen(listenFd_, 4) < 0) {
        error_ = strerror(bound < 0 ? err : errno);
        close(listenFd_);
        listenFd_ = -1;
        return -1;
    }
    // Lets stop() end a poll that has no timeout: one write makes this descriptor readable. If it
    // cannot be made, listenFd_ stays open until stop() closes it.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        error_ = strerror(errno);
        return -1;
    }
    return 1;
}

// Needs an open() that succeeded. The handler and its context are set before the thread exists,
// and the handler then runs on that thread, not on the caller's.
int ControlSocket::start(ControlHandler para_handler, void* para_ctx)
{
    handler_ = para_handler;
    ctx_ = para_ctx;
    const int err = pthread_create(&thread_, nullptr, threadMain, this);
    if (err != 0) {
        error_ = std::string("cannot start its thread: ") + strerror(err);
        return -1;
    }
    started_ = true;
    return 1;
}

// The thread is woken and joined before its descriptors are closed, since serve() uses them until
// it returns. A client being answered is finished first, so this can wait. A second call finds
// nothing to do; a call from the handler would have the thread join itself.
void ControlSocket::stop()
{
    if (started_) {
        const uint64_t one = 1;
        if (write(wakeFd_, &one, sizeof one) < 0) {
            // the eventfd cannot be full after one write
        }
        pthread_join(thread_, nullptr);
        started_ = false;
    }
    // Only a socket this object bound is unlinked; after an open() refused because another server
    // answers, that server's socket stays.
    if (listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
        unlink(path_.c_str());
    }
    if (wakeFd_ >= 0) {
        close(wakeFd_);
        wakeFd_ = -1;
    }
}

void* ControlSocket::threadMain(void* para_self)
{
    sigset_t all;
    // With every signal blocked here, those sent to the process are handled by its other threads.
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    static_cast<ControlSocket*>(para_self)->serve();
    return nullptr;
}

// Serves one client at a time; further ones wait in the listen queue until answer() returns.
void ControlSocket::serve()
{
    for (;;) {
        pollfd p[2] = { { listenFd_, POLLIN, 0 }, { wakeFd_, POLLIN, 0 } };
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Looked at before the listening socket, so a stop is not held up by clients still queued.
        if (p[1].revents) {
            return;
        }
        if (!(p[0].revents & POLLIN)) {
            continue;
        }
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue; // the client gave up, or no descriptor is free: the next one
        }
        answer(fd);
        close(fd);
    }
}

// Handles one request per connection: reads up to a newline or the end of input, calls the handler
// once, and sends one line back. A timeout or an overlong line gets an error answer without
// reaching the handler.
void ControlSocket::answer(int para_fd)
{
    ControlPeer peer;
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(para_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        peer.pid = cred.pid;
        peer.uid = cred.uid;
        peer.gid = cred.gid;
    }
    char buf[CONTROL_REQUEST_MAX + 1];
    size_t have = 0;
    // One deadline for the whole request, so a client sending a byte at a time does not gain more
    // time with each byte.
    const double until = monotonicSeconds() + CONTROL_READ_SECONDS;
    std::string reply;
    bool complete = false;
    while (!complete) {
        const double left = until - monotonicSeconds();
        pollfd p = { para_fd, POLLIN, 0 };
        // The cast cuts off fractions of a millisecond; the 1 added keeps 0.4 ms from becoming a
        // poll that returns at once.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) {
            reply = errorAnswer("no complete request line within 2 s");
            break;
        }
        // One byte of buf is held back for the zero written after the loop.
        const ssize_t n = read(para_fd, buf + have, sizeof buf - 1 - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (have == 0) {
                return; // nothing asked
            }
            complete = true; // the last line without its newline
            break;
        }
        have += static_cast<size_t>(n);
        complete = memchr(buf, '\n', have) != nullptr;
        if (!complete && have == sizeof buf - 1) {
            reply = errorAnswer("a request line is at most 512 bytes");
            break;
        }
    }
    if (complete) {
        buf[have] = '\0';
        // Cuts at the first line end, so "status\r\n" becomes "status" and whatever follows the
        // first line is ignored.
        std::string line(buf, strcspn(buf, "\r\n"));
        handler_(ctx_, line, peer, &reply);
    }
    reply += '\n';
    // A client that does not read its answer is given up after a while.
    timeval tv = { static_cast<time_t>(CONTROL_READ_SECONDS), 0 };
    setsockopt(para_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    for (size_t at = 0; at < reply.size();) {
        // MSG_NOSIGNAL turns a client that has hung up into an error return; otherwise SIGPIPE
        // would be raised. A send may take only part of the reply, so the loop goes on from at.
        const ssize_t n = send(para_fd, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        at += static_cast<size_t>(n);
    }
}
