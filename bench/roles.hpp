#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The processes of the benchmark. Each role runs one event loop on its own thread, talks to
// the driver in lines on stdin/stdout and ends when its stdin closes.
namespace quorvia::bench {

// Local TCP sink and source, standing in for the devices of the site network.
int runDevice();

// The relay side: a lean pool relay on TLS WebSockets, and the plain TCP client that drives
// the reference paths. `tlsDir` holds leaf.pem and leaf.key.
int runRelay(const std::string& tlsDir);

// The connector side: a real pool session to the relay at 127.0.0.1:relayPort.
int runConnector(std::uint16_t relayPort);

// The emulated link: forwards each connection to 127.0.0.1:target, holding every chunk for half
// of rttMillis in each direction, at most `rate` bytes per second each way when not 0. Prints
// "port P" and runs until stdin ends.
int runDelay(std::uint16_t target, int rttMillis, std::uint64_t rate);

// Ends the io_context once stdin reaches its end, so that every role dies with its driver.
void stopOnStdinEnd(boost::asio::io_context& io);

// Lines on stdout, flushed at once.
void say(const std::string& line);

}  // namespace quorvia::bench
