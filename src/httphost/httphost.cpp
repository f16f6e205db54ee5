#include "httphost/httphost.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <semaphore>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/result.hpp"
#include "httphost/request.hpp"
#include "os/file.hpp"
#include "os/os.hpp"
#include "os/socket.hpp"
#include "os/thread.hpp"

namespace launcher {
namespace {

// Odd, so that multiplying by it permutes the 128-bit clock values.
constexpr unsigned __int128 TOKEN_CLOCK_MULTIPLIER = 0x9E3779B97F4A7C15ULL;

// Connection threads only parse one small request; a small stack keeps
// thread start-up cheap and lets the C library reuse cached stacks.
constexpr size_t CONNECTION_THREAD_STACK_BYTES = 512 * 1024;

void put_le(unsigned char* out, unsigned __int128 value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

uint64_t siphash13(uint64_t k0, uint64_t k1, const unsigned char* data, size_t size) {
    unsigned char key[16];
    put_le(key, k0, 8);
    put_le(key + 8, k1, 8);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    size_t hash_size = 8;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &hash_size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    unsigned char out[8] = {};
    size_t out_size = 0;
    const bool ok = ctx && EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
                    EVP_MAC_update(ctx, data, size) == 1 &&
                    EVP_MAC_final(ctx, out, &out_size, sizeof out) == 1 && out_size == 8;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) panic("SipHash is not available from the crypto library");
    uint64_t hash = 0;
    for (int i = 7; i >= 0; --i) hash = (hash << 8) | out[i];
    return hash;
}

// Two 64-bit keys from the system's random source.
std::pair<uint64_t, uint64_t> random_key_pair() {
    unsigned char bytes[16];
    if (!os::random_bytes(bytes) && RAND_bytes(bytes, sizeof bytes) != 1) {
        panic("the system's random source is not available");
    }
    uint64_t k0 = 0;
    uint64_t k1 = 0;
    for (int i = 7; i >= 0; --i) {
        k0 = (k0 << 8) | bytes[i];
        k1 = (k1 << 8) | bytes[8 + i];
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    return {k0, k1};
}

unsigned __int128 unix_now_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return nanos < 0 ? 0 : static_cast<unsigned __int128>(nanos);
}

std::string make_token() {
    const auto pid = static_cast<uint64_t>(os::current_process_id());
    const unsigned __int128 nanos = unix_now_nanos();
    const auto [k0, k1] = random_key_pair();

    unsigned char first_input[24];
    put_le(first_input, pid, 8);
    put_le(first_input + 8, nanos, 16);
    const uint64_t first = siphash13(k0, k1, first_input, sizeof first_input);

    unsigned char second_input[16];
    put_le(second_input, nanos * TOKEN_CLOCK_MULTIPLIER, 16);
    const uint64_t second = siphash13(k0 + 1, k1, second_input, sizeof second_input);

    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(second));
    return std::string(text, 32);
}

// ---- the service ------------------------------------------------------

// Pause of the accept thread after it ran out of descriptors or memory.
constexpr auto ACCEPT_SHORTAGE_PAUSE = std::chrono::milliseconds(50);

// A connection thread between two connections. It waits on its own
// semaphore, so handing it the next connection wakes exactly that thread and
// no lock is shared between the accept thread and the connection threads.
struct ParkedThread {
    enum State : int { waiting, handed, ended };
    std::atomic<int> state{waiting};
    std::binary_semaphore wake{0};
    // Written by the accept thread before `wake`.
    os::Socket connection = os::NO_SOCKET;
    std::chrono::steady_clock::time_point accepted_at;
    ParkedThread* next = nullptr;  // link in Service::parked
};

// Shared by the accept thread and every connection thread of one service.
struct Service {
    RequestContext context;
    // Connections being served. Raised only by the accept thread, so its
    // test-then-raise cannot be overtaken; lowered by each connection thread.
    std::atomic<unsigned> active{0};
    // Threads waiting for a connection: pushed by connection threads, popped
    // only by the accept thread. With a single popper a node cannot leave and
    // come back during a pop, so the plain compare-and-swap stack is safe.
    std::atomic<ParkedThread*> parked{nullptr};
    // Every connection is served start to end by a thread of its own, with
    // blocking reads and writes. Starting a thread costs more than serving a
    // request, so a thread whose connection has ended waits this long for
    // the next one before it ends.
    std::chrono::milliseconds thread_idle{};
};

void park(Service& service, ParkedThread* self) {
    self->state.store(ParkedThread::waiting, std::memory_order_relaxed);
    ParkedThread* head = service.parked.load(std::memory_order_relaxed);
    do {
        self->next = head;
    } while (!service.parked.compare_exchange_weak(head, self, std::memory_order_release,
                                                   std::memory_order_relaxed));
}

// Accept thread only.
ParkedThread* unpark(Service& service) {
    ParkedThread* head = service.parked.load(std::memory_order_acquire);
    while (head != nullptr && !service.parked.compare_exchange_weak(
                                  head, head->next, std::memory_order_acquire,
                                  std::memory_order_acquire)) {
    }
    return head;
}

struct ConnectionJob {
    os::Socket connection;
    std::chrono::steady_clock::time_point accepted_at;
    std::shared_ptr<Service> service;
};

void serve_connection_thread(os::Socket connection, std::chrono::steady_clock::time_point accepted_at,
                             Service& service) {
    // Owned by this thread until it ends; after that by the accept thread,
    // which deletes it when it next finds it on the stack.
    auto* self = new ParkedThread;
    for (;;) {
        try {
            serve_http_request(connection, service.context, accepted_at);
        } catch (const PanicError&) {
            // Already logged.
        } catch (...) {
            // An escaping exception would end the whole launcher.
        }
        park(service, self);
        // The place is given back however the request ended, and before the
        // close: a client that has its whole answer may connect again at
        // once and must not find every place still taken. It is lowered only
        // after this thread is parked, so the accept thread that sees a free
        // place also finds a thread for it and there are never more
        // connection threads than MAX_HTTP_CONNECTIONS.
        service.active.fetch_sub(1, std::memory_order_acq_rel);
        close_connection(connection);

        if (!self->wake.try_acquire_for(service.thread_idle)) {
            int expected = ParkedThread::waiting;
            if (self->state.compare_exchange_strong(expected, ParkedThread::ended,
                                                    std::memory_order_acq_rel)) {
                return;
            }
            self->wake.acquire();  // handed a connection just as the wait ran out
        }
        connection = self->connection;
        accepted_at = self->accepted_at;
    }
}

void connection_thread_main(void* arg) {
    std::unique_ptr<ConnectionJob> job(static_cast<ConnectionJob*>(arg));
    serve_connection_thread(job->connection, job->accepted_at, *job->service);
}

// Gives the connection to a parked connection thread, or starts a detached
// one for it; an error number when no thread could be had.
int start_connection_thread(os::Socket connection, std::chrono::steady_clock::time_point accepted_at,
                            const std::shared_ptr<Service>& service) {
    while (ParkedThread* parked = unpark(*service)) {
        int expected = ParkedThread::waiting;
        if (parked->state.compare_exchange_strong(expected, ParkedThread::handed,
                                                  std::memory_order_acq_rel)) {
            parked->connection = connection;
            parked->accepted_at = accepted_at;
            parked->wake.release();
            return 0;
        }
        delete parked;  // its thread has ended
    }
    auto* job = new ConnectionJob{connection, accepted_at, service};
    const int rc = os::start_detached_thread(CONNECTION_THREAD_STACK_BYTES, connection_thread_main, job);
    if (rc != 0) delete job;
    return rc;
}

void http_accept_loop(os::Socket listener, std::shared_ptr<Service> service) {
    for (;;) {
        os::Socket connection = os::NO_SOCKET;
        if (const int err = os::accept_connection(listener, connection); err != 0) {
            // Without a pause, running out of descriptors would spin a core
            // until one is freed.
            if (os::is_resource_shortage(err)) std::this_thread::sleep_for(ACCEPT_SHORTAGE_PAUSE);
            continue;
        }
        if (service->active.load(std::memory_order_acquire) < MAX_HTTP_CONNECTIONS) {
            service->active.fetch_add(1, std::memory_order_acq_rel);
            const int rc = start_connection_thread(connection, std::chrono::steady_clock::now(), service);
            if (rc == 0) continue;
            // Turning this one away keeps the service alive for the next.
            service->active.fetch_sub(1, std::memory_order_acq_rel);
            write_log("error", "[httphost] 无法启动连接线程: " + os::error_text(rc));
        }
        // The accept thread never waits for a peer: the short answer goes
        // into the fresh socket's buffer at once.
        write_answer(connection, BUSY_HTTP_RESPONSE, std::chrono::steady_clock::now());
        close_connection(connection);
    }
}

void purge_stale_running_entries(std::shared_ptr<RunningPlatformRegistry> registry,
                                 std::function<uint64_t()> clock,
                                 std::chrono::milliseconds interval) {
    for (;;) {
        std::this_thread::sleep_for(interval);
        purge_stale_running_entries_once(*registry, static_cast<int64_t>(clock()));
    }
}

}  // namespace

