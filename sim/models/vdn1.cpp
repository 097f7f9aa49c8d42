#include "sim/models/vdn1.h"

#include <algorithm>
#include <memory>

#include "vesk/zep.h"

namespace sim {

namespace {

constexpr std::uint16_t kErased = 0xFFFF;
constexpr std::uint32_t kProgramMinMv = 12000;
constexpr std::uint32_t kProgramMaxMv = 13000;
constexpr std::uint32_t kReadMaxMv = 5500;
constexpr std::uint32_t kHighVerifyMv = 3500;
// The factory row's words: the name, then the revision byte.
constexpr char kName[8] = {'V', 'D', 'N', '1', 0, 0, 0, 0};

std::uint32_t le32_at(const std::vector<std::uint8_t>& b, std::size_t i) {
    return std::uint32_t{b[4 * i]} | std::uint32_t{b[4 * i + 1]} << 8 |
           std::uint32_t{b[4 * i + 2]} << 16 | std::uint32_t{b[4 * i + 3]} << 24;
}

std::vector<std::uint8_t> bytes32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

unsigned number_param(const nlohmann::json& params, const char* key, unsigned dflt, unsigned min,
                      unsigned max) {
    if (!params.is_object() || !params.contains(key)) {
        return dflt;
    }
    const auto& v = params[key];
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() < min || v.get<std::uint64_t>() > max) {
        throw BenchError(std::string("vdn1: \"") + key + "\" must be a number from " +
                         std::to_string(min) + " to " + std::to_string(max));
    }
    return v.get<unsigned>();
}

}  // namespace

Vdn1Device::Vdn1Device(SocketAdapter& socket, const nlohmann::json& params) : socket_(socket) {
    rows_ = number_param(params, "rows", rows_, 1, 4096);
    words_ = number_param(params, "words", words_, 9, 256);
    revision_ = number_param(params, "revision", revision_, 0, 255);
    min_pulse_us_ = number_param(params, "min_pulse_us", min_pulse_us_, 1, 100000);
    pulses_needed_ = number_param(params, "pulses_needed", pulses_needed_, 1, 255);
    cells_.assign(std::size_t{rows_} * words_, kErased);
}

std::uint16_t Vdn1Device::word(unsigned row, unsigned column) const {
    return cells_.at(std::size_t{row} * words_ + column);
}

void Vdn1Device::set_word(unsigned row, unsigned column, std::uint16_t value) {
    cells_.at(std::size_t{row} * words_ + column) = value;
}

void Vdn1Device::power_changed(bool on) {
    if (on) {
        return;
    }
    ready_ = false;
    pulse_us_ = 0;
    program_rows_.reset();
    row_pointer_ = 0;
    row_done_.clear();
    pending_.clear();
    next_ = 0;
}

bool Vdn1Device::reads() const {
    return pulse_us_ == 0 && socket_.level_mv(0) < kReadMaxMv;
}

bool Vdn1Device::programs() const {
    const std::uint32_t vpp = socket_.level_mv(0);
    return pulse_us_ >= min_pulse_us_ && vpp >= kProgramMinMv && vpp <= kProgramMaxMv;
}

std::uint16_t Vdn1Device::read(unsigned row, unsigned column) const {
    if (row == rows_) {
        if (column < 8) {
            return static_cast<std::uint16_t>(kName[column]);
        }
        return column == 8 ? static_cast<std::uint16_t>(revision_) : kErased;
    }
    std::uint16_t w = word(row, column);
    if (socket_.level_mv(3) >= kHighVerifyMv) {
        for (const Stuck& s : weak_) {
            if (s.row == row && s.column == column) {
                w = static_cast<std::uint16_t>(w | 1u << s.bit);
            }
        }
    }
    return w;
}

