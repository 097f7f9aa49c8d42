#include "sim/tap.h"

#include <array>
#include <deque>

namespace sim {

Tap tap_next(Tap s, bool tms) {
    using T = Tap;
    switch (s) {
        case T::TestLogicReset:
            return tms ? T::TestLogicReset : T::RunTestIdle;
        case T::RunTestIdle:
            return tms ? T::SelectDR : T::RunTestIdle;
        case T::SelectDR:
            return tms ? T::SelectIR : T::CaptureDR;
        case T::CaptureDR:
            return tms ? T::Exit1DR : T::ShiftDR;
        case T::ShiftDR:
            return tms ? T::Exit1DR : T::ShiftDR;
        case T::Exit1DR:
            return tms ? T::UpdateDR : T::PauseDR;
        case T::PauseDR:
            return tms ? T::Exit2DR : T::PauseDR;
        case T::Exit2DR:
            return tms ? T::UpdateDR : T::ShiftDR;
        case T::UpdateDR:
            return tms ? T::SelectDR : T::RunTestIdle;
        case T::SelectIR:
            return tms ? T::TestLogicReset : T::CaptureIR;
        case T::CaptureIR:
            return tms ? T::Exit1IR : T::ShiftIR;
        case T::ShiftIR:
            return tms ? T::Exit1IR : T::ShiftIR;
        case T::Exit1IR:
            return tms ? T::UpdateIR : T::PauseIR;
        case T::PauseIR:
            return tms ? T::Exit2IR : T::PauseIR;
        case T::Exit2IR:
            return tms ? T::UpdateIR : T::ShiftIR;
        case T::UpdateIR:
            return tms ? T::SelectDR : T::RunTestIdle;
    }
    return T::TestLogicReset;
}

namespace {
struct PathTable {
    std::array<std::array<std::vector<bool>, 16>, 16> paths;
    PathTable() {
        for (int from = 0; from < 16; ++from) {
            // Breadth-first search from each state, TMS 0 tried first.
            std::array<bool, 16> seen{};
            std::deque<int> q{from};
            seen[from] = true;
            while (!q.empty()) {
                const int s = q.front();
                q.pop_front();
                for (int tms = 0; tms < 2; ++tms) {
                    const int n = static_cast<int>(tap_next(static_cast<Tap>(s), tms != 0));
                    if (!seen[n]) {
                        seen[n] = true;
                        paths[from][n] = paths[from][s];
                        paths[from][n].push_back(tms != 0);
                        q.push_back(n);
                    }
                }
            }
        }
    }
};
}  // namespace

const std::vector<bool>& tap_path(Tap from, Tap to) {
    static const PathTable table;
    return table.paths[static_cast<int>(from)][static_cast<int>(to)];
}

const char* tap_name(Tap s) {
    static const char* names[] = {"Test-Logic-Reset", "Run-Test/Idle", "Select-DR",  "Capture-DR",
                                  "Shift-DR",         "Exit1-DR",      "Pause-DR",   "Exit2-DR",
                                  "Update-DR",        "Select-IR",     "Capture-IR", "Shift-IR",
                                  "Exit1-IR",         "Pause-IR",      "Exit2-IR",   "Update-IR"};
    return names[static_cast<int>(s)];
}

}  // namespace sim
