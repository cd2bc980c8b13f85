// vexa-linkctl: one request to a running vexa-link over its control socket
// (docs/vexa-linkctl.md), its answer shown as text for people or, with
// --json, as the JSON object the socket gave.
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <vexa/vexa_version.h>

namespace {

using nlohmann::json;

// An answer that has not come within this long: the instance is not answering.
constexpr int ANSWER_SECONDS = 10;
// Searched when no socket is named, and the base of the path built from an instance name.
constexpr const char* RUN_DIRECTORY = "/run/vexa-link";

const char kUsage[] = "Usage: vexa-linkctl [--socket PATH | --instance NAME] [--json] REQUEST [ARG]\n"
                      "Asks a running vexa-link through its control socket.\n"
                      "\n"
                      "Requests:\n"
                      "  nodes                       the station's nodes, their states and ages\n"
                      "  status                      the station picture (the status document)\n"
                      "  sources                     the set-point sources, the last request of each\n"
                      "  reset device|bus            a device or bus (EtherCAT) reset, at a cycle boundary\n"
                      "  dump                        write the flight recorder's cycles out now\n"
                      "  verbosity [info|warning|error]  the least severity of the events written\n"
                      "\n"
                      "Options:\n"
                      "  -s, --socket PATH    the control socket (default: /run/vexa-link/NAME.sock)\n"
                      "  -i, --instance NAME  the instance (vexa-link@NAME); default: the only socket\n"
                      "                       in /run/vexa-link\n"
                      "      --json           print the answer as the JSON object it came as\n"
                      "  -h, --help           show this text and exit\n"
                      "      --version        print the program's version and exit\n"
                      "\n"
                      "Exit status: 0 answered, 1 the instance refused the request or cannot be\n"
                      "reached, 2 on a usage error.\n";

// For mistakes in the command line: status 2, so a script can tell them from an instance that
// refused or could not be reached, which fail() ends with 1.
[[noreturn]] void usage(const std::string& para_why)
{
    fprintf(stderr, "vexa-linkctl: %s (see vexa-linkctl --help)\n", para_why.c_str());
    exit(2);
}

[[noreturn]] void fail(const std::string& para_why)
{
    fprintf(stderr, "vexa-linkctl: %s\n", para_why.c_str());
    exit(1);
}

// The only socket in /run/vexa-link, when there is exactly one.
std::string onlySocket()
{
    // None, several and an unreadable directory all give the empty string; the caller's message
    // therefore says only that there is not exactly one.
    std::vector<std::string> found;
    if (DIR* d = opendir(RUN_DIRECTORY)) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // Longer than the suffix itself, so a file named just ".sock" does not count, while
            // "a.sock" does.
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) {
                found.push_back(std::string(RUN_DIRECTORY) + "/" + name);
            }
        }
        closedir(d);
    }
    return found.size() == 1 ? found[0] : "";
}

// One connection carries one request line and its answer. The answer is read until the peer closes
// the connection, and is returned without its final newline. Each failure ends the process here,
// so a caller that gets a string has a whole line.
std::string ask(const std::string& para_path, const std::string& para_request)
{
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, since one byte must stay for the
    // terminating zero that the memset left. With Linux's 108-byte field the longest path taken is
    // 107 bytes.
    if (para_path.size() >= sizeof address.sun_path) {
        usage("--socket " + para_path + ": longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes");
    }
    memcpy(address.sun_path, para_path.c_str(), para_path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        fail(para_path + ": " + strerror(errno) + " (is the instance running, and may you use its socket?)");
    }
    const std::string line = para_request + "\n";
    // MSG_NOSIGNAL turns a peer that has already closed into an EPIPE error with a message, where
    // SIGPIPE would end the program silently.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        fail(para_path + ": " + strerror(errno));
    }
    std::string answer;
    char buf[4096];
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The time left of one limit for the whole answer, so a peer that sends a few bytes at a
        // time cannot stretch it. Started at 100.900 s and now at 103.200 s, the elapsed time is
        // 3000 - 700 = 2300 ms, which leaves 7700 ms. The monotonic clock keeps a change of the
        // system time out of this.
        const long left
            = ANSWER_SECONDS * 1000L - ((now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L);
        pollfd p = { fd, POLLIN, 0 };
        // The test on left must come before poll, which takes a negative timeout as waiting
        // without end.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            fail(para_path + ": no answer within " + std::to_string(ANSWER_SECONDS) + " s");
        }
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of stream and a read error both leave the loop; the newline check below decides
        // whether what arrived is a complete answer.
        if (n <= 0) {
            break;
        }
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (answer.empty() || answer.back() != '\n') {
        fail(para_path + ": the answer ended early");
    }
    answer.pop_back();
    return answer;
}

