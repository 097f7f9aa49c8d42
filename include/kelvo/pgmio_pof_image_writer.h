// Programming images held in memory. A caller that has a programming-file container in memory
// (docs/file-formats.md, "Programming-file container") instead of a file on disk passes, where
// a file path is expected, a pointer to an in-memory image: the text "TPGF-IMAGE ", the
// container's length as 8 hexadecimal digits and a line feed (PGMIO_POF_IMAGE_PREFIX_BYTES
// bytes in all, none of them NUL), then the container. These calls tell such an image from a
// path and put its container into a temporary file that the file readers take.
//
// The prefix holds no NUL, so telling an image from a path and reading its size never look
// past the end of a path: a path ends at its first NUL, and both stop at the first byte that
// does not fit the prefix.
#pragma once

#include <cstddef>
#include <string>

inline constexpr char PGMIO_POF_IMAGE_MAGIC[] = "TPGF-IMAGE ";
inline constexpr std::size_t PGMIO_POF_IMAGE_PREFIX_BYTES = sizeof PGMIO_POF_IMAGE_MAGIC - 1 + 9;

class PGMIO_POF_IMAGE_WRITER {
  public:
    // The prefix of an in-memory image of a container of the given length.
    static std::string image_prefix(std::size_t container_bytes);

    // True when text starts with an in-memory image prefix rather than a path. Reads at most
    // the prefix and never past a NUL, so any path (and null) may be passed.
    static bool is_pof_image(const char* text);

    // Bytes of the image that starts at image (prefix and container), read from its prefix
    // only; 0 when it is not an image or its length is beyond the container's limits.
    static size_t pof_image_size(const char* image);

    // Writes the container of the image at *image to a new temporary file (unpredictable name,
    // exclusive creation, mode 0600, the container extension) and replaces *image by the
    // file's path. The path is allocated with malloc: the caller frees it with free() and
    // removes the file when done. The caller's buffer must hold the whole image its prefix
    // announces. False, with *image unchanged and no file left behind, when *image is not an
    // image, its length is out of range or disagrees with the container's header, or the file
    // cannot be written; the reason is in PGMIO_ERROR::last.
    static bool write_pof_image(const char** image);
};
