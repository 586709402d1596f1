#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace cvk::devserver {

// Failed token attempts, counted per client address, and the wait they earn. After a wrong token from an
// address, its next token check waits: 25 ms after the first failure, twice as long after each further one,
// at most 2 s. While an address has failures on record its checks also go one at a time, however many
// connections it opens, so that it gets through at most one guess per wait. The right token clears the
// record of its address; a record without a new failure for 15 minutes is forgotten. Addresses in
// 127.0.0.0/8 count as one address, and so does each IPv6 /64: a local client cannot escape its record by
// sending from another loopback address.
class FailedAttempts {
public:
  using Clock = std::chrono::steady_clock;

  // The admission of one token check: settled with its outcome, or, dropped unsettled (the client went away
  // before its token was read), it lets the next check of its address go.
  class Ticket {
  public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // Record whether the token was right; only the first outcome counts.
    void settle(bool right, Clock::time_point now = Clock::now());

  private:
    friend class FailedAttempts;
    Ticket(FailedAttempts* owner, std::string key, bool serialized)
        : m_owner(owner), m_key(std::move(key)), m_serialized(serialized) {}
    FailedAttempts* m_owner;
    std::string m_key;
    bool m_serialized; // the check holds its address's turn
  };

  // Let a token check from `client_address` (numeric, as "127.0.0.1" or "::1") go at `now`: its ticket, or
  // the time at which to ask again.
  std::variant<Ticket, Clock::time_point> admit(std::string_view client_address, Clock::time_point now);

  // The wait after `failures` failures in a row.
  static Clock::duration delay_after(unsigned failures);

private:
  struct Record {
    unsigned failures = 0;
    Clock::time_point last_failure;
    Clock::time_point next_check; // no check before this
    bool checking = false;        // a check holds the address's turn
  };
  void settle(const std::string& key, bool serialized, std::optional<bool> right, Clock::time_point now);
  void forget_old(Clock::time_point now);

  std::mutex m_mutex;
  std::unordered_map<std::string, Record> m_records;
};

// The key under which the attempts of `client_address` are counted: the address itself, its /8 for a
// loopback IPv4 address, its /64 for IPv6.
std::string attempt_key(std::string_view client_address);

} // namespace cvk::devserver