HttpHost new_http_host() {
    HttpHost host;
    host.token = make_token();
    host.registry = std::make_shared<RunningPlatformRegistry>();
    host.port = 0;
    return host;
}

uint16_t start_http_host(HttpHost& host) { return start_http_host(host, HttpServiceOptions{}); }

uint16_t start_http_host(HttpHost& host, const HttpServiceOptions& options) {
    os::Socket listener = os::NO_SOCKET;
    for (const uint16_t port : options.ports) {
        if (os::listen_on_loopback(port, HTTP_LISTEN_BACKLOG, listener) == 0) {
            host.port = port;
            break;
        }
    }
    if (listener == os::NO_SOCKET) {
        if (const int err = os::listen_on_loopback(0, HTTP_LISTEN_BACKLOG, listener); err != 0) {
            write_log("error", "[httphost] 无法绑定端口: " + os::error_text(err));
            return 0;
        }
        host.port = os::local_port(listener);
    }

    // The user's own runtime folder: in a folder that others may write, a
    // port file of theirs could otherwise be read for ours.
    const std::filesystem::path dir =
        options.port_file_dir.empty() ? os::user_runtime_dir() : options.port_file_dir;
    if (auto written = os::write_private_file(dir / PORT_FILE_NAME, port_file_content(host.port, host.token));
        !written) {
        write_log("warn", "[httphost] 写入端口文件失败: " + written.error());
    }

    std::function<uint64_t()> clock = options.clock ? options.clock : unix_now_secs;
    auto service = std::make_shared<Service>();
    service->context.token = host.token;
    service->context.registry = host.registry;
    service->context.clock = clock;
    service->context.read_timeout = options.read_timeout;
    service->context.request_deadline = options.request_deadline;
    service->thread_idle = options.connection_thread_idle;
    try {
        std::thread(http_accept_loop, listener, service).detach();
        std::thread(purge_stale_running_entries, host.registry, clock, options.purge_interval)
            .detach();
    } catch (const std::system_error& e) {
        panic(std::string("[httphost] 无法启动线程: ") + e.what());
    }
    return host.port;
}

