// What unzip_to_dir writes, skips and answers.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "install/zip/entry_writer.hpp"
#include "install/zip/zip.hpp"
#include "os/file.hpp"
#include "zip_fixtures.hpp"

namespace {

using namespace ziptest;
using Tree = std::vector<std::pair<std::string, std::string>>;

class Extract : public ::testing::Test {
protected:
    // Writes the archive, extracts it into a fresh "out" and answers the result.
    launcher::Result<void> extract(const std::vector<Entry>& entries, const ArchiveOptions& options = {}) {
        write_file(archive_, build_zip(entries, options));
        return launcher::unzip_to_dir(archive_, out_);
    }

    TempDir tmp_;
    fs::path archive_ = tmp_ / "package.zip";
    fs::path out_ = tmp_ / "out";
};

TEST_F(Extract, WritesFoldersAndFilesAndCreatesMissingFolders) {
    ASSERT_TRUE(extract({file("app/", ""), file("app/main.exe", "MZ binary"), file("readme.txt", "read me"),
                         file("lib/x/y/z.dll", "no folder entries")})
                    .ok());
    EXPECT_EQ(tree(out_), (Tree{{"app/", ""},
                               {"app/main.exe", "MZ binary"},
                               {"lib/", ""},
                               {"lib/x/", ""},
                               {"lib/x/y/", ""},
                               {"lib/x/y/z.dll", "no folder entries"},
                               {"readme.txt", "read me"}}));
}

TEST_F(Extract, SkipsUnsafeNamesAndResolvesTheRest) {
    const fs::path outside = tmp_ / "evil.txt";
    ASSERT_TRUE(extract({file("../evil.txt", "x"), file("/abs.txt", "x"), file("\\abs.txt", "x"),
                         file("C:\\x.txt", "x"), file("a/../../x.txt", "x"), file("\\\\server\\share\\s.txt", "x"),
                         file("a/../b.txt", "b"), file("dir\\file.txt", "backslash"), file("keep.txt", "kept"),
                         file("folder\\", "")})
                    .ok());
    EXPECT_EQ(tree(out_), (Tree{{"b.txt", "b"},
                               {"dir/", ""},
                               {"dir/file.txt", "backslash"},
                               {"folder/", ""},
                               {"keep.txt", "kept"}}));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists("/abs.txt"));
}

TEST_F(Extract, LaterDuplicateWinsAndOtherFilesStay) {
    fs::create_directories(out_);
    write_file(out_ / "old.txt", "untouched");
    write_file(out_ / "same.txt", "a much longer earlier content");
    ASSERT_TRUE(extract({file("same.txt", "first", STORED), file("same.txt", "second")}).ok());
    EXPECT_EQ(tree(out_), (Tree{{"old.txt", "untouched"}, {"same.txt", "second"}}));
}

TEST_F(Extract, EmptyArchiveLeavesAnEmptyFolder) {
    ASSERT_TRUE(extract({}).ok());
    EXPECT_TRUE(fs::is_directory(out_));
    EXPECT_TRUE(tree(out_).empty());
}

TEST_F(Extract, NamesInCodePage437Utf8AndUnicodePathFields) {
    Entry utf8 = file("中文.txt", "utf8");
    utf8.flags = 0x0800;
    Entry unicode = file("raw-name.txt", "unicode path");
    unicode.extra = unicode_path_field("raw-name.txt", "ünïcode.txt");
    ASSERT_TRUE(extract({file("caf\x82.txt", "cp437"), utf8, unicode}).ok());
    EXPECT_EQ(tree(out_), (Tree{{"café.txt", "cp437"}, {"ünïcode.txt", "unicode path"}, {"中文.txt", "utf8"}}));
}

TEST_F(Extract, UnicodePathWithWrongCrcMakesTheArchiveUnreadable) {
    Entry bad = file("raw.txt", "x");
    bad.extra = unicode_path_field("raw.txt", "other.txt", 0x12345678);
    const auto result = extract({file("first.txt", "first"), bad});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "解压失败: invalid Zip archive: Unicode Path does not match the file name");
    EXPECT_TRUE(tree(out_).empty());  // refused before anything is written
}

