/*
 * Answers questions about listening sockets from the kernel's tables under /proc. eachSocket()
 * reads the TCP table and hands its rows to a visitor, which keeps those of one loopback port in
 * the listening state. waitingToBeAccepted() adds up their backlog, while listensOn() notes their
 * inodes and looks for one among a process's descriptors.
 */
#include "tests/support/listening.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace tarnwick::testsupport {

namespace {

// A row of /proc/net/tcp, as far as these helpers read it.
struct socketRow {
  std::string address;  // local, as hex "0100007F:PORT"
  std::string state;
  std::string queues;  // "TX:RX" in hex; for a listener RX is its accept backlog
  std::string inode;
};

constexpr std::string_view listeningState = "0A";

template <class Visit>
void eachSocket(Visit visit) {
  std::ifstream table("/proc/net/tcp");
  std::string row;
  std::getline(table, row);  // the heading
  while (std::getline(table, row)) {
    std::istringstream fields(row);
    std::string slot, remote, timer, retransmits, uid, timeout;
    socketRow s;
    // The columns in between are read only to get to the inode.
    fields >> slot >> s.address >> remote >> s.state >> s.queues >> timer >> retransmits >> uid >>
        timeout >> s.inode;
    visit(s);
  }
}

std::string loopbackAddress(std::uint16_t port) {
  // Upper case and padded to four digits to match the table's text: port 8080 gives
  // "0100007F:1F90".
  return fmt::format("0100007F:{:04X}", port);
}

}  // namespace

std::size_t waitingToBeAccepted(std::uint16_t port) {
  const std::string local = loopbackAddress(port);
  std::size_t waiting = 0;
  eachSocket([&](const socketRow& s) {
    const auto colon = s.queues.find(':');
    if (s.address != local || s.state != listeningState || colon == std::string::npos) return;
    // Queues of "00000000:00000003" add 3.
    waiting += std::stoul(s.queues.substr(colon + 1), nullptr, 16);
  });
  return waiting;
}

bool listensOn(pid_t pid, std::uint16_t port) {
  const std::string local = loopbackAddress(port);
  std::set<std::string> sockets;
  eachSocket([&](const socketRow& s) {
    // This is how a link in /proc/PID/fd names a socket.
    if (s.address == local && s.state == listeningState) sockets.insert("socket:[" + s.inode + "]");
  });
  std::error_code ec;
  // With ec, a process that has gone gives an empty listing and so false, not an exception.
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code unreadable;
    const auto target = std::filesystem::read_symlink(fd.path(), unreadable);
    if (!unreadable && sockets.contains(target.string())) return true;
  }
  return false;
}

}  // namespace tarnwick::testsupport