std::optional<unsigned> Vdn1Device::set(const std::string& name,
                                        const std::vector<std::uint8_t>& bytes) {
    if (name.size() != 1 || std::string("FHIoKJmGn").find(name[0]) == std::string::npos) {
        return std::nullopt;
    }
    const bool buffer = name == "o" || name == "m" || name == "n";
    if (bytes.size() % 4 != 0 || (!buffer && bytes.size() != 4) || (buffer && bytes.size() < 8)) {
        return ZEP_ERR_PARAM_REFUSED;
    }
    const std::size_t n_words = bytes.size() / 4;
    const std::uint32_t v = le32_at(bytes, 0);
    const bool on = powered() && ready_;
    switch (name[0]) {
        case 'F':
            if (v != 0) {
                return ZEP_ERR_PARAM_REFUSED;
            }
            ready_ = powered();
            program_rows_.reset();
            pending_.clear();
            next_ = 0;
            return ZEP_OK;
        case 'H':
            pulse_us_ = v;
            return ZEP_OK;
        case 'I':
            if (v == 0 || v > rows_) {
                return ZEP_ERR_PARAM_REFUSED;
            }
            program_rows_ = v;
            row_pointer_ = 0;
            row_done_.assign(v, 0);
            return ZEP_OK;
        case 'K':
        case 'o': {
            if (!program_rows_ || row_pointer_ >= *program_rows_) {
                return ZEP_ERR_PARAM_REFUSED;
            }
            if (name[0] == 'K') {
                if (v != 255) {
                    return ZEP_ERR_PARAM_REFUSED;
                }
                row_done_[row_pointer_++] = 1;
                return ZEP_OK;
            }
            const std::uint32_t n = v;
            const std::uint32_t max_pulses = le32_at(bytes, 1);
            if (n == 0 || n > words_ || n_words != 2 + std::size_t{n}) {
                return ZEP_ERR_PARAM_REFUSED;
            }
            const unsigned row = row_pointer_++;
            if (!on || !programs()) {
                return ZEP_OK;  // a pulse at the wrong levels does nothing
            }
            // A row takes pulses_needed pulses; a stuck cell keeps the device pulsing to the
            // limit. Too low a limit leaves the row half programmed: those cells read 1.
            const std::uint32_t limit = std::max<std::uint32_t>(max_pulses, 1);
            if (limit < pulses_needed_) {
                pulses_ += limit;
                socket_.cable().bench().clock().advance_ns(std::uint64_t{limit} * pulse_us_ * 1000);
                row_done_[row] = 0;
                return ZEP_OK;
            }
            bool done = true;
            for (unsigned c = 0; c < n; ++c) {
                std::uint16_t& cell = cells_[std::size_t{row} * words_ + c];
                cell &= static_cast<std::uint16_t>(le32_at(bytes, 2 + c));
                for (const Stuck& s : stuck_) {
                    if (s.row == row && s.column == c) {
                        cell = static_cast<std::uint16_t>(cell | 1u << s.bit);
                    }
                }
                done = done && cell == static_cast<std::uint16_t>(le32_at(bytes, 2 + c));
            }
            const std::uint64_t used = done ? pulses_needed_ : limit;
            pulses_ += used;
            socket_.cable().bench().clock().advance_ns(used * pulse_us_ * 1000);
            row_done_[row] = done ? 1 : 0;
            return ZEP_OK;
        }
        case 'J':
            if (!program_rows_ || v >= *program_rows_) {
                return ZEP_ERR_PARAM_REFUSED;
            }
            status_row_ = v;
            return ZEP_OK;
        case 'm': {
            const std::uint32_t column = le32_at(bytes, 1);
            if (n_words != 2 || v > rows_ || column >= words_) {
                return ZEP_ERR_PARAM_REFUSED;
            }
            pending_.assign(1, on && reads() ? read(v, column) : kErased);
            next_ = 0;
            return ZEP_OK;
        }
        case 'G':
            if (v >= rows_) {
                return ZEP_ERR_PARAM_REFUSED;
            }
            read_row_ = v;
            return ZEP_OK;
        case 'n': {
            const std::uint32_t base = v;
            const std::uint32_t n = le32_at(bytes, 1);
            if (n == 0 || std::uint64_t{base} + n > words_ || n_words != 2 + std::size_t{n}) {
                return ZEP_ERR_PARAM_REFUSED;
            }
            pending_.clear();
            for (std::uint32_t c = base; c < base + n; ++c) {
                const auto mask = static_cast<std::uint16_t>(le32_at(bytes, 2 + (c - base)));
                pending_.push_back(on && reads() ? read(read_row_, c) & mask : kErased);
            }
            next_ = 0;
            return ZEP_OK;
        }
        default:
            return std::nullopt;
    }
}