TEST_F(Extract, EncryptedEntryStopsExtractionAfterEarlierEntries) {
    Entry secret = file("secret.txt", "hidden", STORED);
    secret.flags = 0x0001;
    const auto result = extract({file("first.txt", "first"), secret, file("last.txt", "last")});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "解压失败: unsupported Zip archive: Password required to decrypt file");
    EXPECT_EQ(tree(out_), (Tree{{"first.txt", "first"}}));
}

TEST_F(Extract, ArchivesEncryptedByToolsAreRefused) {
    write_file(tmp_ / "plain.txt", "secret content");
    struct Case {
        const char* command;
    };
    const Case cases[] = {{"zip -q -P pw zipcrypto.zip plain.txt"},
                          {"7zz a -tzip -ppw -mem=AES256 aes.zip plain.txt"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(run_in(tmp_.path(), c.command), 0);
    }
    for (const char* name : {"zipcrypto.zip", "aes.zip"}) {
        SCOPED_TRACE(name);
        const auto result = launcher::unzip_to_dir(tmp_ / name, out_);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "解压失败: unsupported Zip archive: Password required to decrypt file");
    }
}

TEST_F(Extract, UnknownMethodIsUnsupported) {
    Entry ppmd = file("p.txt", "x", STORED);
    ppmd.method = 98;
    ppmd.compressed = "xxxx";
    const auto result = extract({ppmd});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "解压失败: unsupported Zip archive: Compression method not supported");
}

TEST_F(Extract, FileThatIsNotAnArchive) {
    write_file(archive_, "this is not a zip file, just text that is long enough to be searched");
    const auto result = launcher::unzip_to_dir(archive_, out_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "解压失败: invalid Zip archive: Could not find central directory end");
    EXPECT_TRUE(fs::is_directory(out_));
}

