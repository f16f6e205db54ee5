// Output side of extraction: decoders fill large buffers, and a companion
// thread computes the CRC-32 and writes each full buffer to the entry's file
// while the decoder carries on with the next one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "os/file.hpp"

namespace launcher::zip {

// Cores that a pool of extraction workers leaves free. A writer takes one
// for its companion thread; when none is left it writes on its worker's own
// thread, so that a busy pool never runs more threads than there are cores.
class SpareCores {
public:
    explicit SpareCores(int count) : left_(count) {}
    bool take() {
        int n = left_.load();
        while (n > 0)
            if (left_.compare_exchange_weak(n, n - 1)) return true;
        return false;
    }

private:
    std::atomic<int> left_;
};

class EntryWriter {
public:
    static constexpr size_t BUFFER_BYTES = size_t{256} << 10;
    static constexpr size_t MIN_BUFFER_BYTES = size_t{64} << 10;
    static constexpr size_t BUFFER_COUNT = 4;

    // Without `spare` the companion thread is always used.
    explicit EntryWriter(SpareCores* spare = nullptr);
    ~EntryWriter();
    EntryWriter(const EntryWriter&) = delete;
    EntryWriter& operator=(const EntryWriter&) = delete;

    // Starts an entry written to `file`, which must stay open until finish()
    // or abandon() (no file discards the data, still checked). More than
    // `expected_size` bytes is an error: the archive records the size, and
    // output is never allowed to grow past it.
    // `first_failed`, when given, is the archive index of the first entry of
    // the extraction that failed so far: once it falls below `index`, this
    // entry's file is going to be removed whatever it holds, and the writer
    // answers an error at its next buffer so that the decoder stops.
    void begin(const os::Handle* file, uint64_t expected_size,
               const std::atomic<uint64_t>* first_failed = nullptr, uint64_t index = 0);

    // Free room in the current buffer, never empty.
    std::span<uint8_t> space() { return {current_ + used_, capacity_ - used_}; }
    // Accepts `n` bytes that the caller put at the start of space().
    Result<void> commit(size_t n);
    // Copies bytes in.
    Result<void> write(const uint8_t* data, size_t n);

    uint64_t produced() const { return produced_; }
    uint64_t expected_size() const { return expected_; }

    // Writes what is left and waits until the companion thread is done with
    // this entry; answers the CRC-32 of the entry's data.
    Result<uint32_t> finish();
    // Waits for the companion thread after a failed entry; nothing is kept.
    void abandon();

private:
    struct Job {
        uint8_t* data;
        size_t size;
    };
    Result<void> hand_over();
    // ECANCELED once an earlier entry failed, else 0.
    int given_up() const;
    // CRC-32 and write of the current buffer on the caller's thread.
    Result<void> write_here();
    void wait_idle(std::unique_lock<std::mutex>& lock);
    void run();

    std::vector<std::unique_ptr<uint8_t[]>> buffers_;
    size_t capacity_ = 0;  // of each buffer; grows with the entries, up to BUFFER_BYTES
    uint8_t* current_ = nullptr;
    size_t used_ = 0;
    uint64_t produced_ = 0;
    uint64_t expected_ = 0;
    const std::atomic<uint64_t>* first_failed_ = nullptr;
    uint64_t index_ = 0;
    bool handed_over_ = false;  // a buffer of this entry went to the thread
    SpareCores* spare_;
    bool write_here_ = false;  // no core was spare for the companion thread

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::vector<uint8_t*> free_;
    bool busy_ = false;  // the thread holds a job
    bool stop_ = false;
    const os::Handle* file_ = nullptr;
    uint32_t crc_ = 0;
    int error_ = 0;  // errno of the first failed write of this entry
    std::thread thread_;
};

}  // namespace launcher::zip
