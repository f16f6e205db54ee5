// Every compression method, from archives written by the real tools where a
// tool writes the method and by the test writer otherwise; extracted content
// must equal the source byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "install/zip/zip.hpp"
#include "zip_fixtures.hpp"

namespace {

using namespace ziptest;

// Each byte takes the low 8 bits of one mt19937 output, so a fixed seed always reproduces the same
// incompressible bytes. The fixture uses seeds 2 and 3 so its two random stretches differ.
std::string random_bytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

class Methods : public ::testing::Test {
protected:
    // The tree covers several inputs: text with repeats farther back than 32 KiB, pure random
    // data, an empty file, long single-byte runs and a file two folders deep. Every method must
    // round-trip empty files and nested folder entries as well as large data.
    void SetUp() override {
        src_ = tmp_ / "src";
        fs::create_directories(src_ / "folder" / "nested");
        write_file(src_ / "text.txt", sample_data(700000, 1));
        write_file(src_ / "random.bin", random_bytes(150000, 2));
        write_file(src_ / "empty.txt", "");
        // Long runs give Deflate64 its longest matches (length code 285).
        write_file(src_ / "runs.bin", std::string(200000, 'a') + random_bytes(5000, 3) + std::string(90000, '\0'));
        write_file(src_ / "folder" / "nested" / "deep.txt", "deep\n");
    }

    // Extraction goes to a folder named after the archive stem, for example 7z-lzma.zip into
    // out-7z-lzma, so cases never share a target. A failed extraction stops the case with its
    // error before the trees are compared. tree lists folders with a trailing slash, so folders
    // must be recreated too.
    void expect_same_tree(const fs::path& archive) {
        const fs::path out = tmp_ / ("out-" + archive.stem().string());
        const auto result = launcher::unzip_to_dir(archive, out);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(tree(out), tree(src_));
    }

    TempDir tmp_;
    fs::path src_;
};

// Each command runs inside src_ and must exit with 0, so a missing tool fails the test rather than
// skipping it. The last case writes the archive to standard output through a pipe.
TEST_F(Methods, ArchivesWrittenByTools) {
    struct Case {
        const char* name;
        const char* command;  // run inside the source folder; writes ../NAME.zip
    };
    const Case cases[] = {
        {"7z-copy", "7zz a -tzip -mm=Copy ../7z-copy.zip ."},
        {"7z-deflate", "7zz a -tzip -mm=Deflate ../7z-deflate.zip ."},
        {"7z-deflate64", "7zz a -tzip -mm=Deflate64 ../7z-deflate64.zip ."},
        {"7z-deflate64-ultra", "7zz a -tzip -mm=Deflate64 -mx=9 ../7z-deflate64-ultra.zip ."},
        {"7z-bzip2", "7zz a -tzip -mm=BZip2 ../7z-bzip2.zip ."},
        {"7z-lzma", "7zz a -tzip -mm=LZMA ../7z-lzma.zip ."},
        {"7z-lzma-eos", "7zz a -tzip -mm=LZMA:eos ../7z-lzma-eos.zip ."},
        {"7z-xz", "7zz a -tzip -mm=XZ ../7z-xz.zip ."},
        {"zip-stored", "zip -qr -0 ../zip-stored.zip ."},
        {"zip-deflate", "zip -qr -9 ../zip-deflate.zip ."},
        {"zip-zip64", "zip -qr -fz ../zip-zip64.zip ."},
        {"zip-streamed", "zip -qr - . > ../zip-streamed.zip"},
    };
    // The ASSERT inside the loop ends the whole test at the first failing case. SCOPED_TRACE names
    // that case in the report.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run_in(src_, c.command), 0) << c.command;
        expect_same_tree(tmp_ / (std::string(c.name) + ".zip"));
    }
}

// Entries come from tree(src_) itself, so names are already relative and folders end in "/".
// Folder entries stay STORED whatever method is under test.
TEST_F(Methods, ArchivesFromTheTestWriter) {
    const uint16_t methods[] = {STORED, DEFLATE, BZIP2, LZMA, ZSTD, XZ};
    for (const uint16_t method : methods) {
        SCOPED_TRACE(method);
        std::vector<Entry> entries;
        for (const auto& [name, content] : tree(src_)) {
            Entry e;
            e.name = name;
            e.data = content;
            e.method = name.back() == '/' ? uint16_t{STORED} : method;
            entries.push_back(e);
        }
        // Each archive is named by the numeric method, so expect_same_tree gives each method its
        // own output folder.
        const fs::path archive = tmp_ / ("writer-" + std::to_string(method) + ".zip");
        write_file(archive, build_zip(entries));
        expect_same_tree(archive);
    }
}

// Every entry is written with its zip64 flag set and the archive with the zip64 end option. The
// same tree must then round-trip through those record forms, using ZSTD for file data.
TEST_F(Methods, Zip64RecordsFromTheTestWriter) {
    std::vector<Entry> entries;
    for (const auto& [name, content] : tree(src_)) {
        Entry e;
        e.name = name;
        e.data = content;
        e.method = name.back() == '/' ? uint16_t{STORED} : uint16_t{ZSTD};
        e.zip64 = true;
        entries.push_back(e);
    }
    ArchiveOptions options;
    options.zip64_end = true;
    write_file(tmp_ / "zip64.zip", build_zip(entries, options));
    expect_same_tree(tmp_ / "zip64.zip");
}

}  // namespace

namespace {

// Output is gathered in buffers of 64 KiB up to 2 MiB; sizes that fill them
// exactly are where decoders are asked for more after their last byte.
TEST(MethodsAtBufferEdges, EverySizeRoundTrips) {
    // Sizes: empty, one byte, one below, at and one above 64 KiB, then 2 MiB and one byte beyond
    // it.
    const size_t sizes[] = {0, 1, 65535, 65536, 65537, size_t{2} << 20, (size_t{2} << 20) + 1};
    const uint16_t methods[] = {STORED, DEFLATE, BZIP2, LZMA, ZSTD, XZ};
    TempDir tmp;
    std::vector<Entry> entries;
    for (const uint16_t method : methods) {
        for (const size_t size : sizes) {
            Entry e;
            e.name = std::to_string(method) + "-" + std::to_string(size);
            // Tiled, so that building megabytes stays cheap under sanitizers.
            const std::string tile = sample_data(std::min<size_t>(size, 100000), static_cast<uint32_t>(size));
            while (!tile.empty() && e.data.size() + tile.size() <= size) e.data += tile;
            // The tail completes the size. For 2 MiB the tile is 100000 bytes, the loop adds 20
            // tiles (2000000) and the tail adds the remaining 97152. For size 0 the tile is empty,
            // the loop guard prevents endless looping and the tail adds nothing.
            e.data += tile.substr(0, size - e.data.size());
            e.method = method;
            entries.push_back(e);
        }
    }
    // All 42 entries (6 methods by 7 sizes) go into one archive and are extracted in a single
    // call.
    write_file(tmp / "edges.zip", build_zip(entries));
    const auto result = launcher::unzip_to_dir(tmp / "edges.zip", tmp / "out");
    ASSERT_TRUE(result.ok()) << result.error();
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        // EXPECT_TRUE on == keeps a failure from printing megabytes of content, which EXPECT_EQ
        // would print.
        EXPECT_TRUE(read_file(tmp / "out" / e.name) == e.data);
    }
}

}  // namespace