TEST_F(Extract, DamagedDataAndWrongChecksum) {
    struct Case {
        const char* label;
        Entry entry;
        std::string error;
    };
    Entry bad_deflate = file("bad.bin", "whatever");
    bad_deflate.compressed = std::string("\x07\x00\x00\x00", 4);  // final block of the reserved type
    Entry bad_deflate64 = bad_deflate;
    bad_deflate64.method = DEFLATE64;
    Entry cut_deflate = file("bad.bin", sample_data(100000, 9));
    cut_deflate.compressed = compress(DEFLATE, cut_deflate.data).substr(0, 5000);
    Entry wrong_crc = file("bad.bin", "content");
    wrong_crc.crc = crc32_of("content") ^ 1;
    Entry wrong_crc_big = file("bad.bin", sample_data(5000000, 4), ZSTD);
    wrong_crc_big.crc = crc32_of(wrong_crc_big.data) ^ 0x80000000;
    Entry too_long = file("bad.bin", std::string(100000, 'z'));
    too_long.size = 1000;
    Entry too_short = file("bad.bin", "short");
    too_short.size = 6;
    const Case cases[] = {
        {"damaged deflate", bad_deflate, "解压失败: corrupt deflate stream: invalid block type"},
        {"damaged deflate64", bad_deflate64, "解压失败: corrupt deflate64 stream: invalid block type"},
        {"cut deflate", cut_deflate, "解压失败: unexpected end of compressed data"},
        {"wrong crc", wrong_crc, "解压失败: Invalid checksum"},
        {"wrong crc, large entry", wrong_crc_big, "解压失败: Invalid checksum"},
        {"longer than recorded", too_long, "解压失败: decompressed data is longer than the recorded size"},
        {"shorter than recorded", too_short, "解压失败: decompressed data is shorter than the recorded size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(out_);
        const auto result = extract({file("before.txt", "before"), c.entry, file("after.txt", "after")});
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(read_file(out_ / "before.txt"), "before");
        EXPECT_TRUE(fs::exists(out_ / "bad.bin"));  // left as far as it got
        // A later entry may have been written at the same time; then it is whole.
        if (fs::exists(out_ / "after.txt")) {
            EXPECT_EQ(read_file(out_ / "after.txt"), "after");
        }
    }
}

// Entries are written several at once. The outcome must still be that of
// writing them one after the other in archive order.
TEST_F(Extract, TheFirstFailingEntryInArchiveOrderIsReportedAndEveryEarlierOneIsWhole) {
    Entry slow_bad_crc = file("slow.bin", sample_data(6000000, 11), ZSTD);
    slow_bad_crc.crc = crc32_of(slow_bad_crc.data) ^ 1;
    Entry quick_damage = file("quick.bin", "whatever");
    quick_damage.compressed = std::string("\x07\x00\x00\x00", 4);
    Entry unknown_method = file("unknown.bin", "x", STORED);
    unknown_method.method = 98;
    unknown_method.compressed = "xxxx";
    std::vector<Entry> many;
    for (int i = 0; i < 300; ++i) many.push_back(file("many/" + std::to_string(i) + ".txt", sample_data(100 + i * 37, i)));
    struct Case {
        const char* label;
        std::vector<Entry> entries;
        size_t failing;  // index of the entry whose text is reported
        std::string error;
    };
    std::vector<Entry> slow_then_quick{file("before.txt", "before"), slow_bad_crc, quick_damage};
    for (int i = 0; i < 20; ++i) slow_then_quick.push_back(file("later/" + std::to_string(i), "later"));
    std::vector<Entry> big_then_unreadable{file("big.bin", sample_data(6000000, 12), ZSTD), unknown_method};
    std::vector<Entry> many_then_damage = many;
    many_then_damage.push_back(quick_damage);
    const Case cases[] = {
        {"a slow failure before a quick one", slow_then_quick, 1, "解压失败: Invalid checksum"},
        {"an entry that cannot be opened after a big one", big_then_unreadable, 1,
         "解压失败: unsupported Zip archive: Compression method not supported"},
        {"a failure after many small entries", many_then_damage, 300,
         "解压失败: corrupt deflate stream: invalid block type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(out_);
        const auto result = extract(c.entries);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        for (size_t i = 0; i < c.failing; ++i) {
            SCOPED_TRACE(c.entries[i].name);
            EXPECT_EQ(read_file(out_ / c.entries[i].name), c.entries[i].data);
        }
    }
}

// Reads a named pipe until its writer closes it; bounded.
std::string drain_pipe(int fd) {
    std::string data;
    char buffer[65536];
    pollfd p{fd, POLLIN, 0};
    for (int reads = 0; reads < 100000 && ::poll(&p, 1, 30000) == 1; ++reads) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;  // 0: the writer closed it
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

bool checks(const Entry& e) { return !e.crc || *e.crc == crc32_of(e.data); }

// What writing the entries one after the other leaves: every entry up to the
// first one whose checksum is wrong, that one included (its data is written
// before the check), and that entry's index (the count when there is none).
struct Sequential {
    std::map<std::string, std::string> files;
    size_t failing;
};

Sequential sequential(const std::vector<Entry>& entries) {
    Sequential s{{}, entries.size()};
    for (size_t i = 0; i < entries.size(); ++i) {
        s.files[entries[i].name] = entries[i].data;
        if (!checks(entries[i])) {
            s.failing = i;
            break;
        }
    }
    return s;
}

// Entries are written several at once, yet every entry before the first
// failing one must end as writing them one after the other leaves it. Of the
// later entries, only a whole one that passed its own check may be left: the
// first later entry of a name no earlier entry wrote.
TEST_F(Extract, AFailureLeavesEveryEarlierEntryAsSequentialExtractionDoes) {
    const auto wrong_crc = [](Entry e) {
        e.crc = crc32_of(e.data) ^ 1;
        return e;
    };
    const Entry slow_bad = wrong_crc(file("slow.bin", sample_data(6000000, 31), ZSTD));
    const Entry slow_good = file("slow.bin", sample_data(6000000, 32), ZSTD);
    struct Case {
        const char* label;
        std::vector<Entry> entries;
    };
    std::vector<Case> cases{
        {"a failure between two entries of one name", {file("x", "A", STORED), slow_bad, file("x", "B", STORED)}},
        {"a later entry with a wrong checksum ends first",
         {file("first", "1"), slow_bad, wrong_crc(file("later", "wrong", STORED)), file("last", "ok")}},
        {"two entries of one name after a failure", {slow_bad, file("y", "1"), file("y", "2", STORED)}},
        {"the failing entry writes a name an earlier one wrote",
         {file("x", "A"), slow_good, wrong_crc(file("x", "bad", STORED)), file("x", "C")}},
        {"no failure: a name written before and after a slow entry",
         {file("x", "A", STORED), slow_good, file("x", "B", STORED)}},
        {"many names, each written before and after a failure", {}},
    };
    for (int round = 0; round < 2; ++round) {
        for (int name = 0; name < 16; ++name)
            cases.back().entries.push_back(file("n/" + std::to_string(name), std::to_string(round * 100 + name)));
        if (round == 0) cases.back().entries.push_back(slow_bad);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(out_);
        const Sequential expected = sequential(c.entries);
        const auto result = extract(c.entries);
        if (expected.failing == c.entries.size()) {
            ASSERT_TRUE(result.ok()) << result.error();
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), "解压失败: Invalid checksum");
        }
        std::map<std::string, std::optional<std::string>> may_stay;  // nothing: must be gone
        for (size_t i = expected.failing + 1; i < c.entries.size(); ++i) {
            const Entry& e = c.entries[i];
            if (!expected.files.count(e.name) && !may_stay.count(e.name))
                may_stay[e.name] = checks(e) ? std::optional(e.data) : std::nullopt;
        }
        for (const auto& [path, data] : expected.files) {
            SCOPED_TRACE(path);
            EXPECT_TRUE(read_file(out_ / path) == data) << "holds " << read_file(out_ / path).substr(0, 20);
        }
        for (const auto& [path, data] : tree(out_)) {
            if (path.back() == '/' || expected.files.count(path)) continue;
            SCOPED_TRACE(path);
            const auto later = may_stay.find(path);
            ASSERT_NE(later, may_stay.end());
            EXPECT_TRUE(later->second == data) << "left without passing its own check";
        }
    }
}

// A later entry still under way when an earlier one fails is removed, even
// when it then ends whole: it had not been checked when the failure came.
// Its file is a named pipe that holds it until the earlier entry has failed.
TEST_F(Extract, ALaterEntryUnderWayWhenAnEarlierOneFailsIsRemoved) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "entries are written one at a time here";
    fs::create_directories(out_);
    ASSERT_EQ(::mkfifo((out_ / "later").c_str(), 0600), 0);
    // Long enough for the later entry to start before it fails.
    Entry failing = file("failing", sample_data(6000000, 41), ZSTD);
    failing.crc = crc32_of(failing.data) ^ 1;
    const std::string later(size_t{1} << 20, 'l');  // more than a pipe holds
    write_file(archive_, build_zip({failing, file("later", later, STORED)}));

    launcher::Result<void> result;
    std::thread run([&] { result = launcher::unzip_to_dir(archive_, out_); });
    const int fd = ::open((out_ / "later").c_str(), O_RDONLY | O_NONBLOCK);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30000), 1) << "the later entry never started";
    // The failing entry's data is written just before its check fails.
    std::error_code ec;
    for (int i = 0; i < 1500 && fs::file_size(out_ / "failing", ec) != failing.data.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // It may stop before its end once the failure is known.
    const std::string written = drain_pipe(fd);
    EXPECT_TRUE(later.compare(0, written.size(), written) == 0);
    ::close(fd);
    run.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "解压失败: Invalid checksum");
    EXPECT_TRUE(read_file(out_ / "failing") == failing.data);
    EXPECT_FALSE(fs::exists(out_ / "later"));
}

