#include "install/download.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/ascii.hpp"
#include "catalog/json_strict.hpp"
#include "os/os.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The part file while a body is copied into it. Unbuffered: each piece of the
// body goes to the system in one write, so nothing but the client's own
// 32 KiB buffer holds data in memory.
class PartFile {
public:
    PartFile() = default;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() {
        if (file_ != nullptr) std::fclose(file_);
    }

    // Creates or empties the file.
    Result<void> create(const fs::path& path) { return open(path, "wb"); }

    // Opens an existing file at its end; a file that vanished is not recreated.
    Result<void> open_for_append(const fs::path& path) {
        if (auto opened = open(path, "r+b"); !opened) return opened;
        if (::fseeko(file_, 0, SEEK_END) != 0) return fail(os::error_text(errno));
        return {};
    }

    Result<void> write(const char* data, std::size_t size) {
        while (size > 0) {
            errno = 0;
            std::size_t n = std::fwrite(data, 1, size, file_);
            if (n == 0) {
                if (errno == EINTR) {
                    std::clearerr(file_);
                    continue;
                }
                return fail(os::error_text(errno != 0 ? errno : EIO));
            }
            data += n;
            size -= n;
        }
        return {};
    }

    // Some file systems (network ones, for a full disk) report a failed write
    // only at close, so a failed close means the file was not saved.
    Result<void> close() {
        std::FILE* f = std::exchange(file_, nullptr);
        if (f != nullptr && std::fclose(f) != 0) {
            return fail(map_save_file_error(std::error_code(errno, std::generic_category())));
        }
        return {};
    }

private:
    Result<void> open(const fs::path& path, const char* mode) {
        file_ = std::fopen(path.c_str(), mode);
        if (file_ == nullptr) return fail(os::error_text(errno));
        std::setvbuf(file_, nullptr, _IONBF, 0);
        return {};
    }

    std::FILE* file_ = nullptr;
};

fs::path part_path_of(const fs::path& destination) {
    fs::path part = destination;
    part += ".part";
    return part;
}

std::string http_status_error(int status) { return "下载失败: HTTP " + status_text(status); }

bool is_success(int status) { return status >= 200 && status <= 299; }

constexpr int RANGE_NOT_SATISFIABLE = 416;

// The whole length that an unsatisfied range's "Content-Range: bytes */N"
// names (the unit in any letter case); nullopt for any other form.
std::optional<std::uint64_t> unsatisfied_range_length(const HttpHead& head) {
    const auto value = head.header("Content-Range");
    constexpr std::string_view form = "bytes */";
    if (!value || !ascii_istarts_with(*value, form)) return std::nullopt;
    const std::string_view digits = std::string_view(*value).substr(form.size());
    std::uint64_t length = 0;
    // Digits only: no sign, no blank, and a number that fits.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return length;
}

// Copies the body of an answer whose head has been accepted into the part
// file through one buffer of DOWNLOAD_CHUNK_BYTES, counting from `done`. The
// client hands over smaller pieces; gathering them into whole chunks keeps
// the number of writes down without holding more than one chunk in memory.
class CopyLoop {
public:
    CopyLoop(PartFile& part, std::uint64_t done, std::optional<std::uint64_t> total,
             const ProgressCallback& progress)
        : part_(part), buffer_(DOWNLOAD_CHUNK_BYTES), done_(done), total_(total), progress_(progress) {}

    Result<void> operator()(const char* data, std::size_t size) {
        while (size > 0) {
            const std::size_t take = std::min(size, buffer_.size() - used_);
            std::memcpy(buffer_.data() + used_, data, take);
            used_ += take;
            data += take;
            size -= take;
            if (used_ == buffer_.size()) {
                if (auto written = flush(); !written) return written;
            }
        }
        return {};
    }

    // Writes what the buffer holds and reports progress.
    Result<void> flush() {
        if (used_ == 0) return {};
        if (auto written = part_.write(buffer_.data(), used_); !written) return written;
        done_ += used_;
        used_ = 0;
        if (total_) {
            const std::uint32_t percent = progress_percent(done_, *total_);
            if (percent > last_) {
                if (progress_) progress_(done_, *total_);
                last_ = percent;
            }
        }
        return {};
    }

private:
    PartFile& part_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::uint64_t done_;
    std::optional<std::uint64_t> total_;
    const ProgressCallback& progress_;
    std::uint32_t last_ = 0;
};

