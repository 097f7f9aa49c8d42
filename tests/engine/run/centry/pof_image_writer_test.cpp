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
#include <string>
#include <vector>

#include <kelvo/pgmio_error.h>
#include <kelvo/pgmio_file.h>
#include <kelvo/pgmio_pof_image_writer.h>

#include "private_tmpdir.h"

namespace {

// A container header with the given lengths, followed by that many bytes of filler.
std::vector<char> image_with(uint32_t metadata, uint32_t payload, size_t filler) {
    std::vector<char> v(20 + filler, 'x');
    std::memcpy(v.data(), "TPGF\x01\x00\x00\x00", 8);
    for (int i = 0; i < 4; ++i) {
        v[8 + i] = static_cast<char>(metadata >> (8 * i));
        v[12 + i] = static_cast<char>(payload >> (8 * i));
        v[16 + i] = 0;
    }
    return v;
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
    EXPECT_EQ(PGMIO_POF_IMAGE_WRITER::pof_image_size(image.data()), 25u);
    // Paths, also ones that start like the magic and end early.
    for (const char* path : {"", "T", "TPG", "TPGF", "TPGF\x02", "TPGF2.tpf", "/tmp/TPGF.tpf"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(PGMIO_POF_IMAGE_WRITER::is_pof_image(path));
        EXPECT_EQ(PGMIO_POF_IMAGE_WRITER::pof_image_size(path), 0u);
    }
    EXPECT_FALSE(PGMIO_POF_IMAGE_WRITER::is_pof_image(nullptr));
    // Lengths beyond the container's limits give no size.
    EXPECT_EQ(PGMIO_POF_IMAGE_WRITER::pof_image_size(image_with(0, 3, 0).data()), 0u);
    EXPECT_EQ(PGMIO_POF_IMAGE_WRITER::pof_image_size(
                  image_with(PGMIO_CONTAINER_MAX_METADATA + 1, 0, 0).data()),
              0u);
    EXPECT_EQ(PGMIO_POF_IMAGE_WRITER::pof_image_size(
                  image_with(1, static_cast<uint32_t>(PGMIO_CONTAINER_MAX_PAYLOAD) + 1, 0).data()),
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
    EXPECT_EQ(written, std::vector<char>(image.begin(), image.begin() + 30));

    // A second image gets a file of its own.
    const char* again = image.data();
    ASSERT_TRUE(PGMIO_POF_IMAGE_WRITER::write_pof_image(&again));
    EXPECT_NE(std::string(again), path);
    unlink(again);
    std::free(const_cast<char*>(again));
    unlink(path.c_str());
}

TEST_F(PofImageWriterFile, RefusesWhatIsNoImageAndLeavesNothing) {
    const auto bad = image_with(PGMIO_CONTAINER_MAX_METADATA + 1, 0, 0);
    for (const char* text : {"design.tpf", bad.data()}) {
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
