// Programming images held in memory. A caller that has a programming-file container in memory
// (docs/file-formats.md, "Programming-file container") instead of a file on disk passes a pointer
// to its first byte where a file path is expected; these calls tell the two apart and put the
// image into a temporary file that the file readers can take.
#pragma once

#include <cstddef>

class PGMIO_POF_IMAGE_WRITER {
  public:
    // True when text starts with a container header (magic and version 1, whose second byte is
    // 0) rather than a path. Reads byte by byte and stops at the first byte that differs, never
    // past a path's terminating NUL, so any path (and null) may be passed. The one path that
    // looks like an image is the five characters "TPGF\x01"; the calls below take it as one.
    static bool is_pof_image(const char* text);

    // Bytes of the image that starts at image (header, metadata and data), read from its header;
    // 0 when it is not an image or its lengths are beyond the container's limits.
    static size_t pof_image_size(const char* image);

    // Writes the image at *image to a new temporary file (unpredictable name, exclusive creation,
    // mode 0600, the container extension) and replaces *image by the file's path. The path is
    // allocated with malloc: the caller frees it with free() and removes the file when done.
    // The caller's buffer must hold the whole image its header announces. False, with *image
    // unchanged and no file left behind, when *image is not an image, its header lengths are out
    // of range or the file cannot be written; the reason is in PGMIO_ERROR::last.
    static bool write_pof_image(const char** image);
};
