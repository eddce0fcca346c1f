// The current layer of one platform interface: the system's own unless a test has put a double
// in its place. One instance per interface, in the file that builds the system's layer.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

// Held by reference: the double stays its setter's; null brings the system's layer (a static
// System, built on first use) back.
template <class T, class System>
class Swappable {
 public:
  T &current() {
    static System system;
    T *t = m_current.load();
    return t ? *t : system;
  }
  void setCurrent(T *t) { m_current.store(t); }

 private:
  std::atomic<T *> m_current{nullptr};
};

// Held by shared ownership, so a caller keeps the layer it got while another is set; null makes
// the next current() build a fresh System.
template <class T, class System>
class SwappableShared {
 public:
  std::shared_ptr<T> current() {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_layer) m_layer = std::make_shared<System>();
    return m_layer;
  }
  void setCurrent(std::shared_ptr<T> layer) {
    std::lock_guard<std::mutex> g(m_lock);
    m_layer = std::move(layer);
  }

 private:
  std::mutex m_lock;
  std::shared_ptr<T> m_layer;
};
