// Large bzip2 entries are cut at their block marks and the blocks decoded on
// several workers. Whatever the stream holds, the outcome must be that of
// decoding it in one piece: the same files, and on damage the same text with
// every block before the damage written.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "install/zip/decoders.hpp"
#include "install/zip/zip.hpp"
#include "os/file.hpp"
#include "zip_fixtures.hpp"

namespace {

using namespace ziptest;
namespace zip = launcher::zip;

constexpr uint64_t BLOCK_MARK = 0x314159265359;
constexpr uint64_t END_MARK = 0x177245385090;

std::string random_bytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

// Bit positions of the block marks, then of the end mark, in a stream.
std::vector<uint64_t> marks(const std::string& stream) {
    std::vector<uint64_t> found;
    uint64_t reg = 0;
    for (size_t i = 0; i < stream.size(); ++i) {
        reg = (reg << 8) | static_cast<uint8_t>(stream[i]);
        for (int shift = 7; shift >= 0; --shift) {
            if ((i + 1) * 8 < 48 + static_cast<size_t>(shift)) continue;
            const uint64_t bits = (reg >> shift) & ((uint64_t{1} << 48) - 1);
            if (bits == BLOCK_MARK || bits == END_MARK) found.push_back((i + 1) * 8 - shift - 48);
        }
    }
    return found;
}

void flip_bit(std::string& s, uint64_t bit) { s[bit / 8] = static_cast<char>(s[bit / 8] ^ (0x80 >> (bit % 8))); }

class Bzip2Blocks : public ::testing::Test {
protected:
    // A stream from Python's bz2 module (libbz2) at `level`: blocks of
    // level x 100 kB.
    std::string python_bzip2(const std::string& data, int level) {
        write_file(tmp_ / "plain.bin", data);
        const std::string command = "python3 -c \"import bz2; open('plain.bz2','wb').write(bz2.compress(open('plain.bin','rb').read(), " +
                                    std::to_string(level) + "))\"";
        EXPECT_EQ(run_in(tmp_.path(), command), 0);
        return read_file(tmp_ / "plain.bz2");
    }

    // Extracts an archive of one bzip2 entry "big.bin" made of `compressed`;
    // answers the error text, empty on success.
    std::string extract(const std::string& data, const std::string& compressed,
                        std::optional<uint64_t> size = std::nullopt) {
        Entry e;
        e.name = "big.bin";
        e.data = data;
        e.method = BZIP2;
        e.compressed = compressed;
        e.size = size;
        const fs::path archive = tmp_ / "one.zip";
        write_file(archive, build_zip({e}));
        fs::remove_all(out_);
        const auto result = launcher::unzip_to_dir(archive, out_);
        return result.ok() ? std::string() : result.error();
    }

