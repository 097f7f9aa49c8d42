// Stopwatch, date text, temporary files and integer text.
#include "modeno/gen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace {

double round_to(double seconds, int decimals) {
    if (decimals < 0)
        decimals = 0;
    if (decimals > 9)
        decimals = 9;
    const double scale = std::pow(10.0, decimals);
    return std::round(seconds * scale) / scale;
}

}  // namespace

GEN_STOPWATCH::GEN_STOPWATCH(bool start_now, int precision)
    : m_precision(precision < 0 ? 0 : (precision > 9 ? 9 : precision)) {
    if (start_now)
        start();
}

void GEN_STOPWATCH::start() {
    m_start_us = gen_now_us();
    m_stop_us = m_start_us;
    m_running = true;
}

void GEN_STOPWATCH::stop() {
    if (!m_running)
        return;
    m_stop_us = gen_now_us();
    m_running = false;
}

void GEN_STOPWATCH::reset() {
    m_start_us = m_stop_us = 0;
    m_running = false;
}

std::uint64_t GEN_STOPWATCH::elapsed_us() const {
    const std::uint64_t end = m_running ? gen_now_us() : m_stop_us;
    // A clock swapped under a running stopwatch may read lower; never report negative time.
    return end > m_start_us ? end - m_start_us : 0;
}

double GEN_STOPWATCH::elapsed_sec() const {
    return round_to(static_cast<double>(elapsed_us()) / 1e6, m_precision);
}

double GEN_STOPWATCH::lap_sec(int decimals) const {
    return round_to(static_cast<double>(elapsed_us()) / 1e6, decimals < 0 ? m_precision : decimals);
}

std::string gen_get_date_time_string() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local))
        return "";
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &local);
    return std::string(buf, n);
}

std::string gen_get_temp_path() {
    const char* env = std::getenv("TMPDIR");
    std::string path = (env && *env) ? env : "/tmp";
    if (path.back() != '/')
        path += '/';
    return path;
}

std::string gen_create_temp_file_with_extension(const std::string& dir, const std::string& prefix,
                                                const std::string& extension) {
    if (prefix.find('/') != std::string::npos || extension.find('/') != std::string::npos)
        return "";
    if (prefix.find('\0') != std::string::npos || extension.find('\0') != std::string::npos ||
        dir.find('\0') != std::string::npos)
        return "";
    std::string path = dir.empty() ? gen_get_temp_path() : dir;
    if (path.back() != '/')
        path += '/';
    std::string suffix = extension;
    if (!suffix.empty() && suffix.front() != '.')
        suffix.insert(suffix.begin(), '.');
    path += prefix + "XXXXXX" + suffix;
    // mkstemps opens with O_CREAT | O_EXCL and mode 0600 under a random name.
    const int fd = ::mkstemps(path.data(), static_cast<int>(suffix.size()));
    if (fd < 0)
        return "";
    ::close(fd);
    return path;
}

std::string gen_itoa(long long value, int radix) {
    if (radix < 2 || radix > 36)
        return "";
    const bool negative = value < 0 && radix == 10;
    unsigned long long u = negative ? 0ull - static_cast<unsigned long long>(value)
                                    : static_cast<unsigned long long>(value);
    std::string out;
    do {
        const unsigned d = static_cast<unsigned>(u % static_cast<unsigned>(radix));
        out.insert(out.begin(), static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
        u /= static_cast<unsigned>(radix);
    } while (u != 0);
    if (negative)
        out.insert(out.begin(), '-');
    return out;
}