std::optional<unsigned> Vdn1Device::get(const std::string& name, std::vector<std::uint8_t>& bytes) {
    if (name == "e") {
        if (next_ >= pending_.size()) {
            return ZEP_ERR_PARAM_REFUSED;
        }
        bytes = bytes32(pending_[next_++]);
        return ZEP_OK;
    }
    if (name == "f") {
        if (!powered() || !program_rows_) {
            return ZEP_ERR_PARAM_REFUSED;
        }
        bytes = bytes32(row_done_[status_row_]);
        return ZEP_OK;
    }
    return name.size() == 1 && std::string("FHIoKJmGn").find(name[0]) != std::string::npos
               ? std::optional<unsigned>(ZEP_ERR_PARAM_REFUSED)
               : std::nullopt;
}

bool Vdn1Device::parse_cell(const nlohmann::json& arg, const char* kind, Stuck& cell) const {
    if (!arg.is_object() || !arg.contains("row") || !arg.contains("column") ||
        !arg.contains("bit") || !arg["row"].is_number_unsigned() ||
        !arg["column"].is_number_unsigned() || !arg["bit"].is_number_unsigned() ||
        arg["row"].get<std::uint64_t>() >= rows_ || arg["column"].get<std::uint64_t>() >= words_ ||
        arg["bit"].get<std::uint64_t>() > 15) {
        throw BenchError(std::string("vdn1: fault \"") + kind +
                         "\" takes {\"row\", \"column\", \"bit\"}");
    }
    cell = {arg["row"].get<unsigned>(), arg["column"].get<unsigned>(), arg["bit"].get<unsigned>()};
    return true;
}

bool Vdn1Device::set_fault(const std::string& kind, const nlohmann::json& arg) {
    if (kind != "stuck" && kind != "weak") {
        return false;
    }
    std::vector<Stuck>& cells = kind == "stuck" ? stuck_ : weak_;
    if (arg.is_null()) {
        cells.clear();
        return true;
    }
    Stuck cell{};
    parse_cell(arg, kind.c_str(), cell);
    cells.push_back(cell);
    return true;
}

nlohmann::json Vdn1Device::save_state() const {
    nlohmann::json cells = nlohmann::json::object();
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        if (cells_[i] != kErased) {
            cells[std::to_string(i)] = cells_[i];
        }
    }
    return {{"rows", rows_}, {"words", words_}, {"cells", cells}};
}

void Vdn1Device::load_state(const nlohmann::json& state) {
    if (!state.is_object() || !state.contains("cells") || !state["cells"].is_object() ||
        state.value("rows", 0u) != rows_ || state.value("words", 0u) != words_) {
        throw BenchError("vdn1 state: needs \"cells\" of a device of the same size");
    }
    std::vector<std::uint16_t> loaded(cells_.size(), kErased);
    for (const auto& [k, v] : state["cells"].items()) {
        std::size_t used = 0;
        unsigned long long i = 0;
        try {
            i = std::stoull(k, &used, 10);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != k.size() || i >= loaded.size() || !v.is_number_unsigned() ||
            v.get<std::uint64_t>() > 0xFFFF) {
            throw BenchError("vdn1 state: bad cell \"" + k + "\"");
        }
        loaded[i] = v.get<std::uint16_t>();
    }
    cells_ = std::move(loaded);
}

namespace {
const bool registered = [] {
    register_socket_model("vdn1", [](SocketAdapter& socket, const nlohmann::json& params) {
        return std::make_unique<Vdn1Device>(socket, params);
    });
    return true;
}();
}  // namespace

}  // namespace sim
