// Many client connections to a server process, opened no faster than its listener takes them.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/LoopbackClient.h"
#include "support/ProcessResources.h"

namespace httpserver::testing {

/// Opens `count` clients made by `open(i)` (a callable answering a connected `LoopbackClient`) into
/// `clients`, in groups of ten, waiting after each group until process `server` holds a socket for
/// every one. A listen queue of 15 overflows under a burst of connects: a connection beyond it
/// loses its first packet and waits a second for the retry, and one that the client already takes
/// for open may never reach the server at all. Counting starts from the sockets the server holds
/// once its sockets have stayed the same for a moment (a server just started may still close one it
/// used to find its addresses), so call it while no other connection is being opened or closed.
template <class Open>
::testing::AssertionResult OpenAccepted(std::vector<LoopbackClient>& clients, int count, pid_t server,
                                        Open&& open) {
  constexpr int kGroup = 10;
  int before = CountSockets(server);
  for (auto steadySince = std::chrono::steady_clock::now(), giveUp = steadySince + std::chrono::seconds(5);
       std::chrono::steady_clock::now() - steadySince < std::chrono::milliseconds(200) &&
       std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int now = CountSockets(server);
    if (now != before) {
      before = now;
      steadySince = std::chrono::steady_clock::now();
    }
  }
  for (int i = 0; i < count; ++i) {
    clients.push_back(open(i));
    if (clients.back().Fd() < 0) return ::testing::AssertionFailure() << "connection " << i << " failed";
    if ((i + 1) % kGroup != 0 && i + 1 != count) continue;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (CountSockets(server) < before + i + 1) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return ::testing::AssertionFailure()
               << "the server took " << CountSockets(server) - before << " of " << i + 1 << " connections";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return ::testing::AssertionSuccess();
}

/// A client connected to 127.0.0.1:`port` that has sent `bytes` (see `LoopbackClient::Connect` for
/// `receiveBuffer`); not connected (Fd() < 0) on failure.
inline LoopbackClient ConnectAndSend(int port, const std::string& bytes, int receiveBuffer = 0) {
  LoopbackClient client;
  if (client.Connect(port, false, receiveBuffer) && !bytes.empty()) client.Send(bytes);
  return client;
}

}  // namespace httpserver::testing
