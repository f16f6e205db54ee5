// The download engine: one file over HTTP(S) into a destination path, through
// a companion ".part" file that a later call resumes with a range request,
// with progress as whole percentages. Also the payloads of the two progress
// events the page listens to.
//
// Everything here blocks the calling thread (a thread of the blocking pool)
// until the download has ended. Memory stays bounded by one 32 KiB piece of
// the body whatever the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/emitter.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

namespace launcher {

inline constexpr std::int64_t DOWNLOAD_CONNECT_TIMEOUT_SECS = 10;
inline constexpr std::int64_t DOWNLOAD_READ_TIMEOUT_SECS = 30;
inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 32768;

inline constexpr const char* DOWNLOAD_PROGRESS_EVENT = "download-progress";
inline constexpr const char* UPDATE_PROGRESS_EVENT = "update-progress";

// Bytes done and bytes in total, both counting the whole file (also when a
// download resumes). Called only when the total is known, at most once per
// whole percentage point and never for 0 %.
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The settings of every download attempt: 10 s to connect, 30 s for the
// answer's head, 30 s for each read of the body, no limit on the whole
// transfer, 32 KiB pieces. Tests shorten the limits and add their own CA.
HttpClientOptions download_client_options();

// A new client for one attempt, or the HTTP client's own error text.
Result<HttpClient> build_download_client(const HttpClientOptions& options = download_client_options());

// The whole file from `url` into `part_file`, then renamed to `destination`.
Result<void> download_fresh(const std::string& url, const std::filesystem::path& destination,
                            const std::filesystem::path& part_file, const ProgressCallback& progress,
                            const HttpClientOptions& options = download_client_options());

// Resumes "<destination>.part" when it holds at least one byte, else starts
// afresh. Failure texts: "下载失败: {client error}" before an answer head,
// "下载失败: HTTP {code} {reason}" for a status outside 2xx, "保存文件失败: {}"
// when the finished file cannot be closed or renamed, and the operating system's or the
// client's own text for folder, file and body failures.
Result<void> download_with_resume(const std::string& url, const std::filesystem::path& destination,
                                  const ProgressCallback& progress,
                                  const HttpClientOptions& options = download_client_options());

// Tries the addresses in order (blank ones skipped, each used unchanged),
// sending "download-progress" events for `key`; after a success sends
// {"key":…,"percent":100}. A failed address leaves its part file for the next
// one to resume. Answers the last failure, or "没有可用的下载地址".
Result<void> download_from_urls(const std::vector<std::string>& urls,
                                const std::filesystem::path& destination, const std::string& key,
                                const Emitter& window,
                                const HttpClientOptions& options = download_client_options());

// The launcher update: download_with_resume with "update-progress" events.
Result<void> download_launcher_update_job(const Emitter& window, const std::string& url,
                                          const std::filesystem::path& destination,
                                          const HttpClientOptions& options = download_client_options());

// done * 100 / total in unsigned 64-bit arithmetic; 0 when total is 0.
std::uint32_t progress_percent(std::uint64_t done, std::uint64_t total);

// The payload of "download-progress": `key` with whichever of the other
// members the form has, keys in alphabetical order, compact.
struct DownloadProgressPayload {
    std::string key;
    std::optional<std::uint32_t> percent;
    std::optional<std::string> status;
    std::optional<std::string> text;
};
std::string write_download_progress_payload(const DownloadProgressPayload& payload);
// {"percent":n}
std::string write_update_progress_payload(std::uint32_t percent);

// Sends {"key":…,"percent":…} / {"percent":…}. A failure to send is ignored.
void emit_download_progress(const Emitter& window, const std::string& key, std::uint64_t done,
                            std::uint64_t total);
void emit_update_progress(const Emitter& window, std::uint64_t done, std::uint64_t total);
// Sends any event, ignoring a failure to send; for the install worker's forms.
void emit_event(const Emitter& window, const std::string& event, const std::string& payload);

// "保存文件失败: {}" with the system's wording of the error.
std::string map_save_file_error(const std::error_code& error);

// True for an empty text or one of Unicode white space only.
bool is_blank_text(const std::string& text);

}  // namespace launcher
