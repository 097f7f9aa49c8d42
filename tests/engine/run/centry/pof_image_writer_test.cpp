// The in-memory image writer of the data model: telling an image from a path, and the
// temporary file it makes.

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kelvo/pgmio_error.h>
#include <kelvo/pgmio_file.h>
#include <kelvo/pgmio_pof_image_writer.h>

#include "private_tmpdir.h"

namespace {

// An in-memory image: its prefix, then a container header with the given lengths and that
// many bytes of filler. `announced` replaces the length the prefix gives.
std::vector<char> image_with(uint32_t metadata, uint32_t payload, size_t filler,
                             std::optional<size_t> announced = std::nullopt) {
    std::vector<char> c(20 + filler, 'x');
    std::memcpy(c.data(), "TPGF\x01\x00\x00\x00", 8);
    for (int i = 0; i < 4; ++i) {
        c[8 + i] = static_cast<char>(metadata >> (8 * i));
        c[12 + i] = static_cast<char>(payload >> (8 * i));
        c[16 + i] = 0;
    }
    const std::string prefix =
        PGMIO_POF_IMAGE_WRITER::image_prefix(announced.value_or(20 + size_t{metadata} + payload));
    std::vector<char> v(prefix.begin(), prefix.end());
    v.insert(v.end(), c.begin(), c.end());
    return v;
}

// A C string on the heap of exactly its own length, so that a read past its end is seen.
std::unique_ptr<char[]> heap_string(const std::string& text) {
    std::unique_ptr<char[]> p(new char[text.size() + 1]);
    std::memcpy(p.get(), text.c_str(), text.size() + 1);
    return p;
}

size_t files_in(const std::string& dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
        }
        closedir(d);
    }
    return n;
}

TEST(PofImageWriter, TellsImagesFromPaths) {
    const auto image = image_with(2, 3, 5);
    EXPECT_TRUE(PGMIO_POF_IMAGE_WRITER::is_pof_image(image.data()));
    EXPECT_EQ(PGMIO_POF_IMAGE_WRITER::pof_image_size(image.data()), 45u);
    // Paths, also ones that start like an image and end early: nothing past their end is read
    // (each lies on the heap at its own length).
    for (const char* path :
         {"", "T", "TPG", "TPGF", "TPGF\x01", "TPGF\x02", "TPGF2.tpf", "/tmp/TPGF.tpf",
          "TPGF-IMAGE", "TPGF-IMAGE ", "TPGF-IMAGE 0000", "TPGF-IMAGE 00000019",
          "TPGF-IMAGE 0000001G\n", "TPGF-IMAGE 00000019x"}) {
        SCOPED_TRACE(path);
        const auto heap = heap_string(path);
        EXPECT_FALSE(PGMIO_POF_IMAGE_WRITER::is_pof_image(heap.get()));
        EXPECT_EQ(PGMIO_POF_IMAGE_WRITER::pof_image_size(heap.get()), 0u);
    }
    EXPECT_FALSE(PGMIO_POF_IMAGE_WRITER::is_pof_image(nullptr));
    // The size comes from the prefix alone, also for a buffer that ends with it.
    const auto prefix_only = heap_string(PGMIO_POF_IMAGE_WRITER::image_prefix(25));
    EXPECT_EQ(PGMIO_POF_IMAGE_WRITER::pof_image_size(prefix_only.get()), 45u);
    // Lengths beyond the container's limits give no size.
    EXPECT_EQ(PGMIO_POF_IMAGE_WRITER::pof_image_size(image_with(0, 0, 0, 20).data()), 0u);
    EXPECT_EQ(
        PGMIO_POF_IMAGE_WRITER::pof_image_size(
            image_with(1, 0, 0, 21 + PGMIO_CONTAINER_MAX_METADATA + PGMIO_CONTAINER_MAX_PAYLOAD)
                .data()),
        0u);
}

class PofImageWriterFile : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(m_dir.empty()); }

    PRIVATE_TMPDIR m_tmpdir{"centry_pof"};
    const std::string m_dir = m_tmpdir.path();
};

TEST_F(PofImageWriterFile, WritesExactlyTheImageToAPrivateTemporaryFile) {
    auto image = image_with(4, 6, 10);
    image.push_back('!');  // past the image: not written
    const char* arg = image.data();
    ASSERT_TRUE(PGMIO_POF_IMAGE_WRITER::write_pof_image(&arg)) << PGMIO_ERROR::last();
    ASSERT_NE(arg, image.data());
    const std::string path = arg;
    std::free(const_cast<char*>(arg));
    EXPECT_EQ(path.rfind(m_dir + "/", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".tpf");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> written{std::istreambuf_iterator<char>(in), {}};
    // The container, without the prefix and without what follows the image.
    EXPECT_EQ(written, std::vector<char>(image.begin() + PGMIO_POF_IMAGE_PREFIX_BYTES,
                                         image.begin() + PGMIO_POF_IMAGE_PREFIX_BYTES + 30));

    // A second image gets a file of its own.
    const char* again = image.data();
    ASSERT_TRUE(PGMIO_POF_IMAGE_WRITER::write_pof_image(&again));
    EXPECT_NE(std::string(again), path);
    unlink(again);
    std::free(const_cast<char*>(again));
    unlink(path.c_str());
}

TEST_F(PofImageWriterFile, RefusesWhatIsNoImageAndLeavesNothing) {
    const auto bad = image_with(0, 0, 0, 20);  // announces a container without metadata
    // The prefix announces more than the container's header gives.
    const auto disagrees = image_with(4, 6, 10, 31);
    for (const char* text : {"design.tpf", bad.data(), disagrees.data()}) {
        const char* arg = text;
        EXPECT_FALSE(PGMIO_POF_IMAGE_WRITER::write_pof_image(&arg));
        EXPECT_EQ(arg, text);
        EXPECT_FALSE(PGMIO_ERROR::last().empty());
    }
    EXPECT_FALSE(PGMIO_POF_IMAGE_WRITER::write_pof_image(nullptr));
    // No directory to write to: no path, no file.
    setenv("TMPDIR", (m_dir + "/missing").c_str(), 1);
    const auto image = image_with(1, 1, 2);
    const char* arg = image.data();
    EXPECT_FALSE(PGMIO_POF_IMAGE_WRITER::write_pof_image(&arg));
    EXPECT_EQ(arg, image.data());
    EXPECT_EQ(files_in(m_dir), 0u);
}

}  // namespace
