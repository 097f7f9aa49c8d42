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

bool PGMIO_POF_IMAGE_WRITER::is_pof_image(const char* text) {
    if (text == nullptr)
        return false;
    // Magic, then the version 1 as two little-endian bytes: a path never holds a NUL before its
    // end, so the second version byte is only read after a non-NUL first one.
    for (int i = 0; i < 4; ++i)
        if (text[i] != PGMIO_CONTAINER_MAGIC[i])
            return false;
    return static_cast<unsigned char>(text[4]) == (PGMIO_CONTAINER_VERSION & 0xFF) &&
           static_cast<unsigned char>(text[5]) == (PGMIO_CONTAINER_VERSION >> 8);
}

size_t PGMIO_POF_IMAGE_WRITER::pof_image_size(const char* image) {
    if (!is_pof_image(image))
        return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(image);
    const uint32_t metadata = get32(p + 8);
    const uint32_t payload = get32(p + 12);
    if (metadata == 0 || metadata > PGMIO_CONTAINER_MAX_METADATA ||
        payload > PGMIO_CONTAINER_MAX_PAYLOAD)
        return 0;
    return PGMIO_CONTAINER_HEADER_BYTES + static_cast<size_t>(metadata) + payload;
}

bool PGMIO_POF_IMAGE_WRITER::write_pof_image(const char** image) {
    if (image == nullptr || !is_pof_image(*image)) {
        kelvo_set_error("Not a programming image", nullptr);
        return false;
    }
    const size_t size = pof_image_size(*image);
    if (size == 0) {
        kelvo_set_error("Programming image header gives lengths beyond the container limits",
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
        } else if (!write_all(fd, reinterpret_cast<const unsigned char*>(*image), size)) {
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
