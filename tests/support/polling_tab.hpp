// A polling tab as the page runs one: one read_modbus at a time, the next
// sent as soon as the last has answered. A read that never answers freezes
// the tab, as it freezes the page's (its counters stop there).
#pragma once

#include "fake_call.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace zelvorn::testing {

// read_modbus of 10 holding registers of slave 1 at 127.0.0.1:`port`, with
// the tab's own time limit of 1,000 ms.
inline std::string tcp_read_args(std::uint16_t port) {
    return R"({"connection":{"mode":"tcp","serial":{"port":"none","baud_rate":9600,"data_bits":8,"stop_bits":1,)"
           R"("parity":"None","timeout_ms":1},"tcp":{"host":"127.0.0.1","port":)" +
           std::to_string(port) +
           R"(,"timeout_ms":1000}},"config":{"slave_id":1,"function_code":3,"start_address":0,"quantity":10,)"
           R"("poll_interval_ms":100}})";
}

class PollingTab {
public:
    // `frozen_after`: how long a read may go unanswered before the tab counts
    // as frozen and stops; well above the read's own limit.
    PollingTab(Harness& h, std::uint16_t port, std::chrono::milliseconds frozen_after = std::chrono::seconds(5))
        : thread_([this, &h, args = tcp_read_args(port), frozen_after] {
              while (!stopping_) {
                  ++tx_;
                  auto answer = h.send("read_modbus", args)->wait(frozen_after);
                  if (!answer) {
                      frozen_ = true;
                      return;
                  }
                  bool good = answer->ok && answer->json().at("success").as_bool();
                  ++(good ? rx_ : errors_);
              }
          }) {}
    ~PollingTab() { stop(); }
    PollingTab(const PollingTab&) = delete;
    PollingTab& operator=(const PollingTab&) = delete;

    // Waits for the read in flight (at most `frozen_after`).
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

    int tx() const { return tx_; }
    int rx() const { return rx_; }        // good answers
    int errors() const { return errors_; }  // answers that are failures
    bool frozen() const { return frozen_; }

private:
    std::atomic<int> tx_{0}, rx_{0}, errors_{0};
    std::atomic<bool> frozen_{false}, stopping_{false};
    std::thread thread_;  // last: it starts once the counters exist
};

}  // namespace zelvorn::testing
