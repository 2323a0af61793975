// Many masters at once: every request answered correctly, none dropped.
#include "modbus_server/hex.hpp"
#include "peers/sim_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

using zelvorn::testing::Conn;
using zelvorn::testing::Harness;
using zelvorn::testing::start_server;

namespace {

// Builds an MBAP frame: the transaction id big-endian, protocol 0, a length byte of PDU size + 1
// for the unit byte, then unit 1. For example, a 5-byte read PDU gives a length of 6. The high
// length byte is always 0, so the PDU must stay under 255 bytes.
std::vector<std::uint8_t> frame(std::uint16_t tid, std::vector<std::uint8_t> pdu) {
    std::vector<std::uint8_t> f{std::uint8_t(tid >> 8), std::uint8_t(tid), 0, 0, 0, std::uint8_t(pdu.size() + 1), 1};
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
}

struct MasterResult {
    bool connected = false;
    int answered = 0;
    std::string first_fault;
};

// Each master owns 8 holding registers; it writes them (6 and 16) and reads
// them back (3) in rounds, two requests in flight at a time in every round.
MasterResult master(std::uint16_t port, int index, std::latch& all_connected,
                    const std::atomic<std::chrono::steady_clock::time_point>& until) {
    MasterResult r;
    Conn c(port, 5000);
    r.connected = c.connected();
    // The main thread is the extra party on the latch. It sets until only after every master has
    // arrived.
    all_connected.arrive_and_wait();  // every master is connected before any request
    if (!r.connected) return r;
    // Master 0 uses 1000–1007 and master 199 uses 2592–2599, so no two masters share a register.
    std::uint16_t base = static_cast<std::uint16_t>(1000 + 8 * index);
    std::uint16_t tid = 0;
    // Round 0 always runs. until starts at the maximum time point, so later rounds go on until 3 s
    // after the main thread sets it, or 5000 rounds.
    for (int round = 0; round < 5000 && (round == 0 || std::chrono::steady_clock::now() < until.load()); ++round) {
        // Wraps modulo 65536, and the read-back comparison wraps the same way.
        auto v = static_cast<std::uint16_t>(round * 31 + index);
        // Write-multiple PDU: the start address, quantity 8 and byte count 16, followed by 8
        // big-endian values.
        std::vector<std::uint8_t> regs{0x10, std::uint8_t(base >> 8), std::uint8_t(base), 0, 8, 16};
        for (int k = 0; k < 8; ++k) {
            regs.push_back(std::uint8_t((v + k) >> 8));
            regs.push_back(std::uint8_t(v + k));
        }
        auto w = frame(++tid, regs);
        auto rd = frame(++tid, {0x03, std::uint8_t(base >> 8), std::uint8_t(base), 0, 8});
        // Both frames go out in one send, so the write and the read are in flight together. Their
        // replies must come back in order.
        w.insert(w.end(), rd.begin(), rd.end());
        if (!c.send(w)) return r.first_fault = "send failed", r;
        auto wr = c.recv_frame();
        auto rr = c.recv_frame();
        if (!wr || !rr) return r.first_fault = "no answer in round " + std::to_string(round), r;
        r.answered += 2;
        // Byte 7 of the write reply is the function code. A 0x10 there means the reply is not an
        // exception.
        if (((*wr)[0] << 8 | (*wr)[1]) != tid - 1 || (*wr)[7] != 0x10)
            return r.first_fault = "bad write reply " + zelvorn::testing::to_hex(*wr), r;
        // 25 bytes: the 7-byte header, function code, byte count and 16 data bytes.
        if (((*rr)[0] << 8 | (*rr)[1]) != tid || rr->size() != 9 + 16)
            return r.first_fault = "bad read reply " + zelvorn::testing::to_hex(*rr), r;
        for (int k = 0; k < 8; ++k)
            if (((*rr)[9 + 2 * k] << 8 | (*rr)[10 + 2 * k]) != std::uint16_t(v + k))
                return r.first_fault = "read back a wrong value in round " + std::to_string(round), r;
        // a single write and a coil read now and then
        if (round % 8 == 0) {
            // Writes 0xABCD to the base register. The reply must equal the request byte for byte,
            // transaction id included.
            auto s = frame(++tid, {0x06, std::uint8_t(base >> 8), std::uint8_t(base), 0xAB, 0xCD});
            if (!c.send(s)) return r.first_fault = "send failed", r;
            auto sr = c.recv_frame();
            if (!sr || *sr != s) return r.first_fault = "bad single write echo", r;
            ++r.answered;
        }
    }
    return r;
}

TEST(SimLoad, TwoHundredMastersAtOnce) {
    Harness h;
    auto port = start_server(h);
    ASSERT_NE(port, 0);
    constexpr int kMasters = 200;
    // kMasters + 1 parties, counting the main thread's arrive_and_wait.
    std::latch all_connected(kMasters + 1);
    std::atomic<std::chrono::steady_clock::time_point> until{std::chrono::steady_clock::time_point::max()};
    std::vector<MasterResult> results(kMasters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kMasters; ++i)
        threads.emplace_back([&, i] { results[i] = master(port, i, all_connected, until); });
    all_connected.arrive_and_wait();
    until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (auto& t : threads) t.join();
    long total = 0;
    for (int i = 0; i < kMasters; ++i) {
        EXPECT_TRUE(results[i].connected) << "master " << i;
        EXPECT_EQ(results[i].first_fault, "") << "master " << i;
        EXPECT_GT(results[i].answered, 0) << "master " << i;
        total += results[i].answered;
    }
    std::printf("answered %ld requests from %d masters\n", total, kMasters);
    // still serving after they left, and the tables hold every master's last round
    Conn after(port);
    ASSERT_TRUE(after.send(frame(1, {0x03, 0x03, 0xE8, 0, 1})));  // address 1000
    auto reply = after.recv_frame();
    ASSERT_TRUE(reply);
    // 11 bytes: the 7-byte header, function code, byte count and one register.
    EXPECT_EQ(reply->size(), 11u);
    auto snap = h.call("get_server_registers").json().as_object()["holding_registers"].as_array();
    for (int i = 0; i < kMasters; ++i) {
        auto first = snap[1000 + 8 * i].as_int64(), second = snap[1001 + 8 * i].as_int64();
        // If a master's last round was a multiple of 8, its base register ends at 0xABCD.
        // Otherwise the second register is the first plus 1, wrapping at 65536.
        EXPECT_TRUE(first == 0xABCD || second == (first + 1) % 65536) << "master " << i;
    }
    h.call("stop_modbus_server");
}

}  // namespace