uint16_t get_http_port(const HttpHost& host) { return host.port; }

uint64_t unix_now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

void retain_live_running_entries(std::unordered_map<std::string, RunningPlatformEntry>& entries,
                                 int64_t now) {
    std::erase_if(entries, [now](const auto& item) {
        // Wrapping difference: the result is read as signed, so an entry from
        // the future has a negative age and stays.
        const auto age = static_cast<int64_t>(static_cast<uint64_t>(now) -
                                              static_cast<uint64_t>(item.second.last_heartbeat));
        return age >= RUNNING_ENTRY_TIMEOUT_SECS;
    });
}

void purge_stale_running_entries_once(RunningPlatformRegistry& registry, int64_t now) {
    std::lock_guard lock(registry.mutex);
    retain_live_running_entries(registry.entries, now);
}

std::string running_entry_key(std::string_view platform, int32_t pid) {
    std::string key(platform);
    key.push_back(':');
    key.append(std::to_string(pid));
    return key;
}

std::string write_running_platform_entry(const RunningPlatformEntry& entry) {
    std::string out = "{\"platform\":";
    out.append(nlohmann::json(entry.platform).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace));
    out.append(",\"pid\":").append(std::to_string(entry.pid));
    out.append(",\"last_heartbeat\":").append(std::to_string(entry.last_heartbeat));
    out.append(",\"port\":");
    out.append(entry.port ? std::to_string(*entry.port) : "null");
    out.push_back('}');
    return out;
}

std::string port_file_content(uint16_t port, std::string_view token) {
    std::string out = "{\"port\":";
    out.append(std::to_string(port));
    out.append(",\"token\":");
    out.append(nlohmann::json(std::string(token)).dump());
    out.push_back('}');
    return out;
}

}  // namespace launcher
