// Calls on one connection key run one at a time in arrival order; other keys
// run alongside; connect_serial waits for a read on its port.
#include "lib/master.hpp"
#include "peers/master_support.hpp"
#include "support/fake_call.hpp"

#include <gtest/gtest.h>

namespace zelvorn::peers {
namespace {

using zelvorn::testing::Harness;

std::shared_ptr<FairAsyncLock> lock_of(Harness& h, const std::string& key) { return connection_lock(h.state, key); }

TEST(MasterLocking, OneKeyRunsStrictlyInArrivalOrder) {
    RawTcpPeer* self = nullptr;
    // The first answer waits until every call has queued, so that the queue
    // holds all of them in the order sent, however slowly the tasks start.
    Gate all_queued;
    RawTcpPeer peer([&](int fd, const Frame& r, int n) {
        if (n == 1) all_queued.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // room for an overlap, were there one
        // Noted before it is written: once written, the next call may already
        // be at the peer on another thread.
        self->note("answer " + std::to_string(n));
        write_all(fd, mbap_answer(r, {3, 2, r[8], r[9]}));
        return true;
    });
    self = &peer;
    Harness h;
    const auto conn = tcp_conn("127.0.0.1", peer.port(), 5000);
    auto lock = lock_of(h, "tcp:127.0.0.1:" + std::to_string(peer.port()));
    std::vector<std::shared_ptr<zelvorn::testing::CapturingResponder>> calls;
    constexpr int kCalls = 5;
    calls.push_back(h.send("read_modbus", read_call(conn, 3, 0, 1)));
    ASSERT_TRUE(wait_until([&] { return lock->locked(); }));
    for (int i = 1; i < kCalls; ++i) {
        calls.push_back(h.send("read_modbus", read_call(conn, 3, i, 1)));
        // Arrival order is fixed by letting each join the queue before the next.
        ASSERT_TRUE(wait_until([&] { return lock->waiting() == static_cast<std::size_t>(i); })) << "call " << i;
    }
    EXPECT_EQ(calls[0]->answers(), 0);
    all_queued.open();
    for (int i = 0; i < kCalls; ++i) {
        auto out = calls[i]->wait();
        ASSERT_TRUE(out && out->ok);
        EXPECT_EQ(boost::json::serialize(out->json().at("data")), "[" + std::to_string(i) + "]");
    }
    // Each request reached the device only after the one before it was
    // answered, on its own connection, in the order of the calls.
    std::vector<std::string> seen, want;
    for (const auto& e : peer.events())
        if (e.rfind("request", 0) == 0 || e.rfind("answer", 0) == 0) seen.push_back(e);
    for (int i = 1; i <= kCalls; ++i) {
        want.push_back("request " + std::to_string(i) + " at " + std::to_string(i - 1));
        want.push_back("answer " + std::to_string(i));
    }
    EXPECT_EQ(seen, want);
    EXPECT_EQ(peer.connections(), kCalls);
}

TEST(MasterLocking, PortTextsThatDifferInCaseAreTwoKeys) {
    // Two lines, COM3 and com3; each device answers only once both requests
    // have arrived, so serialised reads would leave one device waiting alone.
    auto dir = temp_dir("locking-case");
    PtyPair upper(dir, "dev-COM3", "COM3"), lower(dir, "dev-com3", "com3");
    ASSERT_TRUE(upper.ready() && lower.ready());
    RawLine dev_upper(upper.a), dev_lower(lower.a);
    std::atomic<int> arrived{0};
    std::atomic<bool> upper_saw_both{false}, lower_saw_both{false};
    auto device = [&](RawLine& line, std::atomic<bool>& saw_both) {
        Frame req;
        if (!line.read_request(req)) return;
        ++arrived;
        saw_both = wait_until([&] { return arrived == 2; }, std::chrono::seconds(3));
        line.send(rtu_frame(1, {3, 2, 0, 7}));
    };
    std::jthread t1(device, std::ref(dev_upper), std::ref(upper_saw_both));
    std::jthread t2(device, std::ref(dev_lower), std::ref(lower_saw_both));
    Harness h;
    auto a = h.send("read_modbus", read_call(rtu_conn(upper.b, 5000), 3, 0, 1));
    auto b = h.send("read_modbus", read_call(rtu_conn(lower.b, 5000), 3, 0, 1));
    auto ra = a->wait(), rb = b->wait();
    t1.join();
    t2.join();
    ASSERT_TRUE(ra && rb);
    EXPECT_TRUE(ra->json().at("success").as_bool()) << ra->text;
    EXPECT_TRUE(rb->json().at("success").as_bool()) << rb->text;
    EXPECT_TRUE(upper_saw_both && lower_saw_both) << "the two keys were serialised";
    EXPECT_TRUE(h.state.connection_locks.with([&](auto& m) {
        return m.contains("serial:" + upper.b) && m.contains("serial:" + lower.b) && m.size() == 2;
    }));
}

TEST(MasterLocking, ConnectSerialAndWritesWaitForAReadOnTheSamePort) {
    auto dir = temp_dir("locking-connect");
    PtyPair line(dir, "device", "COM5");
    ASSERT_TRUE(line.ready());
    RawLine device(line.a);
    Gate answer_read;
    std::atomic<int> requests{0};
    std::jthread peer([&] {
        Frame req;
        // The read: held until the test lets it go.
        if (!device.read_request(req)) return;
        ++requests;
        answer_read.wait();
        device.send(rtu_frame(1, {3, 2, 0x12, 0x34}));
        // The write that queued behind the test.
        if (!device.read_request(req)) return;
        ++requests;
        device.send(req);  // a single-register write is answered with its echo
    });
    Harness h;
    auto lock = lock_of(h, "serial:" + line.b);
    auto read = h.send("read_modbus", read_call(rtu_conn(line.b, 5000), 3, 0, 1));
    ASSERT_TRUE(wait_until([&] { return requests == 1; }));
    auto test = h.send("connect_serial", R"({"config":{"port":")" + line.b +
                                             R"(","baud_rate":19200,"data_bits":8,"stop_bits":1,"parity":"None","timeout_ms":100}})");
    ASSERT_TRUE(wait_until([&] { return lock->waiting() == 1; }));
    auto write = h.send("write_modbus", R"({"connection":)" + rtu_conn(line.b, 5000) +
                                            R"(,"request":{"slave_id":1,"function_code":6,"address":4,"values":[9]}})");
    ASSERT_TRUE(wait_until([&] { return lock->waiting() == 2; }));
    EXPECT_EQ(test->answers(), 0) << "the test must wait for the read";
    EXPECT_EQ(write->answers(), 0);
    answer_read.open();
    auto r = read->wait();
    ASSERT_TRUE(r);
    EXPECT_NE(r->text.find(R"("success":true,"data":[4660])"), std::string::npos) << r->text;
    auto t = test->wait();
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->ok) << t->text;  // neither failed because of the other
    auto w = write->wait();
    ASSERT_TRUE(w && w->ok);
    EXPECT_TRUE(w->json().at("success").as_bool()) << w->text;
    peer.join();
    EXPECT_FALSE(lock->locked());
}

}  // namespace
}  // namespace zelvorn::peers