// Makes one value printable: null becomes "-", a string loses its JSON quotes, and the rest keeps
// its JSON form, so 42 prints as 42 and true as true.
std::string text(const json& para_value)
{
    if (para_value.is_null()) {
        return "-";
    }
    if (para_value.is_string()) {
        return para_value.get<std::string>();
    }
    return para_value.dump();
}

void showNodes(const json& a)
{
    printf("link %s at cycle %s, %s nodes present\n", text(a["link"]).c_str(), text(a["cycle"]).c_str(),
        text(a["present"]).c_str());
    printf("%-4s %7s  %-7s %-15s %12s %10s\n", "kind", "address", "listed", "state", "age cycles", "age ms");
    // The rows repeat the header's column widths, so a change to one format needs the same change
    // in the other. An age that is null shows as "-".
    for (const json& n : a["nodes"]) {
        printf("%-4s %7s  %-7s %-15s %12s %10s\n", text(n["kind"]).c_str(), text(n["address"]).c_str(),
            n["listed"].get<bool>() ? "yes" : "no", text(n["state"]).c_str(), text(n["age_cycles"]).c_str(),
            text(n["age_ms"]).c_str());
    }
}

void showStatus(const json& a)
{
    const json& s = a["status"];
    // Both branches give a temporary, a copy of the member or an empty object, and the reference
    // keeps it alive to the end of the function. Without a link member the loop below prints
    // nothing.
    const json& link = s.contains("link") ? s["link"] : json::object();
    for (auto it = link.begin(); it != link.end(); ++it) {
        if (!it.value().is_structured()) {
            printf("link.%s: %s\n", it.key().c_str(), text(it.value()).c_str());
        }
    }
    // Objects and arrays are passed over here: link was printed above with its prefix, alarms
    // follow below, and other nested members are visible only with --json.
    for (auto it = s.begin(); it != s.end(); ++it) {
        if (!it.value().is_structured()) {
            printf("%s: %s\n", it.key().c_str(), text(it.value()).c_str());
        }
    }
    if (s.contains("alarms")) {
        printf("alarms: %zu\n", s["alarms"].size());
        for (const json& al : s["alarms"]) {
            printf("  %s\n", al.dump().c_str());
        }
    }
    printf("resets asked here: device %s, bus %s; bus resets seen: %s\n", text(a["device_resets_asked"]).c_str(),
        text(a["bus_resets_asked"]).c_str(), text(a["bus_resets_seen"]).c_str());
}

void showSources(const json& a)
{
    printf("station enable %s, dispatch %s, last source %s\n", text(a["enable"]).c_str(), text(a["mode"]).c_str(),
        text(a["last_source"]).c_str());
    for (const json& e : a["sources"]) {
        // A source without a request yet has its name printed and nothing more is read from its
        // entry.
        if (!e["seen"].get<bool>()) {
            printf("%-16s none\n", text(e["source"]).c_str());
            continue;
        }
        printf("%-16s #%s %s after cycle %s at %s, %s set points%s%s\n", text(e["source"]).c_str(),
            text(e["sequence"]).c_str(), text(e["result"]).c_str(), text(e["after_cycle"]).c_str(),
            text(e["time"]).c_str(), text(e["points"]).c_str(), e.contains("why") ? ": " : "",
            e.contains("why") ? text(e["why"]).c_str() : "");
    }
}

} // namespace

