#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "install/zip/decoders.hpp"
#include "install/zip/entry_names.hpp"
#include "install/zip/entry_writer.hpp"
#include "install/zip/zip.hpp"
#include "install/zip/zip_archive.hpp"
#include "os/file.hpp"
#include "os/os.hpp"

namespace launcher {
namespace {

constexpr const char* FAILED = "解压失败: ";

Error failed(const std::string& cause) { return Error{FAILED + cause}; }

// Creates and opens folders below the target folder one component at a time,
// never following a symbolic link, so nothing is ever written outside it
// whatever lies in the target folder already.
class FolderWalker {
public:
    explicit FolderWalker(const os::Handle& root) : root_(root) {}

    // The folder made of parts[0, count), created as needed; answers a
    // handle that stays valid until the next call, or nothing and the error number.
    const os::Handle* open(const std::vector<std::string>& parts, size_t count, int& err) {
        if (count == 0) return &root_;
        if (cached_.is_open() && cached_parts_.size() == count &&
            std::equal(cached_parts_.begin(), cached_parts_.end(), parts.begin()))
            return &cached_;
        cached_.close();
        cached_parts_.clear();
        os::Handle current;
        const os::Handle* parent = &root_;
        for (size_t i = 0; i < count; ++i) {
            os::Handle next;
            err = os::open_subfolder(*parent, parts[i], next);
            if (err == ENOENT) {
                err = os::make_subfolder(*parent, parts[i]);
                if (err != 0 && err != EEXIST) return nullptr;
                err = os::open_subfolder(*parent, parts[i], next);
            }
            if (err != 0) return nullptr;
            current = std::move(next);
            parent = &current;
        }
        cached_ = std::move(current);
        cached_parts_.assign(parts.begin(), parts.begin() + static_cast<ptrdiff_t>(count));
        return &cached_;
    }

private:
    const os::Handle& root_;
    os::Handle cached_;
    std::vector<std::string> cached_parts_;
};

// Memory that the decoders of entries in progress, and the decoder memory the
// workers keep between entries, may hold together. An entry that needs more
// than all of it waits until it can run alone.
constexpr uint64_t DECODER_MEMORY_BUDGET = uint64_t{36} << 20;
// Entries read from the central directory ahead of the workers, per worker.
constexpr size_t QUEUED_PER_WORKER = 4;
constexpr uint64_t NONE = UINT64_MAX;

// One entry to write, as the central directory and its local header give it.
struct Job {
    uint64_t index = 0;
    zip::Entry entry;
    zip::EntryData data;
    std::vector<std::string> parts;
    bool folder = false;
    uint64_t touches = 0;  // decoder memory the entry may touch
    uint64_t memory = 0;   // of the budget: as much, at most all of it
    // Earlier entries that must be finished first: one with the same path,
    // a file where this entry needs a folder, or (for a file) one that needs
    // this path as a folder. Only such entries can change each other's result.
    std::vector<uint64_t> after;
    // A file that an earlier entry already wrote. It replaces that file's
    // content, which a failure of any entry in between must leave as it
    // was: so it starts only once every earlier entry has succeeded.
    bool overwrites = false;
};

// What each worker keeps from entry to entry.
struct Worker {
    Worker(const os::Handle& root, zip::SpareCores* spare) : folders(root), writer(spare) {}
    FolderWalker folders;
    std::vector<uint8_t> input;
    zip::EntryWriter writer;
    zip::DecoderMemory memory;
    // The method whose decoder left the kept memory, and the part of the
    // budget this worker holds: its kept memory, or while it writes an entry
    // what that entry's decoder may touch besides.
    uint16_t kept_method = zip::METHOD_STORED;
    uint64_t held = 0;
    bool writing = false;
};

// Path keys: the components joined with "/", which no component holds.
std::string path_key(const std::vector<std::string>& parts, size_t count) {
    std::string key;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) key += '/';
        key += parts[i];
    }
    return key;
}

// Entries are read from the central directory in order and written by a
// bounded pool, several at once. Results match writing them one after the
// other: entries that touch the same path wait for each other, and on a
// failure every earlier entry is finished and no later one is started, so
// the text reported is that of the first failing entry in archive order.
// Later entries that were under way then are removed unless they had
// already been written whole and checked: nothing is left that did not
// pass its own checks. Those still writing stop at their next buffer rather
// than decode and write the rest of data that goes anyway.
// Workers with no entry to start help with the parts of large entries that
// decode on their own (bzip2 blocks).
class Extraction final : private zip::Helpers {
public:
    Extraction(const zip::Archive& archive, const os::FileInfo& archive_info, const os::Handle& root)
        : archive_(archive), archive_info_(archive_info), root_(root) {}

