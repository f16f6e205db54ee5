// TCP sockets on the loopback interface: the listener of the loopback
// service and the connections it accepts, read and answered with blocking
// calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace launcher::os {

// A socket of this program; plain, so that it can be handed between threads.
using Socket = int;
inline constexpr Socket NO_SOCKET = -1;

// The functions below answer 0 or the system's error number, which error_text words.

// A socket listening on 127.0.0.1:`port` (0: any free port) with `backlog`.
int listen_on_loopback(uint16_t port, int backlog, Socket& out);

// The local port of a bound socket, 0 when it cannot be told.
uint16_t local_port(Socket socket);

// Waits for the next connection on `listener`.
int accept_connection(Socket listener, Socket& out);

// True for the failures that end when some descriptor or memory is freed.
bool is_resource_shortage(int error);

// Bounds every later wait in receive() on `socket`.
void set_receive_timeout(Socket socket, std::chrono::milliseconds timeout);

// One read of up to out.size() bytes, retried when interrupted; `count` is 0
// once the peer has ended its side.
int receive(Socket socket, std::span<char> out, size_t& count);

// Sends all of `data`, retrying interrupted and short sends, waiting for
// room in the socket's buffer only until `deadline`, however the peer takes
// the data: a peer that reads a little now and then is given up on at the
// deadline as one that reads nothing (ETIMEDOUT). With the time already up,
// the data still gets whatever room there is at once. Never raises a signal
// when the peer has gone.
int send_all(Socket socket, std::string_view data, std::chrono::steady_clock::time_point deadline);

// Ends the sending side, then closes the socket.
void close_connection(Socket socket);

}  // namespace launcher::os
