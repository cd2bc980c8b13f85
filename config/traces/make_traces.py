#!/usr/bin/env python3
"""Writes the frequency traces the simulated grid plays (docs/simulator.md).

Each trace is CSV, one point a line, "TIME,VALUE": seconds from the trace's
start and the frequency in Hz, the simulator interpolating linearly between
points (two points at one time make a jump). Run from anywhere:

    python3 config/traces/make_traces.py        # writes beside this script

The traces:

- step-0.2hz.csv: 50.000 Hz, a step down to 49.800 Hz at 5 s, back up to
  50.000 Hz at 35 s, to 60 s.
- ramp-0.5hz-per-s.csv: 50.000 Hz to 5 s, down at 0.5 Hz/s to 49.000 Hz
  (at 7 s), held to 27 s, up again at 0.5 Hz/s to 50.000 Hz (at 29 s), to
  40 s.
- gb-2019-08-09.csv: the under-frequency event in Great Britain on
  9 August 2019, 300 s from the lightning strike at 16:52:33.490, every
  0.1 s. See event_gb_2019() for the figures and where they come from.
"""

import math
import os
import sys


def write(path, header, points):
    with open(path, "w", encoding="ascii", newline="\n") as f:
        for line in header:
            f.write("# " + line + "\n" if line else "#\n")
        f.write("time_s,frequency_hz\n")
        for t, v in points:
            f.write(f"{t:.3f},{v:.4f}\n")


def step_trace():
    return [(0, 50.0), (5, 50.0), (5, 49.8), (35, 49.8), (35, 50.0), (60, 50.0)]


def ramp_trace():
    return [(0, 50.0), (5, 50.0), (7, 49.0), (27, 49.0), (29, 50.0), (40, 50.0)]


# The Great Britain event of 9 August 2019, time 0 at the lightning strike
# (16:52:33.490). The figures at the anchors are the published ones, from
# National Grid ESO, "Technical Report on the events of 9 August 2019"
# (6 September 2019), and Ofgem, "9 August 2019 power outage report"
# (3 January 2020):
#   - 16:52:33.490, t = 0: strike on the Eaton Socon - Wymondley circuit;
#     Hornsea 1 (737 MW), Little Barford's steam turbine (244 MW) and about
#     500 MW of embedded generation are lost, about 1,480 MW in all, from a
#     system at 50 Hz;
#   - the frequency falls to about 49.1 Hz and recovers to about 49.2 Hz,
#     where the reserve holds it;
#   - 16:53:31, t = 57.5: Little Barford's gas turbine GT1a trips (210 MW);
#   - 16:53:49.398, t = 75.9: the frequency reaches 48.8 Hz and low frequency
#     demand disconnection sheds about 1 GW of demand (931 MW by the report);
#   - 16:53:58, t = 84.5: GT1b trips (187 MW), as the frequency recovers;
#   - 16:57:15, t = 281.5: the frequency is back at 50 Hz.
# Between the anchors the curve is a smooth reconstruction (a fall fastest at
# its start, recoveries that ease in and out), not digitised data: the time of
# the first nadir (15 s here) and the shape of each segment are the shape of
# the published plot, not its samples.
EVENT_ANCHORS = [
    # (t from, t to, f from, f to, shape)
    (0.0, 15.0, 50.00, 49.10, "fall"),
    (15.0, 30.0, 49.10, 49.20, "ease"),
    (30.0, 57.5, 49.20, 49.20, "hold"),
    (57.5, 75.9, 49.20, 48.80, "fall"),
    (75.9, 90.0, 48.80, 49.20, "ease"),
    (90.0, 281.5, 49.20, 50.00, "ease"),
    (281.5, 300.0, 50.00, 50.00, "hold"),
]


def event_value(t):
    for t0, t1, f0, f1, shape in EVENT_ANCHORS:
        if t0 <= t <= t1:
            x = (t - t0) / (t1 - t0)
            if shape == "fall":
                # A loss of generation: the steepest fall at once (inertia
                # alone), slowing as the response comes in, flat at the nadir.
                w = math.sin(x * math.pi / 2)
            elif shape == "ease":
                w = (1 - math.cos(x * math.pi)) / 2
            else:
                w = 0.0
            return f0 + (f1 - f0) * w
    return 50.0


def event_gb_2019():
    return [(k / 10.0, event_value(k / 10.0)) for k in range(0, 3001)]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else here
    note = "Written by config/traces/make_traces.py; edit that, not this file."
    write(os.path.join(out, "step-0.2hz.csv"), ["A 0.2 Hz step: 50.0 Hz, 49.8 Hz from 5 s to 35 s.", note],
          step_trace())
    write(os.path.join(out, "ramp-0.5hz-per-s.csv"),
          ["A 0.5 Hz/s ramp: 50.0 Hz, down to 49.0 Hz from 5 s to 7 s, back up from 27 s to 29 s.", note],
          ramp_trace())
    write(os.path.join(out, "gb-2019-08-09.csv"), [
        "Great Britain, 9 August 2019, from the strike at 16:52:33.490: 50 Hz to 49.1 Hz and 49.2 Hz,",
        "48.8 Hz at 75.9 s (demand disconnection), 50 Hz again at 281.5 s.",
        "Anchors from National Grid ESO's technical report (6 September 2019) and Ofgem's",
        "report (3 January 2020); the curve between them is a smooth reconstruction.", note
    ], event_gb_2019())


if __name__ == "__main__":
    main()
