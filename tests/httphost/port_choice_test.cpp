// The fixed port list and the port file. These bind the launcher's own ports,
// so they run only inside a private network namespace (see CMakeLists.txt),
// each in its own, where neither another test nor a running launcher can
// hold those ports. The port file's folder is pointed at a test folder so the
// user's real port file is never touched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "env_guard.hpp"
#include "httphost/httphost.hpp"
#include "loopback_client.hpp"

namespace launcher {
namespace {

class PortChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* netns = std::getenv("LAUNCHER_TEST_NETNS");
        if (netns == nullptr || std::string_view(netns) != "1") {
            GTEST_SKIP() << "needs a private network namespace; run through its netns test entry";
        }
        folder = std::make_unique<test::TempDir>();
        env.set("TMPDIR", folder->path().string());
        env.unset("XDG_RUNTIME_DIR");
    }

    std::filesystem::path port_file() const { return folder->path() / PORT_FILE_NAME; }

    std::string read_port_file() const {
        std::ifstream in(port_file(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    // The service answers on the port it reports.
    static void expect_serving(const HttpHost& host) {
        const std::string answer = test::exchange(
            host.port, test::make_request("GET", "/status", std::string_view(host.token)));
        EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    }

    std::unique_ptr<test::TempDir> folder;
    test::EnvGuard env;
};

TEST_F(PortChoiceTest, TakesTheNextFreeFixedPort) {
    test::PortBlocker first(48901);
    ASSERT_TRUE(first.bound());
    HttpHost host = new_http_host();
    EXPECT_EQ(start_http_host(host), 48902);
    EXPECT_EQ(host.port, 48902);
    EXPECT_EQ(get_http_port(host), 48902);
    EXPECT_EQ(read_port_file(), R"({"port":48902,"token":")" + host.token + "\"}");
    expect_serving(host);
}

TEST_F(PortChoiceTest, FallsBackToASystemPortWhenAllAreTaken) {
    std::vector<std::unique_ptr<test::PortBlocker>> blockers;
    for (const uint16_t port : HTTP_HOST_PORTS) {
        blockers.push_back(std::make_unique<test::PortBlocker>(port));
        ASSERT_TRUE(blockers.back()->bound()) << port;
    }
    HttpHost host = new_http_host();
    const uint16_t port = start_http_host(host);
    EXPECT_NE(port, 0);
    EXPECT_EQ(std::find(HTTP_HOST_PORTS.begin(), HTTP_HOST_PORTS.end(), port),
              HTTP_HOST_PORTS.end());
    EXPECT_EQ(host.port, port);
    EXPECT_EQ(read_port_file(),
              "{\"port\":" + std::to_string(port) + ",\"token\":\"" + host.token + "\"}");
    expect_serving(host);
}

TEST_F(PortChoiceTest, PortFileIsPrivateAndExact) {
    // A stale, world-readable file of an earlier run is replaced whole.
    {
        std::ofstream old(port_file(), std::ios::binary);
        old << std::string(200, 'x');
    }
    ::chmod(port_file().c_str(), 0644);
    HttpHost host = new_http_host();
    EXPECT_EQ(start_http_host(host), 48901);
    EXPECT_EQ(read_port_file(), R"({"port":48901,"token":")" + host.token + "\"}");
    struct stat st{};
    ASSERT_EQ(::lstat(port_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Nothing but the port file is left behind in the folder.
    size_t files = 0;
    for (const auto& item : std::filesystem::directory_iterator(folder->path())) {
        (void)item;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(PortChoiceTest, PlantedSymlinkIsReplacedNotFollowed) {
    const auto victim = folder->path() / "victim";
    {
        std::ofstream out(victim, std::ios::binary);
        out << "keep me";
    }
    std::filesystem::create_symlink(victim, port_file());
    HttpHost host = new_http_host();
    ASSERT_NE(start_http_host(host), 0);
    struct stat st{};
    ASSERT_EQ(::lstat(port_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_port_file(), R"({"port":48901,"token":")" + host.token + "\"}");
    std::ifstream in(victim, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "keep me");
}

}  // namespace
}  // namespace launcher