    Result<void> run() {
        cores_ = std::max(1u, std::thread::hardware_concurrency());
        // One worker per entry up to the cores; the write of an entry takes a
        // core that no entry needs. More workers start only to help.
        const auto writers = static_cast<unsigned>(std::min<uint64_t>(cores_, archive_.entry_count()));
        queue_limit_ = std::max<size_t>(1, writers) * QUEUED_PER_WORKER;
        zip::SpareCores spare(static_cast<int>(cores_ - writers));
        spare_ = &spare;
        {
            std::lock_guard lock(mutex_);
            start_workers(writers);
        }
        const bool alone = started_ == 0;
        std::optional<Worker> own;
        if (alone) own.emplace(root_, &spare);
        try {
            dispatch(alone ? &*own : nullptr);
        } catch (const std::bad_alloc&) {
            record_failure(dispatching_, failed("out of memory").text);
        }
        {
            std::lock_guard lock(mutex_);
            dispatched_all_ = true;
        }
        changed_.notify_all();
        if (alone) drain(*own);
        // A worker may still start helpers while others are joined.
        for (;;) {
            std::thread t;
            {
                std::lock_guard lock(mutex_);
                if (threads_.empty()) break;
                t = std::move(threads_.back());
                threads_.pop_back();
            }
            t.join();
        }
        if (failed_index_ == NONE) return {};
        remove_unchecked_after_failure();
        return Error{failed_text_};
    }

private:
    // Called with the lock held.
    void start_workers(unsigned count) {
        try {
            while (started_ < count) {
                threads_.emplace_back([this] { work(*spare_); });
                ++started_;
            }
        } catch (const std::system_error&) {
            // Fewer threads than wished; with none at all this thread writes.
        }
    }

    // The files of entries after the first failing one that were not whole
    // and checked before an earlier entry failed. None of them has a path
    // that an entry before the failure wrote: such an entry starts only
    // after all earlier ones have succeeded.
    void remove_unchecked_after_failure() {
        FolderWalker folders(root_);
        for (const Job& job : unchecked_) {
            if (job.index <= failed_index_) continue;
            int err = 0;
            // A folder that cannot be opened holds no file of this entry.
            if (const os::Handle* parent = folders.open(job.parts, job.parts.size() - 1, err))
                os::remove_file(*parent, job.parts.back());
        }
    }

    void record_failure(uint64_t index, std::string text) {
        std::lock_guard lock(mutex_);
        note_failure(index, std::move(text));
        changed_.notify_all();
    }

    // Called with the lock held. The first failing entry in archive order
    // gives the text.
    void note_failure(uint64_t index, std::string text) {
        if (index >= failed_index_) return;
        failed_index_ = index;
        failed_text_ = std::move(text);
    }

    // Reads the central directory in order and queues every entry to write.
    // `self` is set when no worker thread could be started.
    void dispatch(Worker* self) {
        zip::Archive::Cursor cursor(archive_);
        std::vector<uint8_t> head;
        for (uint64_t index = 0; index < archive_.entry_count(); ++index) {
            dispatching_ = index;
            {
                std::unique_lock lock(mutex_);
                if (self) {
                    lock.unlock();
                    drain(*self);
                    lock.lock();
                }
                changed_.wait(lock, [&] { return queue_.size() < queue_limit_ || failed_index_ != NONE; });
                if (failed_index_ != NONE) return;
            }
            auto entry = cursor.next();
            if (!entry) return record_failure(index, failed(entry.error()).text);
            auto data = archive_.open_entry(*entry);
            if (!data) return record_failure(index, failed(data.error()).text);
            auto parts = zip::safe_components(entry->name);
            if (!parts) continue;
            Job job;
            job.index = index;
            job.folder = zip::is_folder_name(entry->name);
            // A file entry that names the target folder itself.
            if (!job.folder && parts->empty()) return record_failure(index, map_unzip_error(EISDIR));
            if (!job.folder) {
                head.resize(static_cast<size_t>(std::min<uint64_t>(zip::DECODER_HEAD_BYTES, data->length)));
                const zip::DecodeParams params{entry->method, entry->flags, entry->uncompressed_size};
                // An unreadable head fails the entry later, when it is read in full.
                const bool have_head = zip::read_at(archive_.file(), data->offset, head).ok();
                job.touches = zip::decoder_memory(
                    params, have_head ? std::span<const uint8_t>(head) : std::span<const uint8_t>());
                job.memory = std::min(DECODER_MEMORY_BUDGET, job.touches);
            }
            job.entry = std::move(*entry);
            job.data = *data;
            job.parts = std::move(*parts);
            queue(std::move(job));
        }
    }

