// Damaged and hostile containers: refused with a text, never a crash, never
// output beyond what the archive records.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "install/zip/zip.hpp"
#include "zip_fixtures.hpp"

namespace {

using namespace ziptest;

// Writes `v` little-endian into the four bytes at `pos`, in place, so `pos + 3` must lie inside
// `s`; for example 0x7FFFFFF0 becomes the bytes F0 FF FF 7F.
void put32_at(std::string& s, size_t pos, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[pos + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Options that change only the entry count the end record claims, so it can disagree with the
// records actually built.
ArchiveOptions with_count(uint64_t count) {
    ArchiveOptions o;
    o.count = count;
    return o;
}

// Options that change only the disk number, so the archive claims to belong to a disk other than
// the first.
ArchiveOptions on_disk(uint16_t disk) {
    ArchiveOptions o;
    o.disk_number = disk;
    return o;
}

TEST(ArchiveChecks, RefusedContainers) {
    const std::string a = build_zip({file("a.txt", "aaaa")});
    // The first central directory record, found by its signature; in this one-entry archive it is
    // the only one.
    const size_t cd = a.find("PK\x01\x02");
    std::string overlapping = build_zip({file("a.txt", "aaaa"), file("b.txt", "bbbb")});
    {
        // Point the second central record at the first entry's bytes.
        const size_t second = overlapping.find("PK\x01\x02", overlapping.find("PK\x01\x02") + 4);
        // In a central record, offset 42 holds the local header offset; 0 sends the second record
        // to the first entry's header, so two entries share one span of bytes.
        put32_at(overlapping, second + 42, 0);
    }
    std::string outside = a;
    // The local header offset now points far past the file's end.
    put32_at(outside, cd + 42, 0x7FFFFFF0);
    std::string huge_csize = a;
    // Offset 20 of a central record is the compressed size; this value runs the data past the end.
    put32_at(huge_csize, cd + 20, 0xFFFFFFF0);
    std::string bad_local = a;
    // Breaks the local header signature at offset 0 while the central directory stays intact.
    bad_local[0] = 'X';
    std::string bad_central = a;
    // Breaks the central record's signature, so the directory's first record is unreadable.
    bad_central[cd + 1] = 'X';

    struct Case {
        const char* label;
        std::string archive;
        std::string error;
    };
    // "too short" is the end record's four-byte signature alone, far under the 22 bytes that
    // record needs.
    const Case cases[] = {
        {"overlapping entries", overlapping, "解压失败: invalid Zip archive: Overlapping entries"},
        {"entry outside the file", outside, "解压失败: invalid Zip archive: Entry data lies outside the archive"},
        {"compressed size past the end", huge_csize,
         "解压失败: invalid Zip archive: Entry data lies outside the archive"},
        {"bad local header", bad_local, "解压失败: invalid Zip archive: Invalid local file header"},
        {"bad central header", bad_central, "解压失败: invalid Zip archive: Invalid central directory header"},
        {"more entries than the directory holds", build_zip({file("a.txt", "a")}, with_count(1000)),
         "解压失败: invalid Zip archive: Invalid number of entries"},
        {"second disk", build_zip({file("a.txt", "a")}, on_disk(1)),
         "解压失败: unsupported Zip archive: Support for multi-disk files is not implemented"},
        {"too short", "PK\x05\x06", "解压失败: invalid Zip archive: Could not find central directory end"},
    };
    // Each case gets a fresh folder, so no output from one case is seen by the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        write_file(tmp / "x.zip", c.archive);
        const auto result = launcher::unzip_to_dir(tmp / "x.zip", tmp / "out");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
    }
}

// Options that write ZIP64 end records; `count` stays unset unless one is given.
ArchiveOptions with_zip64_end(std::optional<uint64_t> count = std::nullopt) {
    ArchiveOptions o;
    o.zip64_end = true;
    o.count = count;
    return o;
}

// The end record's entry count against the records that fill the central
// directory's recorded size. Without ZIP64 records the end record keeps only
// the count's low 16 bits, which is how writers leave larger archives.
TEST(ArchiveChecks, EntryCountAgainstTheCentralDirectory) {
    struct Case {
        const char* label;
        size_t records;
        ArchiveOptions options;
        std::string junk;   // bytes after the records, inside the directory's size
        std::string error;  // empty: every record is extracted
    };
    const std::string wrong_count = "解压失败: invalid Zip archive: Invalid number of entries";
    // Without ZIP64 the count wraps at 65,536: 65,536 leaves 0 and 70,000 leaves 4,464, both
    // accepted; a ZIP64 record holds the full count, so 4,464 there is refused.
    const Case cases[] = {
        {"3 records, count 2", 3, with_count(2), "", wrong_count},
        {"3 records, count 4", 3, with_count(4), "", wrong_count},
        {"65,536 records, count 0 without ZIP64", 65536, {}, "", ""},
        {"70,000 records, count 4,464 without ZIP64", 70000, {}, "", ""},
        {"70,000 records with a ZIP64 end record", 70000, with_zip64_end(), "", ""},
        {"65,536 records with a ZIP64 end record", 65536, with_zip64_end(), "", ""},
        {"70,000 records, a ZIP64 end record with count 4,464", 70000, with_zip64_end(4464), "", wrong_count},
        {"3 records and bytes that are no record", 3, {}, std::string(60, '\0'),
         "解压失败: invalid Zip archive: Invalid central directory header"},
        {"3 records and a few bytes more", 3, {}, "PK\x01\x02", "解压失败: invalid Zip archive: Truncated central directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every record is read, but most names lead outside and are skipped,
        // so that only every 1000th entry and the last one become files.
        std::vector<Entry> entries;
        std::vector<std::string> files;
        entries.reserve(c.records);
        for (size_t i = 0; i < c.records; ++i) {
            std::string name = std::to_string(i);
            // Keeps 999, 1999, … and the last index as files; 70,000 records give 70 files, since
            // 69,999 is both a multiple case and the last but is pushed once.
            if (i % 1000 == 999 || i + 1 == c.records)
                files.push_back(name);
            else
                name = "../" + name;
            // One to three bytes each, stored, which keeps the 70,000-entry archives small.
            entries.push_back(file(name, std::string(1 + i % 3, static_cast<char>('a' + i % 26)), STORED));
        }
        std::string archive = build_zip(entries, c.options);
        if (!c.junk.empty()) {
            // With no comment and no ZIP64 records the end record is the last 22 bytes, so the
            // junk goes right after the final central record; only cases built with default
            // options have junk.
            const size_t end = archive.size() - 22;  // no comment, no ZIP64 records
            archive.insert(end, c.junk);
            // The new directory size runs from the first central record to the end record, junk
            // included, and is written to the size field at offset 12 of the end record.
            const uint32_t cd_size = static_cast<uint32_t>(archive.rfind("PK\x05\x06") - archive.find("PK\x01\x02"));
            put32_at(archive, archive.size() - 22 + 12, cd_size);
        }
        TempDir tmp;
        write_file(tmp / "x.zip", archive);
        const auto result = launcher::unzip_to_dir(tmp / "x.zip", tmp / "out");
        if (!c.error.empty()) {
            // An unexpected success shows up as the word "success" in the mismatch.
            EXPECT_EQ(result.ok() ? "success" : result.error(), c.error);
            continue;
        }
        if (!result.ok()) {
            ADD_FAILURE() << result.error();
            continue;
        }
        std::vector<std::string> extracted;
        // Only top-level names are listed; every kept name has no slash.
        for (const auto& item : fs::directory_iterator(tmp / "out")) extracted.push_back(item.path().filename());
        std::sort(extracted.begin(), extracted.end());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(extracted, files);
        EXPECT_EQ(read_file(tmp / "out" / entries.back().name), entries.back().data);
    }
}

// Every proper prefix, the empty one included, must be refused.
TEST(ArchiveChecks, EveryTruncationFailsAndEveryByteFlipIsHandled) {
    const std::string archive = build_zip({file("a/", ""), file("a/one.txt", sample_data(500, 7), DEFLATE),
                                           file("two.bin", sample_data(100, 8), STORED)});
    TempDir tmp;
    for (size_t len = 0; len < archive.size(); ++len) {
        write_file(tmp / "t.zip", archive.substr(0, len));
        EXPECT_FALSE(launcher::unzip_to_dir(tmp / "t.zip", tmp / "out").ok()) << len;
    }
    // Damage each byte in turn: whatever the answer, the reader must stay
    // within its buffers (the sanitizer builds check that) and stay in "out".
    for (size_t pos = 0; pos < archive.size(); ++pos) {
        std::string damaged = archive;
        // XOR with 0x5A changes each byte; the answer is ignored, and only containment is checked
        // below.
        damaged[pos] = static_cast<char>(damaged[pos] ^ 0x5A);
        write_file(tmp / "d.zip", damaged);
        fs::remove_all(tmp / "out");
        (void)launcher::unzip_to_dir(tmp / "d.zip", tmp / "out");
    }
    // After every damaged archive the temporary folder holds only these three names, so no output
    // landed outside "out".
    std::vector<std::string> top;
    for (const auto& item : fs::directory_iterator(tmp.path())) top.push_back(item.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"d.zip", "out", "t.zip"}));
}

TEST(ArchiveChecks, Deflate64StreamsFromSevenZipSurviveDamage) {
    TempDir tmp;
    write_file(tmp / "data.txt", sample_data(200000, 11));
    // Needs the `7zz` program; the test stops here if it fails.
    ASSERT_EQ(run_in(tmp.path(), "7zz a -tzip -mm=Deflate64 d64.zip data.txt"), 0);
    const std::string archive = read_file(tmp / "d64.zip");
    // 30 bytes of fixed local header plus the 8-byte name give the offset where the entry data
    // starts.
    const size_t data_start = 30 + 8;  // local header + "data.txt"
    const size_t data_end = archive.find("PK\x01\x02");
    // The step spreads about 97 single-byte flips across the compressed data, and each damaged
    // archive must be refused.
    for (size_t pos = data_start; pos < data_end; pos += (data_end - data_start) / 97 + 1) {
        SCOPED_TRACE(pos);
        std::string damaged = archive;
        damaged[pos] = static_cast<char>(damaged[pos] ^ 0x21);
        write_file(tmp / "bad.zip", damaged);
        const auto result = launcher::unzip_to_dir(tmp / "bad.zip", tmp / "out");
        EXPECT_FALSE(result.ok());
    }
}

TEST(ArchiveChecks, LzmaDictionaryIsBoundedByTheEntrySize) {
    TempDir tmp;
    Entry e = file("l.txt", sample_data(50000, 3), LZMA);
    // Compressed ahead of time so the LZMA properties can be patched before the archive is built;
    // flag bit 1 marks an end-of-stream marker for LZMA.
    e.compressed = compress(LZMA, e.data);
    e.flags = 0x0002;
    // The dictionary size claims nearly 4 GiB, yet extraction still succeeds because the bound
    // follows the 50,000-byte entry.
    put32_at(*e.compressed, 5, 0xFFFFFFFF);  // dictionary size in the properties
    write_file(tmp / "l.zip", build_zip({e}));
    auto result = launcher::unzip_to_dir(tmp / "l.zip", tmp / "out");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_file(tmp / "out" / "l.txt"), e.data);

    // A declared size of 3 GiB (3,221,225,472 bytes) lifts that bound, so the same huge dictionary
    // is refused.
    e.size = uint64_t{3} << 30;
    write_file(tmp / "l.zip", build_zip({e}));
    result = launcher::unzip_to_dir(tmp / "l.zip", tmp / "out");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "解压失败: unsupported Zip archive: LZMA dictionary too large");
}

}  // namespace