// A later entry still being written when an earlier one fails stops soon
// after, instead of decoding and writing the rest of a file that is removed
// anyway. Both files are named pipes, so the test decides when each moves
// on: the earlier entry can end (and fail its check) only once the later one
// has begun writing; then every byte the later one still writes is counted.
TEST_F(Extract, ALaterEntryUnderWayStopsSoonAfterAnEarlierOneFails) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "entries are written one at a time here";
    fs::create_directories(out_);
    for (const char* name : {"failing", "later"}) ASSERT_EQ(::mkfifo((out_ / name).c_str(), 0600), 0);
    Entry failing = file("failing", sample_data(size_t{1} << 20, 43), STORED);  // more than a pipe holds
    failing.crc = crc32_of(failing.data) ^ 1;
    // Far more than the pipe and the writer's buffers hold.
    const size_t later_size = size_t{64} << 20;
    write_file(archive_, build_zip({failing, file("later", std::string(later_size, 'l'), ZSTD)}));

    launcher::Result<void> result;
    std::thread run([&] { result = launcher::unzip_to_dir(archive_, out_); });
    const int failing_fd = ::open((out_ / "failing").c_str(), O_RDONLY | O_NONBLOCK);
    const int later_fd = ::open((out_ / "later").c_str(), O_RDONLY | O_NONBLOCK);
    pollfd p{later_fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30000), 1) << "the later entry never started";
    EXPECT_TRUE(drain_pipe(failing_fd) == failing.data);
    // The failing entry records its failure just after closing its file;
    // until then the later entry would go on at the pace this test reads.
    // A pause keeps a busy machine from turning that moment into megabytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string written = drain_pipe(later_fd);
    EXPECT_LT(written.size(), later_size / 2) << "the later entry went on after the failure";
    EXPECT_EQ(written.find_first_not_of('l'), std::string::npos);
    ::close(failing_fd);
    ::close(later_fd);
    run.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "解压失败: Invalid checksum");
    EXPECT_TRUE(fs::exists(out_ / "failing"));
    EXPECT_FALSE(fs::exists(out_ / "later"));
}