// A complete part file takes the destination's name.
Result<void> save_finished_part(const fs::path& part_file, const fs::path& destination) {
    std::error_code ec;
    fs::rename(part_file, destination, ec);
    if (ec) return fail(map_save_file_error(ec));
    return {};
}

// The end of a transfer whose body went into the part file.
Result<void> finish_copy(const HttpOutcome& outcome, CopyLoop& copy, PartFile& part,
                         const fs::path& part_file, const fs::path& destination) {
    if (outcome.end == HttpEnd::body_failed) {
        // Keep every byte that arrived, so that the next attempt resumes after it.
        (void)copy.flush();
        return fail(outcome.error);
    }
    if (outcome.end != HttpEnd::complete) return fail(outcome.error);
    if (auto written = copy.flush(); !written) return written;
    if (auto closed = part.close(); !closed) return closed;
    return save_finished_part(part_file, destination);
}

void send_event(const Emitter& window, const std::string& event, const std::string& payload) {
    if (!window) return;
    try {
        window(event, payload);
    } catch (...) {
        // The page may be gone; progress is a courtesy, the download goes on.
    }
}

// Decodes one UTF-8 scalar at `i`; nullopt for an invalid sequence.
std::optional<char32_t> next_scalar(const std::string& s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (cont & 0x3F);
    }
    i += len;
    return c;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

HttpClientOptions download_client_options() {
    HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(DOWNLOAD_CONNECT_TIMEOUT_SECS);
    options.head_timeout = std::chrono::seconds(DOWNLOAD_READ_TIMEOUT_SECS);
    options.read_timeout = std::chrono::seconds(DOWNLOAD_READ_TIMEOUT_SECS);
    options.body_timeout.reset();
    options.max_redirects = MAX_REDIRECTS;
    return options;
}

Result<HttpClient> build_download_client(const HttpClientOptions& options) {
    return make_http_client(options);
}

Result<void> download_fresh(const std::string& url, const fs::path& destination,
                            const fs::path& part_file, const ProgressCallback& progress,
                            const HttpClientOptions& options) {
    auto client = build_download_client(options);
    if (!client) return fail(client.error());

    PartFile part;
    std::optional<std::string> refused;  // a status or file failure decided at the head
    std::optional<CopyLoop> copy;
    auto outcome = client->get(
        HttpRequest{url, std::nullopt},
        [&](const HttpHead& head) {
            if (!is_success(head.status)) {
                refused = http_status_error(head.status);
                return false;
            }
            if (auto created = part.create(part_file); !created) {
                refused = created.error();
                return false;
            }
            copy.emplace(part, 0, head.content_length, progress);
            return true;
        },
        [&](const char* data, std::size_t size) { return (*copy)(data, size); });

    if (outcome.end == HttpEnd::request_failed) return fail("下载失败: " + outcome.error);
    if (refused) return fail(*refused);
    if (!copy) return fail(outcome.error);
    return finish_copy(outcome, *copy, part, part_file, destination);
}

