// Closing the window while work still runs: a package download in flight, a
// launch watch waiting out its 15 seconds and a loopback connection whose
// request is only half sent. The launcher ends with 0 and nothing faults
// while the process ends (sanitizer builds report into files that
// close_window() reads). The launcher runs with slow_exit.c preloaded, so
// an end that tears down the program's objects under running threads is
// caught every time, not only when a thread happens to wake in that instant.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "file_text.hpp"
#include "http_test_server.hpp"
#include "journey.hpp"

namespace launcher::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A connection to the launcher's loopback service that has sent part of a
// request head and waits; closed at the end of the test.
class HalfSentRequest {
public:
    explicit HalfSentRequest(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string head = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    }
    ~HalfSentRequest() {
        if (fd_ >= 0) ::close(fd_);
    }
    HalfSentRequest(const HalfSentRequest&) = delete;
    HalfSentRequest& operator=(const HalfSentRequest&) = delete;
    bool connected() const { return connected_; }

private:
    int fd_ = -1;
    bool connected_ = false;
};

TEST_F(Journey, ClosingTheWindowWhileWorkRunsEndsWith0) {
    publish("doudian", "1.0.0");
    const nlohmann::json taobao = publish("taobao", "1.0.0");

    // taobao's package comes from a server that sends its first bytes and
    // then holds the connection open, so its download is still running when
    // the window closes.
    const std::string package_url = taobao.at("downloadUrl").get<std::string>();
    const std::string package =
        read_file(vendor_dir_ / samples::PACKAGES_FOLDER / package_url.substr(package_url.rfind('/') + 1));
    ASSERT_GT(package.size(), 4096u);
    HttpTestServer slow;
    slow.start();
    Reply stalling;
    stalling.body = package;
    stalling.stall_after = 4096;
    stalling.stall_for = 10min;
    slow.route("/taobao.zip", stalling);
    nlohmann::ordered_json manifest = samples::read_manifest(vendor_dir_);
    manifest["platforms"]["taobao"]["downloadUrl"] = slow.url("/taobao.zip");
    manifest["platforms"]["taobao"]["downloadUrls"] = nlohmann::json::array({slow.url("/taobao.zip")});
    samples::write_manifest(vendor_dir_, manifest);

    ASSERT_NO_FATAL_FAILURE(start_vendor());
    launcher_preload_ = SLOW_EXIT_LIBRARY;
    ASSERT_NO_FATAL_FAILURE(open_window());

    // doudian is installed, then updated, so its launch leaves a watch that
    // removes the back-up once it decides.
    click("doudian", "download");
    ASSERT_EQ(wait_for_badge("doudian", "已安装"), "已安装");
    publish("doudian", "1.1.0");
    ASSERT_EQ(wait_for_badge("doudian", "可更新"), "可更新");
    click("doudian", "download");
    ASSERT_EQ(wait_for_badge("doudian", "已安装"), "已安装");
    ASSERT_TRUE(fs::is_directory(backup_dir("doudian")));
    click("doudian", "launch");
    ASSERT_EQ(wait_for_badge("doudian", "运行中"), "运行中");

    click("taobao", "download");
    ASSERT_TRUE(eventually([&] { return slow.request_count() > 0; }, 30s)) << "the download did not start";
    const auto port_file = nlohmann::json::parse(read_file(runtime_ / "tarnvale-launcher-port"), nullptr, false);
    ASSERT_TRUE(port_file.is_object());
    HalfSentRequest connection(port_file.value("port", uint16_t{0}));
    ASSERT_TRUE(connection.connected());
    shot("work running");

    // The watch has not decided yet: the back-up is still there.
    ASSERT_TRUE(fs::is_directory(backup_dir("doudian"))) << log();
    ASSERT_NO_FATAL_FAILURE(close_window());
    EXPECT_EQ(log().find("平台 doudian 启动确认"), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(platform_dir("taobao")));
}

}  // namespace
}  // namespace launcher::test