// The same on the writer's own, also where it writes on its caller's thread
// (no core spare for a companion): an entry after the first failing one
// stops at its next buffer; the failing entry itself goes on to its end.
TEST(EntryWriter, AnEntryAfterTheFirstFailureStopsAtItsNextBuffer) {
    namespace zip = launcher::zip;
    constexpr uint64_t FAILED = 3;
    const size_t buffer = zip::EntryWriter::BUFFER_BYTES;
    const std::string data = sample_data(8 * buffer, 44);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    struct Case {
        const char* label;
        int spare_cores;
        uint64_t index;
        bool stops;
    };
    const Case cases[] = {
        {"a later entry, companion thread", 1, FAILED + 1, true},
        {"a later entry, written here", 0, FAILED + 1, true},
        {"the failing entry, companion thread", 1, FAILED, false},
        {"the failing entry, written here", 0, FAILED, false},
    };
    TempDir tmp;
    launcher::os::Handle folder;
    ASSERT_EQ(launcher::os::open_folder(tmp.path(), folder), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        zip::SpareCores spare(c.spare_cores);
        zip::EntryWriter writer(&spare);
        std::atomic<uint64_t> first_failed{UINT64_MAX};
        launcher::os::Handle target;
        ASSERT_EQ(launcher::os::create_file(folder, "entry", target), 0);
        writer.begin(&target, data.size(), &first_failed, c.index);
        ASSERT_TRUE(writer.write(bytes, 2 * buffer).ok());
        first_failed = FAILED;
        size_t accepted = 2 * buffer;
        while (accepted < data.size() && writer.write(bytes + accepted, buffer).ok()) accepted += buffer;
        if (c.stops) {
            EXPECT_EQ(accepted, 2 * buffer);
            writer.abandon();
            continue;
        }
        EXPECT_EQ(accepted, data.size());
        const auto crc = writer.finish();
        ASSERT_TRUE(crc.ok()) << crc.error();
        EXPECT_EQ(*crc, crc32_of(data));
        ASSERT_EQ(target.close(), 0);
        EXPECT_TRUE(read_file(tmp / "entry") == data);
    }
}

