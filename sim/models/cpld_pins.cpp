/*
 * Models a device's pins as a small state machine whose mode decides which source drives each
 * cell: the design's fixed levels, the update latches, a copy of those latches, or nothing. Scans
 * reach it through two callbacks on the shift register: capture reads the pins through the current
 * mode, update stores the shifted bits in the latches. Loaded instructions and ISP entry and exit
 * change the mode through set_mode, which also logs an event. A flag armed by a preload links the
 * two sides, deciding at ISP entry whether pins hold or float. configure has to run before there
 * are any cells.
 */
#include "sim/models/cpld_pins.h"

#include "sim/number.h"

namespace sim {

namespace {

// The pointer refers into o and is valid only as long as o is. A value that is not an object gives
// null, just like an absent key, so callers need one test.
const nlohmann::json* member(const nlohmann::json& o, const char* key) {
    return o.is_object() && o.contains(key) ? &o[key] : nullptr;
}

}  // namespace

CpldPins::CpldPins() : register_(0) {}

void CpldPins::configure(const nlohmann::json& entry, const nlohmann::json& params,
                         const std::string& what, std::function<std::uint64_t()> now) {
    now_ = std::move(now);
    const nlohmann::json* bsr = member(entry, "bsr");
    // Without a register description cells_ stays 0: boundary_scan() gives null, pin() answers Z
    // and set_mode logs nothing.
    if (bsr == nullptr) {
        return;
    }
    if (const nlohmann::json* c = member(*bsr, "cells")) {
        cells_ = static_cast<unsigned>(number(*c, what + " bsr cells", 10000));
    }
    if (const nlohmann::json* o = member(*bsr, "oe_offset")) {
        oe_ = static_cast<unsigned>(number(*o, what + " bsr oe_offset", 2));
    }
    if (const nlohmann::json* o = member(*bsr, "output_offset")) {
        out_ = static_cast<unsigned>(number(*o, what + " bsr output_offset", 2));
    }
    // The three offsets 0, 1 and 2 sum to 3, so two distinct ones fix the input's: enable 1 and
    // output 2 leave 3 - 1 - 2 = 0.
    if (oe_ == out_) {
        throw BenchError(what + ": bsr output enable and output share a bit");
    }
    in_ = 3 - oe_ - out_;
    user_.assign(cells_, Level::Z);
    for (unsigned c = 0; c < cells_; ++c) {
        user_[c] = c % 3 == 0 ? Level::Low : c % 3 == 1 ? Level::High : Level::Z;
    }
    if (const nlohmann::json* u = member(params, "user_pins")) {
        if (!u->is_string() || u->get<std::string>().size() != cells_) {
            throw BenchError(what + " \"user_pins\": expected " + std::to_string(cells_) +
                             " characters of 0, 1 or Z");
        }
        const std::string text = u->get<std::string>();
        for (unsigned c = 0; c < cells_; ++c) {
            if (text[c] == '0') {
                user_[c] = Level::Low;
            } else if (text[c] == '1') {
                user_[c] = Level::High;
            } else if (text[c] == 'Z') {
                user_[c] = Level::Z;
            } else {
                throw BenchError(what + " \"user_pins\": '" + std::string(1, text[c]) +
                                 "' is not 0, 1 or Z");
            }
        }
    }
    latches_ = BitVec(3 * cells_);  // power-up: every output disabled
    register_ = ShiftRegisterDR(
        3 * cells_,
        [this](BitVec& s) {
            // Cell c owns bits 3c to 3c+2. With the default offsets cell 2 has its input at bit 6,
            // enable at 7 and output at 8.
            ++samples_;
            for (unsigned c = 0; c < cells_; ++c) {
                const Level now = pin(c);
                bool drives = false;
                bool value = false;
                switch (mode_) {
                    case Mode::User:
                        drives = user_[c] != Level::Z;
                        value = user_[c] == Level::High;
                        break;
                    case Mode::Extest:
                    case Mode::IspHeld:
                        drives = driving().get(3 * c + oe_);
                        // A disabled cell captures output 0 even if its latch holds a 1.
                        value = drives && driving().get(3 * c + out_);
                        break;
                    case Mode::IspFloat:
                        break;
                }
                s.set(3 * c + in_, now != Level::Low);
                s.set(3 * c + oe_, drives);
                s.set(3 * c + out_, value);
            }
        },
        [this](const BitVec& s, bool written) {
            if (!written) {
                return;
            }
            // Latches are loaded in ISP too, but held pins read held_, so they do not move.
            latches_ = s;
            if (in_isp()) {
                return;  // the pins keep what ISP entry took
            }
            // Reached only outside ISP, so a preload shifted in during ISP does not arm the next
            // entry.
            if (sampling_) {
                armed_ = true;
            } else if (mode_ == Mode::Extest) {
                set_mode(Mode::Extest);  // the pins follow the latches at once
            }
        });
}

CpldPins::Level CpldPins::pin(unsigned c) const {
    if (c >= cells_) {
        return Level::Z;
    }
    switch (mode_) {
        case Mode::User:
            return user_[c];
        case Mode::Extest:
        case Mode::IspHeld:
            if (!driving().get(3 * c + oe_)) {
                return Level::Z;
            }
            return driving().get(3 * c + out_) ? Level::High : Level::Low;
        case Mode::IspFloat:
            return Level::Z;
    }
    return Level::Z;
}

std::vector<CpldPins::Level> CpldPins::pins() const {
    std::vector<Level> out(cells_);
    for (unsigned c = 0; c < cells_; ++c) {
        out[c] = pin(c);
    }
    return out;
}

// The mode is stored first because pins() reads it; the event then shows the levels after the
// change. Setting the same mode again logs another event, as a written scan in Extest does.
void CpldPins::set_mode(Mode mode) {
    mode_ = mode;
    if (cells_ != 0) {
        events_.push_back({mode, now_ ? now_() : 0, pins()});
    }
}

void CpldPins::instruction(bool sample_preload, bool extest) {
    // Recorded before the ISP check, so the flag follows the last instruction even when the pins
    // ignore it.
    sampling_ = sample_preload;
    if (in_isp()) {
        return;  // in ISP the device keeps the pins as it entered
    }
    if (extest) {
        armed_ = false;
        set_mode(Mode::Extest);
    } else if (mode_ == Mode::Extest) {
        set_mode(Mode::User);
    }
}

void CpldPins::enter_isp() {
    if (in_isp()) {
        return;
    }
    // The copy precedes set_mode, which already reads held_ for the event's pins. The guard above
    // keeps a repeated entry from taking newer latches.
    held_ = latches_;
    set_mode(armed_ ? Mode::IspHeld : Mode::IspFloat);
}

void CpldPins::leave_isp() {
    // A call outside ISP must do nothing, or it would spend a waiting preload and end Extest.
    if (!in_isp()) {
        return;
    }
    armed_ = false;
    set_mode(Mode::User);
}

const char* to_string(CpldPins::Mode mode) {
    switch (mode) {
        case CpldPins::Mode::User:
            return "user";
        case CpldPins::Mode::Extest:
            return "extest";
        case CpldPins::Mode::IspHeld:
            return "isp_held";
        case CpldPins::Mode::IspFloat:
            return "isp_float";
    }
    return "?";
}

char to_char(CpldPins::Level level) {
    return level == CpldPins::Level::Low ? '0' : level == CpldPins::Level::High ? '1' : 'Z';
}

}  // namespace sim
