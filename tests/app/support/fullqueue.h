// A loopback listener whose queue is full: listen(fd, 0) and connections that nobody accepts. A
// further connect gets no answer at all, like an access point address that went dead.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtGlobal>
#include <vector>

#include "apptest.h"

class FullQueueListener {
 public:
  // At this process's own loopback address, on port (0: any free one). A given port is taken
  // over from a VCI that has just gone (its closed connections may still wait there).
  explicit FullQueueListener(quint16 port = 0) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, apptest::ownLoopback().toLatin1().constData(), &a.sin_addr);
    const int on = 1;
    if (m_fd < 0 || ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_fd, 0) != 0)
      return;
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
    m_port = ntohs(a.sin_port);
    // Fill the queue until a connect stays unanswered.
    for (int i = 0; i < 16; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      m_clients.push_back(c);
      ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) {
        m_full = true;
        return;
      }
    }
  }
  ~FullQueueListener() {
    for (int c : m_clients) ::close(c);
    if (m_fd >= 0) ::close(m_fd);
  }
  FullQueueListener(const FullQueueListener &) = delete;
  FullQueueListener &operator=(const FullQueueListener &) = delete;
  // 0 when the queue could not be filled.
  quint16 port() const { return m_full ? m_port : 0; }

 private:
  int m_fd = -1;
  quint16 m_port = 0;
  bool m_full = false;
  std::vector<int> m_clients;
};