TEST_F(Extract, NoEntryStartsAfterAFailureAndNothingWrittenIsRemoved) {
    fs::create_directories(out_);
    write_file(out_ / "old.txt", "untouched");
    Entry damaged = file("damaged.bin", "whatever");
    damaged.compressed = std::string("\x07\x00\x00\x00", 4);
    std::vector<Entry> entries{file("first.txt", "first"), damaged};
    for (int i = 0; i < 2000; ++i) entries.push_back(file("after/" + std::to_string(i), "after"));
    const auto result = extract(entries);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "解压失败: corrupt deflate stream: invalid block type");
    EXPECT_EQ(read_file(out_ / "old.txt"), "untouched");
    EXPECT_EQ(read_file(out_ / "first.txt"), "first");
    EXPECT_TRUE(fs::exists(out_ / "damaged.bin"));
    // Only entries already under way may have been written, and those whole.
    EXPECT_FALSE(fs::exists(out_ / "after" / "1999"));
    if (fs::exists(out_ / "after")) {
        for (const auto& item : fs::directory_iterator(out_ / "after")) EXPECT_EQ(read_file(item.path()), "after");
    }
}

TEST_F(Extract, EntriesOnTheSamePathTakeEffectInArchiveOrder) {
    const std::string big = sample_data(4000000, 21);
    struct Case {
        const char* label;
        std::vector<Entry> entries;
        Tree tree;          // when it succeeds
        std::string error;  // when it fails
    };
    const Case cases[] = {
        {"a big file, then a small one of the same name",
         {file("same.bin", big), file("same.bin", "small")}, Tree{{"same.bin", "small"}}, ""},
        {"a small file, then a big one of the same name",
         {file("same.bin", "small"), file("same.bin", big, ZSTD)}, Tree{{"same.bin", big}}, ""},
        {"three copies, the middle one big",
         {file("d/same.bin", "one"), file("d\\same.bin", big), file("d/./same.bin", "three")},
         Tree{{"d/", ""}, {"d/same.bin", "three"}}, ""},
        {"a big file where a later entry needs a folder",
         {file("a", big), file("a/b.txt", "b")}, {}, "解压失败: Not a directory"},
        {"a folder, then a file of the same name",
         {file("x/deep/big.bin", big), file("x", "file")}, {}, "解压失败: Is a directory"},
        {"a folder entry, then a file of its name",
         {file("y/", ""), file("y", "file")}, {}, "解压失败: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(out_);
        const auto result = extract(c.entries);
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(tree(out_), c.tree);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
        }
    }
    // Many names, each written several times with sizes that finish out of order.
    std::vector<Entry> entries;
    Tree expected;
    for (int round = 0; round < 3; ++round)
        for (int name = 0; name < 16; ++name) {
            const std::string data = round == 1 ? sample_data(300000 + name * 1000, name) : std::to_string(round * 100 + name);
            entries.push_back(file("n/" + std::to_string(name), data, round == 1 ? ZSTD : DEFLATE));
        }
    for (int name = 0; name < 16; ++name) expected.push_back({"n/" + std::to_string(name), std::to_string(200 + name)});
    std::sort(expected.begin(), expected.end());
    expected.insert(expected.begin(), {"n/", ""});
    fs::remove_all(out_);
    ASSERT_TRUE(extract(entries).ok());
    EXPECT_EQ(tree(out_), expected);
}

// A Zstandard entry of `size` bytes of `fill` whose frame's window is the
// whole content, so that its decoder needs as much memory as the entry is large.
Entry whole_window_zstd(std::string name, size_t size, char fill) {
    const std::string data(size, fill);
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 26);
    std::string packed(ZSTD_compressBound(size), '\0');
    const size_t n = ZSTD_compress2(c, packed.data(), packed.size(), data.data(), size);
    ZSTD_freeCCtx(c);
    EXPECT_FALSE(ZSTD_isError(n));
    packed.resize(ZSTD_isError(n) ? 0 : n);
    Entry e = file(std::move(name), "", ZSTD);
    e.compressed = packed;
    e.crc = crc32_of(data);
    e.size = size;
    return e;
}

