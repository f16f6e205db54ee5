/*
 * Collects an entry's decoded bytes in a few large buffers and gets each full buffer CRC-checked
 * and written, either on the caller's thread or on one companion thread fed through a FIFO of
 * jobs. The caller calls begin, then space and commit (or write) any number of times, then finish
 * or abandon before the next begin. The job queue, the free buffers, the running CRC and the first
 * error are shared with that thread under mutex_. Because one thread takes jobs in order, the CRC
 * follows the data order.
 */
#include "install/zip/entry_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "os/os.hpp"

namespace launcher::zip {
namespace {

// Each buffer continues from the previous value, so starting from 0 in begin yields the CRC-32 of
// the whole entry.
uint32_t crc_update(uint32_t crc, const uint8_t* data, size_t size) {
    return static_cast<uint32_t>(::crc32_z(crc, data, size));
}

}  // namespace

EntryWriter::EntryWriter(SpareCores* spare) : spare_(spare) {}

EntryWriter::~EntryWriter() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so run() sees it; run() still empties the queue before returning.
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void EntryWriter::begin(const os::Handle* file, uint64_t expected_size, const std::atomic<uint64_t>* first_failed,
                        uint64_t index) {
    std::lock_guard lock(mutex_);
    file_ = file;
    first_failed_ = first_failed;
    index_ = index;
    crc_ = 0;
    error_ = 0;
    used_ = 0;
    produced_ = 0;
    expected_ = expected_size;
    handed_over_ = false;
    // Buffers fit the entries seen so far, so that small archives stay small.
    // The recorded size is only a hint here: the capacity stays bounded.
    const size_t wanted = static_cast<size_t>(std::clamp<uint64_t>(expected_size, MIN_BUFFER_BYTES, BUFFER_BYTES));
    // Buffers only grow: a 10 KB entry gets 64 KiB, a later 1 MB entry gets 256 KiB, and smaller
    // entries after that reuse them.
    if (wanted > capacity_) {
        free_.clear();  // nothing is in flight between entries
        buffers_.clear();
        buffers_.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[wanted]));
        current_ = buffers_.back().get();
        capacity_ = wanted;
    }
}

Result<void> EntryWriter::commit(size_t n) {
    used_ += n;
    produced_ += n;
    // Checked after counting, so the overlong bytes stay in the buffer and are never written.
    if (produced_ > expected_) return Error{"decompressed data is longer than the recorded size"};
    // Handing a full buffer over at once keeps space() from ever being empty.
    if (used_ == capacity_) return hand_over();
    return {};
}

Result<void> EntryWriter::write(const uint8_t* data, size_t n) {
    while (n > 0) {
        const auto room = space();
        const size_t take = n < room.size() ? n : room.size();
        std::memcpy(room.data(), data, take);
        if (auto r = commit(take); !r) return r;
        data += take;
        n -= take;
    }
    return {};
}

int EntryWriter::given_up() const {
    // Equal indexes are this entry itself, so only a strictly earlier failure cancels it.
    return first_failed_ != nullptr && first_failed_->load() < index_ ? ECANCELED : 0;
}

Result<void> EntryWriter::write_here() {
    if (const int err = given_up(); err != 0) return Error{os::error_text(err)};
    crc_ = crc_update(crc_, current_, used_);
    if (file_) {
        if (const int err = os::write_all(*file_, {current_, used_}); err != 0) return Error{os::error_text(err)};
    }
    used_ = 0;
    return {};
}

Result<void> EntryWriter::hand_over() {
    // write_here_ sticks for the writer's life, so a spare core is asked for at most until one
    // thread exists.
    if (!thread_.joinable() && (write_here_ || (spare_ && !spare_->take()))) {
        write_here_ = true;
        return write_here();
    }
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to be had: the buffers are written here instead.
            write_here_ = true;
            return write_here();
        }
    }
    std::unique_lock lock(mutex_);
    // An error the thread met on an earlier buffer is reported here, at the next hand-over.
    if (error_ == 0) error_ = given_up();
    if (error_ != 0) return Error{os::error_text(error_)};
    jobs_.push_back(Job{current_, used_});
    handed_over_ = true;
    changed_.notify_all();
    // Extra buffers are made lazily, up to BUFFER_COUNT, all of the current capacity.
    if (free_.empty() && buffers_.size() < BUFFER_COUNT) {
        buffers_.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[capacity_]));
        current_ = buffers_.back().get();
    } else {
        changed_.wait(lock, [&] { return !free_.empty(); });
        current_ = free_.back();
        free_.pop_back();
    }
    used_ = 0;
    return {};
}

void EntryWriter::wait_idle(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return jobs_.empty() && !busy_; });
}

Result<uint32_t> EntryWriter::finish() {
    // handed_over_ stays false in the inline mode too, so the rest is written here.
    if (!handed_over_) {
        // Small entries never wake the thread.
        if (auto r = write_here(); !r) return Error{r.error()};
        return crc_;
    }
    if (used_ > 0) {
        if (auto r = hand_over(); !r) {
            abandon();
            return Error{r.error()};
        }
    }
    std::unique_lock lock(mutex_);
    // Once the queue is empty and no job is held, crc_ and error_ are final for this entry.
    wait_idle(lock);
    if (error_ != 0) return Error{os::error_text(error_)};
    return crc_;
}

void EntryWriter::abandon() {
    std::unique_lock lock(mutex_);
    // Returns only after the thread is done with the file, so the caller may close it; the partial
    // buffer is dropped.
    wait_idle(lock);
    used_ = 0;
}

void EntryWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping
        const Job job = jobs_.front();
        jobs_.pop_front();
        busy_ = true;
        const os::Handle* file = file_;
        // Buffers still queued when an earlier entry failed are dropped too.
        if (error_ == 0) error_ = given_up();
        const bool failed = error_ != 0;
        uint32_t crc = crc_;
        // The lock is released for the CRC and write, so the decoder fills the next buffer
        // meanwhile.
        lock.unlock();

        int err = 0;
        if (!failed) {
            crc = crc_update(crc, job.data, job.size);
            if (file) err = os::write_all(*file, {job.data, job.size});
        }

        lock.lock();
        crc_ = crc;
        if (err != 0 && error_ == 0) error_ = err;
        // The buffer comes back even after a failure, which wakes a hand_over waiting for one.
        free_.push_back(job.data);
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace launcher::zip
