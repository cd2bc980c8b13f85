// The control socket's option (--control-socket PATH|none).
#include "options.h"

namespace {

// Parses one option into ControlSettings, as either a socket's path or the wish for no socket; the
// table at the end offers the parser and settings().
int parseControlSocket(void* s, const char* arg, std::string* error)
{
    ControlSettings& c = *static_cast<ControlSettings*>(s);
    if (!*arg) {
        *error = "--control-socket: expected a socket's path, or none";
        return -1;
    }
    c.noControlSocket = std::string(arg) == "none";
    // Both fields are set each time, so the last of several --control-socket options counts. A
    // socket file really called none can be given as ./none.
    c.controlSocket = c.noControlSocket ? nullptr : arg;
    return 1;
}

const LinkOption kOptions[] = {
    { "control-socket", 0, "PATH", 215,
        "answer vexa-linkctl on the Unix socket PATH (mode 0660;\n"
        "default under systemd: $RUNTIME_DIRECTORY/INSTANCE.sock,\n"
        "INSTANCE the station file's name without .xml; none:\n"
        "no socket)",
        parseControlSocket },
};

void* settings(LinkOptions* para_opt)
{
    return static_cast<ControlSettings*>(para_opt);
}

} // namespace

const LinkOptionTable kControlOptions = { kOptions, sizeof kOptions / sizeof kOptions[0], settings, nullptr, 0 };