// The whole command line is checked before a connection is made, so a usage error never reaches
// the instance. Then one request is sent, and its answer is either passed through as JSON or given
// to the printing code for that request.
int main(int argc, char** argv)
{
    std::string path;
    std::string instance;
    bool asJson = false;
    std::vector<std::string> words;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            printf("%s\n", VEXA_VERSION_LINE("vexa-linkctl"));
            return 0;
        }
        if (a == "--json") {
            asJson = true;
        } else if (a == "-s" || a == "--socket" || a == "-i" || a == "--instance") {
            // An empty value is refused like a missing one, so that an empty path or instance
            // further down can only mean that the option was not given.
            if (i + 1 >= argc || !*argv[i + 1]) {
                usage(a + ": expected " + (a[1] == 's' || a == "--socket" ? "a path" : "an instance name"));
            }
            (a == "-s" || a == "--socket" ? path : instance) = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            usage("unknown option " + a);
        } else {
            // A lone "-" also lands here, and is then refused as an unknown request if it comes
            // first.
            words.push_back(a);
        }
    }
    if (words.empty()) {
        usage("expected a request");
    }
    const std::string& what = words[0];
    static const char* const known[] = { "nodes", "status", "sources", "reset", "dump", "verbosity" };
    bool ok = false;
    for (const char* k : known) {
        ok = ok || what == k;
    }
    if (!ok) {
        usage("unknown request " + what);
    }
    // The argument of reset is required and checked here. The one of verbosity is optional and
    // goes to the instance as typed.
    if (what == "reset" && (words.size() != 2 || (words[1] != "device" && words[1] != "bus"))) {
        usage("reset: expected device or bus");
    }
    // The count includes the request itself: "verbosity error" is two words and passes, "dump now"
    // is two where one is allowed.
    if (words.size() > (what == "reset" || what == "verbosity" ? 2u : 1u)) {
        usage(what + ": too many arguments");
    }
    if (!path.empty() && !instance.empty()) {
        usage("--socket and --instance: one of them");
    }
    if (path.empty()) {
        if (instance.empty()) {
            path = onlySocket();
            if (path.empty()) {
                usage(std::string("no --socket nor --instance, and not exactly one socket in ") + RUN_DIRECTORY);
            }
        } else {
            path = std::string(RUN_DIRECTORY) + "/" + instance + ".sock";
        }
    }
    // The words are joined by single spaces, for example "reset bus"; ask() adds the newline that
    // ends the request.
    std::string request = what;
    for (size_t i = 1; i < words.size(); i++) {
        request += " " + words[i];
    }
    const std::string answer = ask(path, request);
    // With exceptions turned off, malformed text gives a discarded value, which the next test
    // turns into an ordinary error message.
    json a = json::parse(answer, nullptr, false);
    if (a.is_discarded() || !a.is_object()) {
        fail(path + ": an answer that is no JSON object");
    }
    // An answer without an "ok" member counts as a refusal.
    const bool good = a.value("ok", false);
    if (asJson) {
        // Printed before the refusal is handled, so that with --json a refused request still puts
        // its object on standard output and only the exit status differs.
        printf("%s\n", answer.c_str());
        return good ? 0 : 1;
    }
    if (!good) {
        fail(what + ": " + a.value("error", std::string("refused")));
    }
    if (what == "nodes") {
        showNodes(a);
    } else if (what == "status") {
        showStatus(a);
    } else if (what == "sources") {
        showSources(a);
    } else if (what == "reset") {
        // A refused reply is not a refused request: the reset was sent, so the line says so and
        // the exit status stays 0.
        printf("%s sent after cycle %s; %s%s\n", text(a["sent"]).c_str(), text(a["after_cycle"]).c_str(),
            a["accepted"].get<bool>() ? "reply mode " : "the reply was refused",
            a["accepted"].get<bool>() ? text(a["reply"]).c_str() : "");
    } else if (what == "dump") {
        printf("flight recorder: %s (%s dumps, %s bytes in all, %s skipped over the budget of %s MB/h)\n",
            text(a["dump"]).c_str(), text(a["dumps"]).c_str(), text(a["bytes"]).c_str(), text(a["skipped"]).c_str(),
            text(a["budget_mb_per_hour"]).c_str());
    } else {
        // Only verbosity can get here, as the list of known requests was checked above. A request
        // added to that list needs its own branch before this one.
        printf("events: %s and worse (%s suppressed so far)\n", text(a["verbosity"]).c_str(),
            text(a["suppressed"]).c_str());
    }
    return 0;
}