    TempDir tmp_;
    fs::path out_ = tmp_ / "out";
};

TEST_F(Bzip2Blocks, LargeEntriesFromRealToolsComeOutWhole) {
    const fs::path src = tmp_ / "src";
    fs::create_directories(src / "lib");
    // Random bytes, so that the entries are large compressed; a long run of
    // zeros, whose block gives several MiB of output; and text.
    write_file(src / "lib" / "one.bin", random_bytes(2200000, 1) + std::string(5 << 20, '\0') +
                                            sample_data(500000, 2) + random_bytes(200000, 3));
    write_file(src / "lib" / "two.bin", sample_data(300000, 4) + random_bytes(2200000, 5));
    for (int i = 0; i < 20; ++i) write_file(src / ("small-" + std::to_string(i) + ".txt"), sample_data(3000 + i * 500, 7 + i));
    struct Case {
        const char* name;
        const char* command;  // run inside the source folder; writes ../NAME.zip
    };
    const Case cases[] = {
        {"7zz", "7zz a -tzip -mm=BZip2 ../7zz.zip ."},
        {"python-level-1",
         "python3 -c \"import zipfile, os\n"
         "with zipfile.ZipFile('../python-level-1.zip', 'w', zipfile.ZIP_BZIP2, compresslevel=1) as z:\n"
         "    for d, _, fs in sorted(os.walk('.')):\n"
         "        for f in sorted(fs): z.write(os.path.join(d, f))\""},
        {"python-level-9",
         "python3 -c \"import zipfile, os\n"
         "with zipfile.ZipFile('../python-level-9.zip', 'w', zipfile.ZIP_BZIP2, compresslevel=9) as z:\n"
         "    for d, _, fs in sorted(os.walk('.')):\n"
         "        for f in sorted(fs): z.write(os.path.join(d, f))\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run_in(src, c.command), 0) << c.command;
        const fs::path out = tmp_ / (std::string("out-") + c.name);
        const auto result = launcher::unzip_to_dir(tmp_ / (std::string(c.name) + ".zip"), out);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_TRUE(tree(out) == tree(src));
    }
}

TEST_F(Bzip2Blocks, DamageGivesThePlainTextAfterEveryEarlierBlock) {
    // Level 1: blocks of 100 kB; random bytes make about 24 of them, each
    // giving just under 100,000 bytes.
    const std::string data = random_bytes(2400000, 11);
    const std::string stream = python_bzip2(data, 1);
    const auto found = marks(stream);
    ASSERT_GE(found.size(), 22u);
    const uint64_t end_mark = found.back();
    ASSERT_EQ((end_mark + 80 + 7) / 8, stream.size()) << "the end mark and the CRC end the stream";
    const auto in_block = [&](size_t k) { return (found[k] + found[k + 1]) / 2; };
    constexpr size_t BLOCK_OUTPUT = 99000;  // what a block gives, at least
    const std::string corrupt = "解压失败: corrupt bzip2 stream";

    struct Case {
        const char* name;
        std::string compressed;
        std::optional<uint64_t> size;
        std::string text;
        size_t intact;  // leading bytes of the data decoded before the failure
    };
    std::vector<Case> cases;
    const auto damaged = [&](uint64_t bit) {
        std::string s = stream;
        flip_bit(s, bit);
        return s;
    };
    cases.push_back({"a bit in the first block", damaged(in_block(0)), {}, corrupt, 0});
    cases.push_back({"a bit in block 12", damaged(in_block(12)), {}, corrupt, 12 * BLOCK_OUTPUT});
    cases.push_back({"block 12's mark", damaged(found[12] + 20), {}, corrupt, 11 * BLOCK_OUTPUT});
    cases.push_back({"a bit in the last block", damaged(in_block(found.size() - 2)), {}, corrupt,
                     (found.size() - 2) * BLOCK_OUTPUT});
    cases.push_back({"the stream's CRC", damaged(end_mark + 48 + 7), {}, corrupt, data.size()});
    cases.push_back({"cut inside block 20", stream.substr(0, static_cast<size_t>(in_block(20) / 8)), {},
                     "解压失败: unexpected end of compressed data", 20 * BLOCK_OUTPUT});
    // A second stream after the first: the plain decoder stops at the end of
    // the first, so the entry is short.
    const std::string tail = random_bytes(50000, 12);
    cases.push_back({"a second stream", stream + python_bzip2(tail, 9), data.size() + tail.size(),
                     "解压失败: decompressed data is shorter than the recorded size", data.size()});
    cases.push_back({"whole", stream, {}, "", data.size()});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract(data, c.compressed, c.size), c.text);
        // The file holds them as far as the writer's buffers were full.
        const size_t buffer = zip::EntryWriter::BUFFER_BYTES;
        const size_t flushed = c.text.empty() ? data.size() : c.intact / buffer * buffer;
        const std::string written = read_file(out_ / "big.bin");
        ASSERT_GE(written.size(), flushed);
        EXPECT_TRUE(written.compare(0, flushed, data, 0, flushed) == 0);
        if (c.text.empty()) {
            EXPECT_TRUE(written == data);
        }
    }
}

// Helpers that run every offered part at once on a thread of its own.
class EagerHelpers final : public zip::Helpers {
public:
    ~EagerHelpers() override {
        for (auto& t : threads_) t.join();
    }
    bool offer(std::shared_ptr<zip::HelperTask> task, const void*) override {
        ++offered;
        threads_.emplace_back([this, task] {
            zip::DecoderMemory memory;
            if (task->claim()) {
                ++ran;
                task->run(memory);
            }
        });
        return true;
    }
    void release(const void*) override {}
    unsigned capacity() const override { return 4; }

    std::atomic<int> offered{0};
    std::atomic<int> ran{0};

private:
    std::vector<std::thread> threads_;
};

TEST_F(Bzip2Blocks, BlocksAreDecodedByTheHelpersAndWrittenInOrder) {
    const std::string data = random_bytes(1500000, 21) + std::string(3 << 20, 'z') + random_bytes(800000, 22);
    const std::string stream = python_bzip2(data, 1);
    write_file(tmp_ / "stream.bz2", stream);
    launcher::os::Handle file;
    ASSERT_EQ(launcher::os::open_for_reading(tmp_ / "stream.bz2", file), 0);
    launcher::os::Handle out;
    ASSERT_EQ(launcher::os::open_folder(tmp_.path(), out), 0);
    launcher::os::Handle target;
    ASSERT_EQ(launcher::os::create_file(out, "decoded.bin", target), 0);

    EagerHelpers helpers;
    std::vector<uint8_t> buffer;
    zip::EntryInput input(file, zip::EntryData{0, stream.size()}, buffer);
    zip::EntryWriter writer;
    zip::DecoderMemory memory;
    writer.begin(&target, data.size());
    const auto result = zip::bunzip2(input, writer, memory, &helpers);
    ASSERT_TRUE(result.ok()) << result.error();
    const auto crc = writer.finish();
    ASSERT_TRUE(crc.ok());
    EXPECT_EQ(*crc, crc32_of(data));
    EXPECT_EQ(target.close(), 0);
    EXPECT_TRUE(read_file(tmp_ / "decoded.bin") == data);
    // Every block but the first was offered, and the helpers took most.
    EXPECT_GE(helpers.offered.load(), static_cast<int>(marks(stream).size()) - 3);
    EXPECT_GT(helpers.ran.load(), 0);
}

}  // namespace
