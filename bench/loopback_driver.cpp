// Starts only the loopback service, on a port the system chooses, and keeps
// it running until killed. The port file goes to the folder named on the
// command line; its content is printed too, for the benchmark script.
#include <unistd.h>

#include <cstdio>

#include "httphost/httphost.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <port-file-folder>\n", argv[0]);
        return 2;
    }
    launcher::HttpHost host = launcher::new_http_host();
    launcher::HttpServiceOptions options;
    options.ports = {};
    options.port_file_dir = argv[1];
    const uint16_t port = launcher::start_http_host(host, options);
    if (port == 0) {
        std::fprintf(stderr, "no port could be bound\n");
        return 1;
    }
    std::printf("%s\n", launcher::port_file_content(port, host.token).c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}