    void queue(Job job) {
        const auto& parts = job.parts;
        std::string own = path_key(parts, parts.size());
        // Only the dispatcher uses `written_`, so it stays out of the lock
        // that every worker takes for every entry. It keeps hashes: a
        // collision only makes an entry wait for all earlier ones.
        if (!job.folder) job.overwrites = !written_.insert(std::hash<std::string>{}(own)).second;
        std::lock_guard lock(mutex_);
        const auto wait_for = [&](const std::unordered_map<std::string, uint64_t>& map, const std::string& key) {
            if (auto it = map.find(key); it != map.end()) job.after.push_back(it->second);
        };
        for (size_t n = 1; n < parts.size(); ++n) wait_for(files_, path_key(parts, n));
        wait_for(files_, own);
        if (!job.folder) wait_for(folders_, own);
        for (size_t n = 1; n < parts.size(); ++n) folders_[path_key(parts, n)] = job.index;
        (job.folder ? folders_ : files_)[own] = job.index;
        unfinished_.insert(job.index);
        queue_.push_back(std::move(job));
        changed_.notify_all();
    }

    // Looked for only by an entry that overwrites, which is rare; the set
    // holds at most the queued and the running entries.
    uint64_t earliest_unfinished() const {
        return *std::min_element(unfinished_.begin(), unfinished_.end());
    }

    // Drops what an entry left in the path maps once it is done.
    void forget(const Job& job) {
        const auto drop = [&](std::unordered_map<std::string, uint64_t>& map, const std::string& key) {
            if (auto it = map.find(key); it != map.end() && it->second == job.index) map.erase(it);
        };
        for (size_t n = 1; n < job.parts.size(); ++n) drop(folders_, path_key(job.parts, n));
        const std::string own = path_key(job.parts, job.parts.size());
        drop(files_, own);
        drop(folders_, own);
        unfinished_.erase(job.index);
    }

    void hold(Worker& self, uint64_t bytes) {
        memory_in_use_ = memory_in_use_ - self.held + bytes;
        if (!self.writing) kept_by_idle_ = kept_by_idle_ - self.held + bytes;
        self.held = bytes;
    }

    // What `self` would hold of the budget to decode with `memory` for
    // `method`, and whether it first gives back its kept memory, which only a
    // decoder of the same method reuses; nothing when that does not fit now
    // beside the entries running, the memory kept, and `ahead`: the memory of
    // an earlier entry that waits for the budget, which later entries must not
    // keep from it.
    struct Reservation {
        uint64_t held;
        bool trim;
    };
    std::optional<Reservation> reserve(const Worker& self, uint16_t method, uint64_t memory, uint64_t ahead,
                                       bool& waits_for_kept) {
        const bool reuse = memory == 0 || method == self.kept_method;
        const uint64_t others = memory_in_use_ - self.held + ahead;
        Reservation r{reuse ? std::max(self.held, memory) : memory, !reuse};
        // Short of memory: the decoder goes without what the worker kept.
        if (others + r.held > DECODER_MEMORY_BUDGET && others + memory <= DECODER_MEMORY_BUDGET) r = {memory, true};
        if (others + r.held > DECODER_MEMORY_BUDGET && (running_ > 0 || others > 0)) {
            if (memory_in_use_ - kept_by_idle_ + ahead + memory <= DECODER_MEMORY_BUDGET) waits_for_kept = true;
            return std::nullopt;
        }
        return r;
    }

    void start(Worker& self, Reservation r, uint64_t touches) {
        if (r.trim) self.memory.trim();
        self.memory.begin_entry(touches);
        kept_by_idle_ -= self.held;
        self.writing = true;
        hold(self, r.held);
        ++running_;
        writing_.push_back(&self);
        changed_.notify_all();
    }

    void stop(Worker& self, uint16_t method, bool decoded) {
        if (decoded) self.kept_method = method;
        hold(self, self.memory.kept_resident());
        self.writing = false;
        kept_by_idle_ += self.held;
        --running_;
        writing_.erase(std::find(writing_.begin(), writing_.end(), &self));
        changed_.notify_all();
    }

    // Whether `memory` would fit beside each running entry alone.
    bool fits_beside_each(uint64_t memory) const {
        return std::all_of(writing_.begin(), writing_.end(),
                           [&](const Worker* w) { return w->held + memory <= DECODER_MEMORY_BUDGET; });
    }

