/*
 * Slows down token guessing with a table of failures keyed by the text attempt_key makes of a
 * client address. admit either hands out a ticket or names a time to ask again; the ticket brings
 * its outcome back through settle, which adds a failure, erases the record or only frees its turn.
 * One mutex guards the table. Tickets point back to their FailedAttempts, which must outlive them.
 */
#include "attempts.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <utility>

namespace cvk::devserver {

namespace {

constexpr auto k_first_delay = std::chrono::milliseconds(25);
constexpr auto k_longest_delay = std::chrono::seconds(2);
constexpr auto k_forget_after = std::chrono::minutes(15);
// Past this many records, those of addresses forgotten are dropped before a new one is made; past the
// second bound, also those whose wait is over.
constexpr std::size_t k_records_before_sweep = 4096;
constexpr std::size_t k_most_records = 65536;

} // namespace

std::string attempt_key(std::string_view client_address) {
  std::string text(client_address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127 ? std::string("127.0.0.0/8") : text;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  // Clearing the low 8 bytes leaves the prefix: fe80::1 and fe80::2 both become "fe80::/64".
  std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &v6, out, sizeof out);
  return std::string(out) + "/64";
}

FailedAttempts::Clock::duration FailedAttempts::delay_after(unsigned failures) {
  if (failures == 0) return Clock::duration::zero();
  Clock::duration delay = k_first_delay;
  // Doubling stops once the limit is reached, so a huge count cannot overflow: seven failures give
  // 1600 ms, eight give 3200 ms, cut to 2 s below.
  for (unsigned i = 1; i < failures && delay < k_longest_delay; ++i)
    delay *= 2;
  return std::min<Clock::duration>(delay, k_longest_delay);
}

std::variant<FailedAttempts::Ticket, FailedAttempts::Clock::time_point>
FailedAttempts::admit(std::string_view client_address, Clock::time_point now) {
  std::string key = attempt_key(client_address);
  std::lock_guard lock(m_mutex);
  auto it = m_records.find(key);
  if (it != m_records.end() && now - it->second.last_failure >= k_forget_after) {
    m_records.erase(it);
    it = m_records.end();
  }
  // An address without failures is not held up: its checks go at once, side by side.
  if (it == m_records.end()) return Ticket(this, std::move(key), false);
  Record& record = it->second;
  // Assumes the running check will fail: with 2 failures on record, the caller is sent 100 ms
  // ahead, the wait a third would earn.
  if (record.checking) return std::max(record.next_check, now + delay_after(record.failures + 1));
  if (now < record.next_check) return record.next_check;
  record.checking = true;
  return Ticket(this, std::move(key), true);
}

void FailedAttempts::settle(const std::string& key, bool serialized, std::optional<bool> right, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  auto it = m_records.find(key);
  if (right && *right) {
    if (it != m_records.end()) m_records.erase(it);
    return;
  }
  if (right) {
    // No record means a first failure, or one that a right token erased while this check ran.
    if (it == m_records.end()) {
      if (m_records.size() >= k_records_before_sweep) forget_old(now);
      it = m_records.emplace(key, Record{}).first;
    }
    Record& record = it->second;
    ++record.failures;
    record.last_failure = now;
    record.next_check = now + delay_after(record.failures);
  }
  // A ticket handed out before the first failure holds no turn, so it must not free one that
  // another check has since taken.
  if (serialized && it != m_records.end()) it->second.checking = false;
}

void FailedAttempts::forget_old(Clock::time_point now) {
  std::erase_if(m_records, [now](const auto& entry) {
    return !entry.second.checking && now - entry.second.last_failure >= k_forget_after;
  });
  if (m_records.size() >= k_most_records)
    std::erase_if(m_records,
                  [now](const auto& entry) { return !entry.second.checking && entry.second.next_check <= now; });
}

// The source loses its owner, so its destructor does not settle the same admission again.
FailedAttempts::Ticket::Ticket(Ticket&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_key(std::move(other.m_key)), m_serialized(other.m_serialized) {}

FailedAttempts::Ticket::~Ticket() {
  if (m_owner != nullptr) m_owner->settle(m_key, m_serialized, std::nullopt, Clock::now());
}

void FailedAttempts::Ticket::settle(bool right, Clock::time_point now) {
  if (m_owner == nullptr) return;
  // The owner is cleared first, which turns later calls and the destructor into no-ops.
  std::exchange(m_owner, nullptr)->settle(m_key, m_serialized, right, now);
}

} // namespace cvk::devserver
