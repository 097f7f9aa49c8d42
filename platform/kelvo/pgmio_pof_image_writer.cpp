#include "kelvo/pgmio_pof_image_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvo/pgmio_file.h"
#include "kelvo_internal.h"
#include "lazeba/fio_path.h"
#include "modeno/gen.h"

namespace {

uint32_t get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool write_all(int fd, const unsigned char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

std::string PGMIO_POF_IMAGE_WRITER::image_prefix(size_t container_bytes) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(container_bytes));
    return std::string(PGMIO_POF_IMAGE_MAGIC) + hex + "\n";
}

namespace {

// The container length of a prefix; false at the first byte that does not fit (a NUL never
// does), so nothing past a path's end is read.
bool read_prefix(const char* text, uint32_t* length) {
    if (text == nullptr)
        return false;
    const size_t magic = sizeof PGMIO_POF_IMAGE_MAGIC - 1;
    for (size_t i = 0; i < magic; ++i)
        if (text[i] != PGMIO_POF_IMAGE_MAGIC[i])
            return false;
    uint32_t v = 0;
    for (size_t i = magic; i < magic + 8; ++i) {
        const char c = text[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else
            return false;
        v = v << 4 | d;
    }
    if (text[magic + 8] != '\n')
        return false;
    *length = v;
    return true;
}

}  // namespace

bool PGMIO_POF_IMAGE_WRITER::is_pof_image(const char* text) {
    uint32_t length = 0;
    return read_prefix(text, &length);
}

size_t PGMIO_POF_IMAGE_WRITER::pof_image_size(const char* image) {
    uint32_t length = 0;
    if (!read_prefix(image, &length))
        return 0;
    if (length < PGMIO_CONTAINER_HEADER_BYTES + 1 || length > PGMIO_CONTAINER_HEADER_BYTES +
                                                                  PGMIO_CONTAINER_MAX_METADATA +
                                                                  PGMIO_CONTAINER_MAX_PAYLOAD)
        return 0;
    return PGMIO_POF_IMAGE_PREFIX_BYTES + length;
}

bool PGMIO_POF_IMAGE_WRITER::write_pof_image(const char** image) {
    if (image == nullptr || !is_pof_image(*image)) {
        kelvo_set_error("Not a programming image", nullptr);
        return false;
    }
    const size_t size = pof_image_size(*image);
    if (size == 0) {
        kelvo_set_error("Programming image gives a length beyond the container limits", nullptr);
        return false;
    }
    // The container's own header must agree with the length the prefix announces.
    const auto* container =
        reinterpret_cast<const unsigned char*>(*image) + PGMIO_POF_IMAGE_PREFIX_BYTES;
    const size_t container_bytes = size - PGMIO_POF_IMAGE_PREFIX_BYTES;
    const uint32_t metadata = get32(container + 8);
    const uint32_t payload = get32(container + 12);
    if (std::memcmp(container, PGMIO_CONTAINER_MAGIC, 4) != 0 || metadata == 0 ||
        metadata > PGMIO_CONTAINER_MAX_METADATA || payload > PGMIO_CONTAINER_MAX_PAYLOAD ||
        PGMIO_CONTAINER_HEADER_BYTES + uint64_t{metadata} + payload != container_bytes) {
        kelvo_set_error("Programming image: its length and its container's header disagree",
                        nullptr);
        return false;
    }
    const std::string path =
        gen_create_temp_file_with_extension("", "pgmimage",
                                            FIO_EXTENSION_TYPE_INFO::get_extension_string(
                                                FIO_EXTENSION_TYPE_INFO::FIO_EXT_PROGRAMMING_FILE));
    if (path.empty()) {
        kelvo_set_error("Can't create a temporary file for the programming image", nullptr);
        return false;
    }
    // The file was made empty and exclusive under a random name; open it again without
    // following a link and check it is still that file before writing.
    bool ok = false;
    std::string why;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
    } else {
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            st.st_size != 0) {
            why = "the temporary file was replaced";
        } else if (!write_all(fd, container, container_bytes)) {
            why = std::strerror(errno);
        } else {
            ok = true;
        }
        if (::close(fd) != 0 && ok) {
            ok = false;
            why = std::strerror(errno);
        }
    }
    char* copy = ok ? static_cast<char*>(std::malloc(path.size() + 1)) : nullptr;
    if (ok && copy == nullptr) {
        ok = false;
        why = "out of memory";
    }
    if (!ok) {
        std::remove(path.c_str());
        kelvo_set_error("Can't write the programming image to " + path + ": " + why, nullptr);
        return false;
    }
    std::memcpy(copy, path.c_str(), path.size() + 1);
    *image = copy;
    return true;
}
