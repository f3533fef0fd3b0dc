// How many requests one client address may make in a window of time: the
// SMS requests come before any login, so the address the login server saw
// is all that tells one anonymous client from another. Each address counts
// from its first request of a window; the window over, it starts afresh.
// Addresses whose window is over are forgotten, and at most maxAddresses are
// kept (the oldest window goes first), so the counts themselves stay small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace TorvikServer {
namespace VOOrgServer {

class AddressRateLimit {
 public:
  static constexpr std::size_t kMaxAddresses = 100000;

  AddressRateLimit(std::size_t perWindow, int64_t windowSeconds, std::size_t maxAddresses = kMaxAddresses);
  AddressRateLimit(const AddressRateLimit&) = delete;
  AddressRateLimit& operator=(const AddressRateLimit&) = delete;

  // A perWindow of 0 takes every request.
  void setLimits(std::size_t perWindow, int64_t windowSeconds);
  // Counts the request; false when the address has made perWindow of them
  // in its window already (the refused one is not counted).
  bool admit(const std::string& address, int64_t nowSeconds);
  std::size_t addresses() const;

 private:
  // The addresses by the start of their window, so the windows over and the
  // oldest are found at the front, without a pass over a full table.
  using ByStart = std::multimap<int64_t, const std::string*>;
  struct Window {
    int64_t start = 0;
    std::size_t count = 0;
    ByStart::iterator order;
  };
  using Windows = std::unordered_map<std::string, Window>;
  // Under mutex_: forgets the windows over; when all are live, the oldest.
  void makeRoom(int64_t nowSeconds);
  void forget(Windows::iterator window);

  mutable std::mutex mutex_;
  std::size_t perWindow_;
  int64_t windowSeconds_;
  const std::size_t maxAddresses_;
  Windows windows_;
  ByStart byStart_;  // points at the keys of windows_, whose nodes stay put
};

}  // namespace VOOrgServer
}  // namespace TorvikServer