// An entry whose decoder memory waits for the budget (36 MiB) while smaller
// entries run keeps later entries that would not fit beside it from
// starting: else a stream of smaller entries could keep a large history
// waiting for as long as they last. Beside one large entry that keeps it out
// on its own, smaller entries still run. The first entries' files are named
// pipes here, so that their decoders hold their memory until the test reads
// the pipes; then comes a large entry, then small ones (1.5 MiB each).
TEST_F(Extract, AnEntryWaitingForDecoderMemoryIsNotOvertakenByLaterOnes) {
    const size_t MiB = size_t{1} << 20;
    struct Case {
        const char* label;
        std::vector<size_t> held;  // bytes of each held entry; its decoder needs 0.5 MiB more
        bool later_start;          // while they are held
    };
    const Case cases[] = {
        {"two entries of 6.5 MiB, each of which the 26.5 MiB entry fits beside", {6 * MiB, 6 * MiB}, false},
        {"one entry of 26.5 MiB, which keeps the other out on its own", {26 * MiB}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(out_);
        fs::create_directories(out_);
        std::vector<Entry> entries;
        for (size_t i = 0; i < c.held.size(); ++i) {
            const std::string name = "held" + std::to_string(i);
            ASSERT_EQ(::mkfifo((out_ / name).c_str(), 0600), 0);
            entries.push_back(whole_window_zstd(name, c.held[i], static_cast<char>('a' + i)));
        }
        entries.push_back(whole_window_zstd("large.bin", 26 * MiB, 'l'));
        for (int i = 0; i < 8; ++i) entries.push_back(whole_window_zstd("later/" + std::to_string(i), MiB, 'x'));
        write_file(archive_, build_zip(entries));

        launcher::Result<void> result;
        std::thread run([&] { result = launcher::unzip_to_dir(archive_, out_); });
        std::vector<int> pipes;
        for (size_t i = 0; i < c.held.size(); ++i)
            pipes.push_back(::open((out_ / ("held" + std::to_string(i))).c_str(), O_RDONLY | O_NONBLOCK));
        // Bounded waits: the first bytes of every held entry, then the later
        // entries, for a while when they must not start.
        for (int fd : pipes) {
            pollfd p{fd, POLLIN, 0};
            EXPECT_EQ(::poll(&p, 1, 30000), 1) << "a held entry never started";
        }
        const auto all_later = [&] {
            for (int i = 0; i < 8; ++i)
                if (!fs::exists(out_ / "later" / std::to_string(i))) return false;
            return true;
        };
        if (c.later_start) {
            for (int i = 0; i < 1500 && !all_later(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_TRUE(all_later()) << "smaller entries waited beside a large one";
        } else {
            for (int i = 0; i < 25 && !fs::exists(out_ / "later"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(fs::exists(out_ / "later")) << "a later entry started while the large one waited";
        }

        for (size_t i = 0; i < pipes.size(); ++i) {
            EXPECT_EQ(drain_pipe(pipes[i]), std::string(c.held[i], static_cast<char>('a' + i)));
            ::close(pipes[i]);
        }
        run.join();
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(read_file(out_ / "large.bin"), std::string(26 * MiB, 'l'));
        for (int i = 0; i < 8; ++i) EXPECT_EQ(read_file(out_ / "later" / std::to_string(i)), std::string(MiB, 'x'));
    }
}

TEST_F(Extract, FoldersThatManyEntriesNeedAtOnceAreMadeOnce) {
    std::vector<Entry> entries;
    Tree expected;
    for (int folder = 0; folder < 8; ++folder) {
        const std::string path = "deep/" + std::to_string(folder) + "/a/b/c/";
        if (folder % 2 == 0) entries.push_back(file(path, ""));  // some with a folder entry of their own
        for (int i = 0; i < 40; ++i) {
            const std::string data = sample_data(1000 + i * 997, folder * 100 + i);
            entries.push_back(file(path + std::to_string(i), data, i % 2 ? ZSTD : DEFLATE));
            expected.push_back({path + std::to_string(i), data});
        }
        for (std::string p = path; p.size() > 1; p = p.substr(0, p.rfind('/', p.size() - 2) + 1))
            expected.push_back({p, ""});
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    const auto result = extract(entries);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(tree(out_), expected);
}

TEST_F(Extract, TargetAndArchiveFailures) {
    write_file(tmp_ / "plain-file", "x");
    write_file(archive_, build_zip({file("a.txt", "a")}));
    auto result = launcher::unzip_to_dir(archive_, tmp_ / "plain-file" / "sub");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Not a directory");  // the system's text alone

    result = launcher::unzip_to_dir(tmp_ / "missing.zip", out_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "解压失败: No such file or directory");
    EXPECT_TRUE(fs::is_directory(out_));

    // A file where the archive needs a folder.
    result = extract({file("a", "file"), file("a/b.txt", "b")});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "解压失败: Not a directory");
}

TEST_F(Extract, NeverWritesThroughSymbolicLinks) {
    const fs::path outside = tmp_ / "outside";
    fs::create_directories(outside);
    write_file(outside / "victim.txt", "original");
    fs::create_directories(out_);
    fs::create_directory_symlink(outside, out_ / "linkdir");
    fs::create_symlink(outside / "victim.txt", out_ / "victim.txt");
    struct Case {
        const char* name;
    };
    const Case cases[] = {{"linkdir/new.txt"}, {"linkdir/victim.txt"}, {"victim.txt"}, {"linkdir/"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = extract({file(c.name, "overwritten")});
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().rfind("解压失败: ", 0), 0u);
    }
    EXPECT_EQ(tree(outside), (Tree{{"victim.txt", "original"}}));
}

TEST_F(Extract, EntryNamedLikeTheArchiveItselfDoesNotCorruptTheRead) {
    // An update is unpacked into the folder that holds its own package.
    fs::create_directories(out_);
    const fs::path inside = out_ / "package.zip";
    const std::string big = sample_data(3000000, 5);
    write_file(inside, build_zip({file("package.zip", "replaced"), file("after.bin", big)}));
    const auto result = launcher::unzip_to_dir(inside, out_);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_file(out_ / "package.zip"), "replaced");
    EXPECT_EQ(read_file(out_ / "after.bin"), big);
}

// Workers keep their decoder tables between entries inside the decoder
// budget; an entry that needs nearly all of it (an LZMA history of 30 MB)
// must still get it from workers that hold bzip2 tables (it never starts
// when they keep them), and every entry comes out whole.
TEST_F(Extract, EntriesOfSeveralMethodsShareTheDecoderMemory) {
    const fs::path src = tmp_ / "src";
    for (const char* folder : {"bz", "lz", "xz", "zz"}) fs::create_directories(src / folder);
    for (int i = 0; i < 10; ++i) {
        write_file(src / "bz" / ("a" + std::to_string(i) + ".txt"), sample_data(600000, 100 + i));
        write_file(src / "zz" / ("b" + std::to_string(i) + ".txt"), sample_data(300000, 200 + i));
    }
    for (int i = 0; i < 4; ++i) write_file(src / "xz" / ("c" + std::to_string(i) + ".txt"), sample_data(500000, 300 + i));
    write_file(src / "lz" / "history.txt", std::string(30000000, 'a') + sample_data(100000, 400));
    ASSERT_EQ(run_in(src,
                     "7zz a -tzip -mm=BZip2 ../mixed.zip bz && 7zz a -tzip -mm=LZMA:d=32m -mx=1 ../mixed.zip lz && "
                     "7zz a -tzip -mm=XZ ../mixed.zip xz && 7zz a -tzip -mm=BZip2 ../mixed.zip zz"),
              0);
    const auto result = launcher::unzip_to_dir(tmp_ / "mixed.zip", out_);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(tree(out_) == tree(src));
}

TEST(UnzipErrorText, PrefixesTheSystemText) {
    EXPECT_EQ(launcher::map_unzip_error(ENOSPC), "解压失败: No space left on device");
}

}  // namespace
