// The set points' option (--set-point P,Q).
#include "options.h"

namespace {

// Splits the argument at its first comma into P and Q, each a whole number within a signed 16-bit
// word, and stores them in SetPointSettings. For example 100,-50 gives setActive 100 and
// setReactive -50.
int parseSetPoint(void* s, const char* arg, std::string* error)
{
    const std::string a = arg;
    const size_t comma = a.find(',');
    long long p = 0, q = 0;
    // The test for a missing comma has to come first: npos + 1 wraps to 0, and the second substr
    // would then hand over the whole text as Q.
    if (comma == std::string::npos || !optionInt(a.substr(0, comma).c_str(), -32768, 32767, &p)
        || !optionInt(a.substr(comma + 1).c_str(), -32768, 32767, &q)) {
        *error = "--set-point " + a + ": expected P,Q, two whole numbers -32768..32767";
        return -1;
    }
    SetPointSettings& sp = *static_cast<SetPointSettings*>(s);
    // Set only after both numbers have passed, so a refused pair leaves nothing half stored. The
    // flag is needed because 0,0 is a valid pair and cannot stand for no set points.
    sp.setPointGiven = true;
    sp.setActive = static_cast<int>(p);
    sp.setReactive = static_cast<int>(q);
    return 1;
}

const LinkOption kOptions[] = {
    { "set-point", 0, "P,Q", 310,
        "write the set points P and Q (raw words: kW and kvar\n"
        "with the simulator) to every PCS in service, at the\n"
        "first cycle boundary; refused as a whole when one is\n"
        "outside its PCS's limits; a Modbus master (--modbus)\n"
        "may write them later, the last write holds\n"
        "(--modbus held at 0 until a master writes the\n"
        "station enable 1)",
        parseSetPoint },
};

void* settings(LinkOptions* para_opt)
{
    return static_cast<SetPointSettings*>(para_opt);
}

} // namespace

const LinkOptionTable kSetPointOptions = { kOptions, sizeof kOptions / sizeof kOptions[0], settings, nullptr, 0 };