Result<void> download_with_resume(const std::string& url, const fs::path& destination,
                                  const ProgressCallback& progress, const HttpClientOptions& options) {
    if (destination.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(destination.parent_path(), ec);
        if (ec) return fail(ec.message());
    }
    auto client = build_download_client(options);
    if (!client) return fail(client.error());

    const fs::path part_file = part_path_of(destination);
    std::error_code size_error;
    const std::uint64_t have = fs::file_size(part_file, size_error);
    if (size_error || have == 0) return download_fresh(url, destination, part_file, progress, options);

    PartFile part;
    std::optional<int> other_status;
    bool part_is_whole = false;
    std::optional<std::string> open_error;
    std::optional<CopyLoop> copy;
    auto outcome = client->get(
        HttpRequest{url, have},
        [&](const HttpHead& head) {
            if (head.status != 206) {
                other_status = head.status;
                part_is_whole = head.status == RANGE_NOT_SATISFIABLE && unsatisfied_range_length(head) == have;
                return false;
            }
            if (auto opened = part.open_for_append(part_file); !opened) {
                open_error = opened.error();
                return false;
            }
            // The body is taken to start at byte `have`; Content-Range is not consulted.
            std::optional<std::uint64_t> total;
            if (head.content_length) total = have + *head.content_length;
            copy.emplace(part, have, total, progress);
            return true;
        },
        [&](const char* data, std::size_t size) { return (*copy)(data, size); });

    if (outcome.end == HttpEnd::request_failed) return fail("下载失败: " + outcome.error);
    if (other_status) {
        // Nothing is left to send: the part file already holds every byte (a
        // run ended between the last byte and the rename). The package checks
        // still decide whether those bytes are the right ones.
        if (part_is_whole) return save_finished_part(part_file, destination);
        // Both answers end the part file: a success means the server ignored
        // the range, and any other 416 means the part file does not fit the
        // file behind the address (longer than it, or another file), so
        // resuming it can never succeed. The next bytes come from the first.
        if (is_success(*other_status) || *other_status == RANGE_NOT_SATISFIABLE) {
            std::error_code ignored;
            fs::remove(part_file, ignored);
        }
        if (!is_success(*other_status)) return fail(http_status_error(*other_status));
        return download_fresh(url, destination, part_file, progress, options);
    }
    if (open_error) return fail(*open_error);
    if (!copy) return fail(outcome.error);
    return finish_copy(outcome, *copy, part, part_file, destination);
}

Result<void> download_from_urls(const std::vector<std::string>& urls, const fs::path& destination,
                                const std::string& key, const Emitter& window,
                                const HttpClientOptions& options) {
    std::string last_error = "没有可用的下载地址";
    const ProgressCallback progress = [&](std::uint64_t done, std::uint64_t total) {
        emit_download_progress(window, key, done, total);
    };
    for (const auto& url : urls) {
        if (is_blank_text(url)) continue;
        auto result = download_with_resume(url, destination, progress, options);
        if (result) {
            send_event(window, DOWNLOAD_PROGRESS_EVENT,
                       write_download_progress_payload({key, 100u, std::nullopt, std::nullopt}));
            return {};
        }
        last_error = result.error();
    }
    return fail(last_error);
}

Result<void> download_launcher_update_job(const Emitter& window, const std::string& url,
                                          const fs::path& destination, const HttpClientOptions& options) {
    return download_with_resume(
        url, destination,
        [&](std::uint64_t done, std::uint64_t total) { emit_update_progress(window, done, total); },
        options);
}

std::uint32_t progress_percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 0;
    return static_cast<std::uint32_t>(done * 100 / total);
}

std::string write_download_progress_payload(const DownloadProgressPayload& payload) {
    std::string out = "{\"key\":";
    json_strict::append_string(out, payload.key);
    if (payload.percent) out += ",\"percent\":" + std::to_string(*payload.percent);
    if (payload.status) {
        out += ",\"status\":";
        json_strict::append_string(out, *payload.status);
    }
    if (payload.text) {
        out += ",\"text\":";
        json_strict::append_string(out, *payload.text);
    }
    out += '}';
    return out;
}

std::string write_update_progress_payload(std::uint32_t percent) {
    return "{\"percent\":" + std::to_string(percent) + "}";
}

void emit_download_progress(const Emitter& window, const std::string& key, std::uint64_t done,
                            std::uint64_t total) {
    send_event(window, DOWNLOAD_PROGRESS_EVENT,
               write_download_progress_payload({key, progress_percent(done, total), std::nullopt,
                                                std::nullopt}));
}

void emit_update_progress(const Emitter& window, std::uint64_t done, std::uint64_t total) {
    send_event(window, UPDATE_PROGRESS_EVENT, write_update_progress_payload(progress_percent(done, total)));
}

void emit_event(const Emitter& window, const std::string& event, const std::string& payload) {
    send_event(window, event, payload);
}

std::string map_save_file_error(const std::error_code& error) {
    return "保存文件失败: " + error.message();
}

bool is_blank_text(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = next_scalar(text, i);
        if (!c || !is_unicode_space(*c)) return false;
    }
    return true;
}

}  // namespace launcher
