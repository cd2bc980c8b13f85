// The station view of vexa-link: the text of a snapshot, and the consumer
// that shows it every so many seconds — on a terminal redrawn in place on one
// screen, otherwise appended as plain text. A consumer of the supervisor's
// snapshots like any other; it reads the copy and never the link.
#ifndef VEXA_OUTPUTS_STATION_VIEW_H
#define VEXA_OUTPUTS_STATION_VIEW_H

#include <stdint.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vexa/link_rates.h>
#include <vexa/snapshot.h>
#include <vexa/supervisor.h>

// --- what the view and the status document read the same way -----------------

// A PCS slot's address when the station file has no <pcs> for it.
constexpr uint16_t PCS_SLOT_EMPTY_ADDRESS = 0xFFFF;

enum PcsSlotState {
    PCS_SLOT_ENABLED = 0,
    PCS_SLOT_DISABLED, // pcs_enable 0: the converter is out of service
    PCS_SLOT_EMPTY, // no converter in this slot
};
PcsSlotState pcsSlotState(const sCCU& para_ccu, int para_slot);
const char* pcsSlotStateName(PcsSlotState para_state); // "enabled", "disabled", "empty"

// The terminal the view is sized for when the terminal does not say.
constexpr int VIEW_DEFAULT_COLUMNS = 80;
constexpr int VIEW_DEFAULT_ROWS = 40;

// --- the text ------------------------------------------------------------------

// The plain view: EAU table, CCU/PCS table, link health; every line ends in
// '\n'. para_rates null: no rates line.
std::string formatStationView(const LinkSnapshot& para_snap, const LinkRates* para_rates = nullptr);

// The link-health part alone (also the final summary's last lines).
std::string formatLinkHealth(const LinkSnapshot& para_snap, const LinkRates* para_rates = nullptr);

// The one-screen view: at most para_rows lines of at most para_columns
// characters, each ending in '\n'. Its second line, on every page, is the
// station's state: the link's, the faulted and stale counts and the newest
// alarms. A station with more rows than the screen holds is shown a page at
// a time: page para_page (taken modulo the pages), the count into
// *para_pages. para_messages (may be null): the program's latest message
// lines, shown under the link's lines, wrapped. para_held: the header says
// that the pages do not turn by themselves. From WIDE_VIEW_COLUMNS on, four
// PCS a row.
constexpr int WIDE_VIEW_COLUMNS = 132;
std::string formatScreenView(const LinkSnapshot& para_snap, const LinkRates& para_rates, int para_columns,
    int para_rows, int para_page, int* para_pages, const std::vector<std::string>* para_messages = nullptr,
    bool para_held = false);

// --- the consumer ----------------------------------------------------------------

// The view on a stream. On a terminal (para_terminal) each refresh homes the
// cursor and overwrites the screen, sized to the terminal (TIOCGWINSZ, else
// 80 x 40), a page further on each refresh when the station needs more than
// one (unless held); otherwise the plain view and an empty line are appended.
//
// Keys (startKeys, with a terminal on para_fd): a thread of the view's own
// reads them — the terminal in cbreak mode, no echo, signals kept — and
// redraws the screen from the view's copy of the last snapshot, so that
// neither the supervisor nor the link ever waits for a key: space or PgDn
// the next page, b or PgUp the one before, 1-9 that page, g the first, G
// the last, h or p hold (stop turning the pages; again: turn them), q quit
// (the supervisor stops with STOP_QUIT). The terminal's mode is restored by
// stopKeys(), by restoreViewTerminal() and at exit.
class StationView {
public:
    StationView(FILE* para_out, bool para_terminal);
    ~StationView();
    StationView(const StationView&) = delete;
    StationView& operator=(const StationView&) = delete;

    void show(const LinkSnapshot& para_snap);
    // The last view, at the stop, with para_headline (one line, no '\n')
    // before it; without the view (para_with_view false) only the link's
    // health. On a terminal the screen is redrawn with the headline below.
    void showFinal(const LinkSnapshot& para_snap, const std::string& para_headline, bool para_with_view);

    bool terminal() const { return terminal_; }

    // One line of the program's own (no '\n'), on the view's stream: while
    // the screen is redrawn, kept with the latest few and shown on it (a line
    // written under the screen would scroll it); otherwise written as it is.
    void message(const std::string& para_line);

    // A consumer of the supervisor that calls show() every para_every_seconds.
    SnapshotConsumer consumer(double para_every_seconds);

    // Takes the keys from the terminal on para_fd (the program's stdin), for
    // the redrawn screen: 1, or -1 with the reason. Before the supervisor
    // runs; para_supervisor is asked to stop on q.
    int startKeys(int para_fd, Supervisor* para_supervisor, std::string* para_error);
    // Ends the key thread and gives the terminal its mode back.
    void stopKeys();

    // What a key does (also the key thread's): one byte at a time, the
    // escape sequences of PgUp / PgDn included. Public for the tests.
    void key(unsigned char para_byte);
    int page() const { return page_; }
    bool held() const { return held_; }

private:
    void screenSize(int* para_columns, int* para_rows) const;
    void redraw(const std::string& para_text);
    void drawScreen(const LinkSnapshot& para_snap, const LinkRates& para_rates);
    void redrawLast();
    void keyLoop();

    FILE* out_;
    bool terminal_;
    bool drawn_ = false;
    bool redrawing_ = false; // a consumer was made: the screen is being kept
    int page_ = 0;
    int pages_ = 1;
    bool held_ = false;
    bool paged_ = false; // a key chose the page: the next refresh shows it again
    std::vector<std::string> messages_; // the latest, oldest first
    LinkRateTracker rates_;

    // With the keys: the last snapshot and rates as drawn, for a redraw
    // between two refreshes; the lock keeps the key thread and the
    // supervisor's thread off each other's screen.
    std::mutex lock_;
    LinkSnapshot* last_ = nullptr;
    LinkRates lastRates_;
    bool haveLast_ = false;
    std::thread keys_;
    int keyFd_ = -1;
    int stopFd_ = -1;
    Supervisor* supervisor_ = nullptr;
    int escape_ = 0; // bytes of an escape sequence seen: ESC, '[', the digit
    unsigned char escapeDigit_ = 0;
};

// Whether SIGHUP means the terminal is gone (and so ends the run): standard
// input or standard error is a terminal, and SIGHUP was not ignored when the
// program started (nohup). A service has neither, and keeps SIGHUP for
// logrotate.
bool viewHangupEndsRun();

// Gives a terminal taken by startKeys its mode back (async-signal-safe;
// nothing when none was taken): for an exit that bypasses the view.
void restoreViewTerminal();

// Whether the view on para_out should be redrawn: a terminal that can move
// the cursor (not TERM=dumb).
bool viewIsTerminal(FILE* para_out);

#endif
