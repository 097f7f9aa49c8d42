/* The engine's C entry points called from a C program: programming one device of the bench
 * chain (c_entry_bench.json: two SRAM FPGAs) from a file and from an in-memory image, and the
 * refusals. Exits 0 when every check holds. */
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pgme_export.h"

static int g_failures = 0;

#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++g_failures;                                                      \
        }                                                                      \
    } while (0)

static uint32_t crc32_of(const unsigned char* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

static void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = (unsigned char)(v >> (8 * i));
    }
}

/* A programming-file container for VF2A20 holding one SRAM bitstream of 64 data bytes. */
/* An in-memory image: the 20-character prefix "TPGF-IMAGE <length in hex>\n", then the
 * container. Returns the container's length (0 when it does not fit). */
enum { PREFIX = 20 };
static size_t make_image(unsigned char* image, size_t size) {
    if (size < PREFIX) {
        return 0;
    }
    unsigned char* out = image + PREFIX;
    size -= PREFIX;
    /* VF2A20 takes 65,536 bits of configuration data. */
    enum { DATA = 8192, STREAM = 4 + 4 + DATA + 4 };
    static unsigned char stream[STREAM];
    put32(stream, 0x3CA5965Bu);
    put32(stream + 4, DATA);
    for (int i = 0; i < DATA; ++i) {
        stream[8 + i] = (unsigned char)(i * 29 + 1);
    }
    put32(stream + 8 + DATA, crc32_of(stream + 4, 4 + DATA));

    char meta[256];
    const int m = snprintf(meta, sizeof meta,
                           "{\"device\": \"VF2A20\", \"kind\": \"sram\", \"sections\": "
                           "[{\"name\": \"sram\", \"address\": \"0x00000000\", \"offset\": 0, "
                           "\"bits\": %d}], \"jam_device_type\": 0, \"tck_freq\": 0, "
                           "\"automotive\": false}",
                           STREAM * 8);
    const size_t total = 20 + (size_t)m + STREAM;
    if (m <= 0 || (size_t)m >= sizeof meta || total > size) {
        return 0;
    }
    memset(out, 0, 20);
    memcpy(out, "TPGF", 4);
    out[4] = 1;
    put32(out + 8, (uint32_t)m);
    put32(out + 12, STREAM);
    memcpy(out + 20, meta, (size_t)m);
    memcpy(out + 20 + m, stream, STREAM);
    put32(out + 16, crc32_of(out + 20, (size_t)m + STREAM));
    char prefix[PREFIX + 1];
    snprintf(prefix, sizeof prefix, "TPGF-IMAGE %08X\n", (unsigned)total);
    memcpy(image, prefix, PREFIX);
    return total;
}

static int count_files(const char* dir) {
    int n = 0;
    DIR* d = opendir(dir);
    if (d == NULL) {
        return -1;
    }
    for (struct dirent* e = readdir(d); e != NULL; e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            ++n;
        }
    }
    closedir(d);
    return n;
}

int main(void) {
    /* Temporary files of the engine go to a directory of this program. */
    char tmp[] = "/tmp/centry_cXXXXXX";
    if (mkdtemp(tmp) == NULL || setenv("TMPDIR", tmp, 1) != 0) {
        perror("temporary directory");
        return 2;
    }
    static unsigned char image[9000];
    const size_t size = make_image(image, sizeof image);
    CHECK(size != 0);

    /* From memory, through the simplified export. */
    unsigned percent = 0;
    bool result = false;
    bool ok = pgme_export_program_device_in_chain(1, 1, (const char*)image, &percent, &result);
    CHECK(ok);
    CHECK(result == ok);
    CHECK(percent == 100);
    CHECK(count_files(tmp) == 0);

    /* From a file, with the full entry point. */
    char path[64];
    snprintf(path, sizeof path, "%s_design.tpf", tmp);
    FILE* f = fopen(path, "wb");
    CHECK(f != NULL);
    if (f != NULL) {
        CHECK(fwrite(image + PREFIX, 1, size, f) == size); /* the container alone */
        fclose(f);
    }
    unsigned long sram_result = 0;
    percent = 0;
    ok = pgme_program_device_in_chain(1, 1, path, &percent, 0xFFFFFFFFu, &sram_result);
    CHECK(ok);
    CHECK(percent == 100);
    remove(path);

    /* Refusals: a position past the chain, an unknown cable, no file, no chain. */
    result = true;
    CHECK(!pgme_export_program_device_in_chain(1, 2, (const char*)image, NULL, &result));
    CHECK(!result);
    CHECK(!pgme_export_program_device_in_chain(77, 0, (const char*)image, NULL, NULL));
    CHECK(!pgme_program_device_in_chain(1, 1, NULL, NULL, 0xFFFFFFFFu, NULL));
    CHECK(!pgme_check_for_x4v_device(NULL, NULL));
    CHECK(count_files(tmp) == 0);

    rmdir(tmp);
    if (g_failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", g_failures);
        return 1;
    }
    return 0;
}