    // The first queued entry that may start now on `self`, in archive order:
    // earlier than any failure, the entries it waits for finished, and its
    // decoder memory free (or nothing else running or kept). Entries after a
    // failure are dropped unstarted. An entry that waits only for the memory
    // idle workers keep makes every idle worker give its kept memory back.
    // The first entry that waits for memory while no running entry alone
    // keeps it out keeps its share from later ones (`ahead`, also for the
    // helpers): else a stream of smaller entries could hold a large history
    // off for as long as they last, and a package whose time is that of its
    // large entries one after another would wait for it. Beside one large
    // entry, smaller ones still fill the rest of the budget.
    std::optional<Job> next_job(Worker& self, uint64_t& ahead) {
        bool waits_for_kept = false;
        bool first_waiting = true;
        ahead = 0;
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->index > failed_index_) {
                for (auto dropped = it; dropped != queue_.end(); ++dropped) forget(*dropped);
                queue_.erase(it, queue_.end());
                changed_.notify_all();
                break;
            }
            // An entry that overwrites waits until every entry before it
            // finished, and none failed (a later one would have been dropped
            // above).
            const bool ready = it->overwrites ? earliest_unfinished() == it->index
                                              : std::none_of(it->after.begin(), it->after.end(),
                                                             [&](uint64_t i) { return unfinished_.count(i) > 0; });
            if (!ready) continue;
            const auto reservation = reserve(self, it->entry.method, it->memory, ahead, waits_for_kept);
            if (!reservation) {
                if (first_waiting && fits_beside_each(it->memory)) ahead = it->memory;
                first_waiting = false;
                continue;
            }
            Job job = std::move(*it);
            queue_.erase(it);
            start(self, *reservation, job.touches);
            return job;
        }
        if (waits_for_kept && self.held > 0) {
            self.memory.trim();
            hold(self, 0);
            changed_.notify_all();
        }
        return std::nullopt;
    }

    // A part of a large entry that `self` may decode now. One that does not
    // fit the budget is left to the entry's own worker.
    std::shared_ptr<zip::HelperTask> next_task(Worker& self, uint64_t ahead) {
        while (!tasks_.empty()) {
            bool unused = false;
            const auto reservation = reserve(self, zip::METHOD_BZIP2, tasks_.front()->memory(), ahead, unused);
            if (!reservation) return nullptr;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            if (!task->claim()) continue;
            start(self, *reservation, task->memory());
            return task;
        }
        return nullptr;
    }

    bool offer(std::shared_ptr<zip::HelperTask> task, const void* entry) override {
        std::lock_guard lock(mutex_);
        if (helped_ != nullptr && helped_ != entry) return false;
        helped_ = entry;
        start_workers(cores_);
        tasks_.push_back(std::move(task));
        changed_.notify_all();
        return true;
    }
    void release(const void* entry) override {
        std::lock_guard lock(mutex_);
        if (helped_ == entry) helped_ = nullptr;
    }
    unsigned capacity() const override { return started_ > 0 ? cores_ : 0; }

    // `created`: the entry's file was created (and may hold some of its data).
    void finish(Job& job, Worker& self, Result<void> result, bool created) {
        std::lock_guard lock(mutex_);
        stop(self, job.entry.method, !job.folder && job.memory > 0);
        forget(job);
        // Whole and checked before any earlier entry failed, or not.
        const bool unchecked = created && (!result || failed_index_ < job.index);
        if (!result) note_failure(job.index, result.error());
        if (unchecked) unchecked_.push_back(std::move(job));
        changed_.notify_all();
    }

    void work(zip::SpareCores& spare) {
        Worker self(root_, &spare);
        std::unique_lock lock(mutex_);
        for (;;) {
            std::optional<Job> job;
            std::shared_ptr<zip::HelperTask> task;
            changed_.wait(lock, [&] {
                uint64_t ahead = 0;
                job = next_job(self, ahead);
                if (!job) task = next_task(self, ahead);
                // Entries still running may yet offer parts to help with.
                return job || task || (dispatched_all_ && queue_.empty() && running_ == 0);
            });
            if (job) {
                lock.unlock();
                bool created = false;
                auto result = write_entry(*job, self, created);
                finish(*job, self, std::move(result), created);
                lock.lock();
            } else if (task) {
                lock.unlock();
                task->run(self.memory);
                lock.lock();
                stop(self, zip::METHOD_BZIP2, true);
            } else {
                return;
            }
        }
    }

    // Runs whatever queued entry may start, on the calling thread.
    void drain(Worker& self) {
        std::unique_lock lock(mutex_);
        uint64_t ahead = 0;
        while (auto job = next_job(self, ahead)) {
            lock.unlock();
            bool created = false;
            auto result = write_entry(*job, self, created);
            finish(*job, self, std::move(result), created);
            lock.lock();
        }
    }

    Result<void> write_entry(const Job& job, Worker& self, bool& created) {
        try {
            return write_entry_or_throw(job, self, created);
        } catch (const std::bad_alloc&) {
            return failed("out of memory");
        } catch (const std::exception& e) {
            // Nothing may unwind out of a worker thread.
            return failed(e.what());
        }
    }

    Result<void> write_entry_or_throw(const Job& job, Worker& self, bool& created) {
        const auto& parts = job.parts;
        int err = 0;
        if (job.folder) {
            if (!self.folders.open(parts, parts.size(), err)) return Error{map_unzip_error(err)};
            return {};
        }
        const os::Handle* parent = self.folders.open(parts, parts.size() - 1, err);
        if (!parent) return Error{map_unzip_error(err)};
        const std::string& leaf = parts.back();
        // An entry may name the archive itself (an update unpacked beside its
        // own package): unlink it first so the open handle keeps reading
        // the original bytes instead of a truncated file.
        os::FileInfo existing;
        if (os::file_info(*parent, leaf, existing) == 0 && existing.device == archive_info_.device &&
            existing.inode == archive_info_.inode)
            os::remove_file(*parent, leaf);
        os::Handle out;
        if (const int open_err = os::create_file(*parent, leaf, out); open_err != 0)
            return Error{map_unzip_error(open_err)};
        created = true;

        const zip::Entry& entry = job.entry;
        zip::EntryInput input(archive_.file(), job.data, self.input);
        self.writer.begin(&out, entry.uncompressed_size, &failed_index_, job.index);
        const zip::DecodeParams params{entry.method, entry.flags, entry.uncompressed_size};
        if (auto r = zip::decode_entry(params, input, self.writer, self.memory, this); !r) {
            self.writer.abandon();
            return failed(r.error());
        }
        auto crc = self.writer.finish();
        if (!crc) return failed(crc.error());
        if (self.writer.produced() != entry.uncompressed_size)
            return failed("decompressed data is shorter than the recorded size");
        if (*crc != entry.crc32) return failed("Invalid checksum");
        if (const int close_err = out.close(); close_err != 0) return Error{map_unzip_error(close_err)};
        return {};
    }

    const zip::Archive& archive_;
    const os::FileInfo& archive_info_;
    const os::Handle& root_;
    size_t queue_limit_ = 1;
    uint64_t dispatching_ = 0;  // the entry the dispatcher reads

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;                             // in archive order
    std::unordered_set<uint64_t> unfinished_;           // queued or running
    std::unordered_map<std::string, uint64_t> files_;   // path -> last unfinished file entry
    std::unordered_map<std::string, uint64_t> folders_; // path -> last unfinished entry that needs it as a folder
    std::unordered_set<size_t> written_;                // path hashes of every file entry queued; the dispatcher's own
    std::vector<Job> unchecked_;  // files left by entries not whole and checked before an earlier failure
    unsigned cores_ = 1;
    zip::SpareCores* spare_ = nullptr;
    std::vector<std::thread> threads_;
    std::atomic<unsigned> started_{0};  // worker threads; changed with the lock held
    std::deque<std::shared_ptr<zip::HelperTask>> tasks_;  // offered, in order
    const void* helped_ = nullptr;                        // the entry they come from
    uint64_t memory_in_use_ = 0;  // held by all workers
    uint64_t kept_by_idle_ = 0;   // held by workers between entries
    unsigned running_ = 0;
    std::vector<const Worker*> writing_;  // the workers of the entries and parts running
    bool dispatched_all_ = false;
    // Changed with the lock held; the writers of later entries read it
    // without, to give up as soon as their files are bound to be removed.
    std::atomic<uint64_t> failed_index_{NONE};
    std::string failed_text_;
};

}  // namespace

std::string map_unzip_error(int errnum) { return FAILED + os::error_text(errnum); }

Result<void> unzip_to_dir(const std::filesystem::path& archive, const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error{ec.message()};

    os::Handle file;
    if (const int err = os::open_for_reading(archive, file); err != 0) return failed(os::error_text(err));
    auto opened = zip::Archive::open(file);
    if (!opened) return failed(opened.error());
    const zip::Archive& zip_file = *opened;
    os::FileInfo archive_info;
    if (const int err = os::file_info(file, archive_info); err != 0) return failed(os::error_text(err));

    os::Handle root;
    if (const int err = os::open_folder(dir, root); err != 0) return Error{map_unzip_error(err)};
    return Extraction(zip_file, archive_info, root).run();
}

}  // namespace launcher
