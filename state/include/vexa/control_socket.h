// The control socket of a running vexa-link: a Unix stream socket (AF_UNIX,
// mode 0660: root and the socket's group only) on which a client
// (vexa-linkctl) sends one request line and gets one answer line back, a
// JSON object, after which the connection is closed. The protocol is in
// docs/vexa-linkctl.md, "The control socket".
//
// The server has a thread of its own with normal scheduling; it never takes
// the link: the handler answers from the snapshots it keeps and hands what
// must be done under the link (a reset, a dump) to the supervisor's thread.
// One client at a time; a request line longer than CONTROL_REQUEST_MAX, or
// not complete within CONTROL_READ_SECONDS, gets an error answer.
#ifndef VEXA_HOST_CONTROL_SOCKET_H
#define VEXA_HOST_CONTROL_SOCKET_H

#include <sys/types.h>

#include <pthread.h>

#include <string>

constexpr int CONTROL_REQUEST_MAX = 512;
constexpr double CONTROL_READ_SECONDS = 2.0;

// Who asked: the peer's credentials (SO_PEERCRED).
struct ControlPeer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The answer to one request line (without its newline): one JSON object,
// on one line, into *para_answer.
typedef void (*ControlHandler)(
    void* para_ctx, const std::string& para_request, const ControlPeer& para_peer, std::string* para_answer);

class ControlSocket {
public:
    ControlSocket() = default;
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;
    ~ControlSocket();

    // Binds para_path (a socket left by a run that ended is replaced; one a
    // live server answers on is not) with mode 0660. 1, or -1 with the
    // reason in lastError().
    int open(const std::string& para_path);
    // The thread that serves requests, after open(). 1 or -1.
    int start(ControlHandler para_handler, void* para_ctx);
    // Ends the thread (a request in progress is answered first, within
    // CONTROL_READ_SECONDS) and removes the socket's name.
    void stop();
    const std::string& lastError() const { return error_; }
    const std::string& path() const { return path_; }

private:
    static void* threadMain(void* para_self);
    void serve();
    void answer(int para_fd);

    std::string path_;
    std::string error_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    bool started_ = false;
    pthread_t thread_ {};
    ControlHandler handler_ = nullptr;
    void* ctx_ = nullptr;
};

#endif
