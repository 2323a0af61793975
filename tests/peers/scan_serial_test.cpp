// Serial scans over socat pseudo-terminal pairs with a test slave on the far end.
#include "peers/master_support.hpp"
#include "support/fake_call.hpp"

#include <gtest/gtest.h>

using zelvorn::peers::Child;
using zelvorn::peers::PtyPair;
using zelvorn::testing::Harness;

namespace {

// Copies every event the harness channel received, in arrival order and unfiltered, so a test can
// compare the whole sequence of progress, hit and done events at once.
std::vector<std::string> kinds_and_ids(Harness& h) {
    std::vector<std::string> out;
    for (const auto& text : h.channel->messages()) out.push_back(text);
    return out;
}

// Each test gets a temporary directory named after the test and a pseudo-terminal pair: the
// program under test opens end a, and a slave script or counting reader sits on end b.
class SerialScan : public ::testing::Test {
protected:
    void SetUp() override {
        dir = zelvorn::peers::temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // If the pair is not ready, the ASSERT in SetUp stops the test before it runs.
        pty = std::make_unique<PtyPair>(dir, "prog", "slave");
        ASSERT_TRUE(pty->ready());
    }
    // Starts the Python slave with end b, end a, the rate and then the specs. The tests write each
    // spec as id:address:value, so "3:101:42" shows up as a hit for id 3 at address 101 with data
    // [42].
    void slave(int rate, std::vector<std::string> specs) {
        std::vector<std::string> argv = {"/usr/bin/python3", zelvorn::peers::source_dir() + "/tests/peers/scan_rtu_slave.py",
                                         pty->b, pty->a, std::to_string(rate)};
        argv.insert(argv.end(), specs.begin(), specs.end());
        // The slave's output goes to slave.log. The wait polls that log for "ready" so that no
        // request goes out before the slave is listening.
        peer = Child(argv, (dir / "slave.log").string());
        // Python's start-up takes its time on a busy machine.
        ASSERT_TRUE(zelvorn::peers::wait_until(
            [&] { return zelvorn::peers::read_file(dir / "slave.log").find("ready") != std::string::npos; }))
            << "the slave did not start";
    }
    // Builds the serial settings JSON for end a. Its timeout_ms of 5000 sits beside the per-read
    // timeoutMs that each scan passes on its own.
    std::string serial(int baud = 9600) const {
        return R"({"port":")" + pty->a + R"(","baud_rate":)" + std::to_string(baud) +
               R"(,"data_bits":8,"stop_bits":1,"parity":"None","timeout_ms":5000})";
    }
    std::filesystem::path dir;
    std::unique_ptr<PtyPair> pty;
    // Holds the slave process for the test's lifetime. Tests that use CountingSilentLine leave it
    // empty.
    Child peer;
};

TEST_F(SerialScan, FindsEachAnsweringIdAtItsFirstAnsweringAddress) {
    // Ids 2 and 4 answer nothing, id 3 answers only at 101, and id 5 answers only at 100.
    slave(0, {"3:101:42", "5:100:7"});
    Harness h;
    auto out = h.call("scan_serial_slaves", R"({"serial":)" + serial() +
                                                R"(,"functionCode":3,"startAddress":100,"endAddress":103,)"
                                                R"("startSlave":2,"endSlave":5,"timeoutMs":150,"onEvent":{"__channel__":1}})");
    ASSERT_TRUE(out.ok) << out.text;
    // The total of 4 is endSlave - startSlave + 1. Each id gives at most one hit, at its first
    // answering address, and the hit comes before that id's progress event.
    EXPECT_EQ(kinds_and_ids(h), (std::vector<std::string>{
                                    R"({"kind":"progress","checked":1,"total":4})",
                                    R"({"kind":"hit","id":"3","address":101,"data":[42]})",
                                    R"({"kind":"progress","checked":2,"total":4})",
                                    R"({"kind":"progress","checked":3,"total":4})",
                                    R"({"kind":"hit","id":"5","address":100,"data":[7]})",
                                    R"({"kind":"progress","checked":4,"total":4})",
                                    R"({"kind":"done"})",
                                }));
}

// Both scans read with any of the four read function codes; coils and
// discrete inputs answer 0 or 1, registers their value.
TEST_F(SerialScan, EachReadFunctionCodeFindsTheDeviceInBothScans) {
    // One device, id 1, holding 4661 at address 0. The same stored value comes back as [1] for the
    // two bit reads.
    slave(0, {"1:0:4661"});
    struct Case {
        int function_code;
        const char* data;
    };
    const Case cases[] = {{1, "[1]"}, {2, "[1]"}, {3, "[4661]"}, {4, "[4661]"}};
    for (const auto& c : cases) {
        const std::string fc = std::to_string(c.function_code);
        SCOPED_TRACE("function code " + fc);
        // A fresh Harness for each call starts with an empty channel, so the message counts below
        // cover one scan only.
        Harness h;
        auto out = h.call("scan_serial_slaves", R"({"serial":)" + serial() + R"(,"functionCode":)" + fc +
                                                    R"(,"startAddress":0,"endAddress":0,"startSlave":1,"endSlave":1,)"
                                                    R"("timeoutMs":300,"onEvent":{"__channel__":1}})");
        ASSERT_TRUE(out.ok) << out.text;
        // The three events are the hit, one progress and done.
        ASSERT_EQ(h.channel->messages().size(), 3u);
        EXPECT_EQ(h.channel->messages()[0], std::string(R"({"kind":"hit","id":"1","address":0,"data":)") + c.data + "}");

        Harness b;
        // The slave was started with rate 0, and this expects an answer at 19200 even though
        // serial() names 9600. A baud scan's hit id is the rate as text.
        out = b.call("scan_baud_rates", R"({"serial":)" + serial() + R"(,"functionCode":)" + fc +
                                            R"(,"startAddress":0,"endAddress":0,"slaveId":1,"timeoutMs":300,)"
                                            R"("baudRates":[19200],"onEvent":{"__channel__":1}})");
        ASSERT_TRUE(out.ok) << out.text;
        ASSERT_EQ(b.channel->messages().size(), 3u);
        EXPECT_EQ(b.channel->messages()[0], std::string(R"({"kind":"hit","id":"19200","address":0,"data":)") + c.data + "}");
    }
}

TEST_F(SerialScan, BaudScanReportsTheRateThatAnswersAndCountsEveryRate) {
    // This slave answers only at 19200. The port settings name 115200, but only the listed rates
    // are tried.
    slave(19200, {"9:0:1234"});
    Harness h;
    auto out = h.call("scan_baud_rates", R"({"serial":)" + serial(115200) +
                                             R"(,"functionCode":3,"startAddress":0,"endAddress":0,"slaveId":9,)"
                                             R"("timeoutMs":300,"baudRates":[9600,19200,38400],"onEvent":{"__channel__":1}})");
    ASSERT_TRUE(out.ok) << out.text;
    // The total of 3 is the number of listed rates. 9600 and 38400 report progress only.
    EXPECT_EQ(kinds_and_ids(h), (std::vector<std::string>{
                                    R"({"kind":"progress","checked":1,"total":3})",
                                    R"({"kind":"hit","id":"19200","address":0,"data":[1234]})",
                                    R"({"kind":"progress","checked":2,"total":3})",
                                    R"({"kind":"progress","checked":3,"total":3})",
                                    R"({"kind":"done"})",
                                }));
}

TEST_F(SerialScan, CancelDuringAWalkEndsWithThatIdsProgressThenDone) {
    slave(0, {});  // nobody answers: every read waits its full time limit
    Harness h;
    // A full walk would take up to 32 ids × 10 addresses × 100 ms, about 32 s. That leaves plenty
    // of time to cancel partway through.
    auto pending = h.send("scan_serial_slaves", R"({"serial":)" + serial() +
                                                    R"(,"functionCode":3,"startAddress":0,"endAddress":9,)"
                                                    R"("startSlave":1,"endSlave":32,"timeoutMs":100,"onEvent":{"__channel__":1}})");
    // This waits for three progress events. Its result is not asserted, so a timeout shows up
    // later as a failed size check.
    zelvorn::peers::wait_until([&] { return h.channel->messages().size() >= 3; });
    ASSERT_TRUE(h.call("cancel_scan").ok);
    auto out = pending->wait(std::chrono::seconds(10));
    ASSERT_TRUE(out && out->ok);
    auto m = h.channel->messages();
    // At least 5 events: the three seen, the progress of the id under way, and done. Up to 6
    // allows for one more progress arriving before cancel_scan lands.
    ASSERT_GE(m.size(), 5u);
    EXPECT_EQ(m.back(), R"({"kind":"done"})");
    EXPECT_LE(m.size(), 6u) << "at most the id under way reports after the cancel";
    // Every event but the last must be a progress event with consecutive counts starting at 1. No
    // hit can appear, because nothing answers.
    for (std::size_t i = 0; i + 1 < m.size(); ++i)
        EXPECT_EQ(m[i], R"({"kind":"progress","checked":)" + std::to_string(i + 1) + R"(,"total":32})");
}

// A device end that answers nothing and counts the requests it sees (every
// request of these scans is a read of 8 bytes).
class CountingSilentLine {
public:
    // The reader thread polls with a 50 ms limit, so it notices a stop request within about that
    // time. The jthread's destructor requests stop and joins.
    explicit CountingSilentLine(const std::string& path) : line_(path) {
        thread_ = std::jthread([this](std::stop_token stop) {
            char buf[256];
            while (!stop.stop_requested()) {
                pollfd p{line_.fd(), POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                auto n = ::read(line_.fd(), buf, sizeof buf);
                if (n > 0) bytes_ += n;
            }
        });
    }
    // Counts whole 8-byte requests and rounds down, so 15 bytes count as 1.
    int requests() const { return bytes_ / 8; }

private:
    zelvorn::peers::RawLine line_;
    // Atomic because the reader thread adds to it while the test thread reads it.
    std::atomic<int> bytes_{0};
    // Declared last so it is destroyed first, and its thread is joined before line_ and bytes_,
    // which it uses, go away.
    std::jthread thread_;
};

// Keeps only the progress events, matched by substring, so hits and done are left out of the
// counts.
std::vector<std::string> progress_of(const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (m.find(R"("kind":"progress")") != std::string::npos) out.push_back(m);
    return out;
}

// After a cancel no read begins, and no further slave id or rate is taken up:
// the one under way reports its progress, then done.
TEST_F(SerialScan, CancelStartsNoFurtherReadIdOrRate) {
    struct Case {
        const char* command;
        std::string args;
    };
    // Without a cancel, the slave walk would make 10 × 6 reads of 300 ms each, about 18 s. So a
    // finished walk inside the wait could also end in done; the count checks are what show the
    // cancel stopped it.
    const Case cases[] = {
        {"scan_serial_slaves", R"({"serial":)" + serial() +
                                   R"(,"functionCode":3,"startAddress":0,"endAddress":5,"startSlave":1,"endSlave":10,)"
                                   R"("timeoutMs":300,"onEvent":{"__channel__":1}})"},
        {"scan_baud_rates", R"({"serial":)" + serial() +
                                R"(,"functionCode":3,"startAddress":0,"endAddress":5,"slaveId":1,"timeoutMs":300,)"
                                R"("baudRates":[9600,19200,38400,57600,115200,4800,2400,1200],"onEvent":{"__channel__":1}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // No slave is started here. The counter on end b is the only thing reading the line, so
        // every read times out.
        CountingSilentLine device(pty->b);
        Harness h;
        auto pending = h.send(c.command, c.args);
        // Waiting for the first request makes the cancel land while a read is under way.
        ASSERT_TRUE(zelvorn::peers::wait_until([&] { return device.requests() >= 1; }));
        ASSERT_TRUE(h.call("cancel_scan").ok);
        // Snapshots of requests and progress at the cancel. The limits below are measured against
        // these.
        const int requests_at_cancel = device.requests();
        const auto progress_at_cancel = progress_of(h.channel->messages()).size();
        auto out = pending->wait(std::chrono::seconds(20));
        ASSERT_TRUE(out && out->ok) << (out ? out->text : "no answer");
        auto m = h.channel->messages();
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.back(), R"({"kind":"done"})");
        // One read may have passed its test just before the cancel.
        EXPECT_LE(device.requests(), requests_at_cancel + 1) << "reads began after the cancel";
        EXPECT_LE(progress_of(m).size(), progress_at_cancel + 1) << "ids or rates went on after the cancel";
    }
}

TEST_F(SerialScan, AChannelThatRefusesEveryEventStillLetsTheScanFinish) {
    struct Case {
        const char* command;
        std::string args;
        // Expected reads: 2 ids × 2 addresses, or 2 rates × 2 addresses, both 4.
        int requests;  // every address of every id or rate
    };
    const Case cases[] = {
        {"scan_serial_slaves", R"({"serial":)" + serial() +
                                   R"(,"functionCode":3,"startAddress":0,"endAddress":1,"startSlave":1,"endSlave":2,)"
                                   R"("timeoutMs":100,"onEvent":{"__channel__":1}})",
         4},
        {"scan_baud_rates", R"({"serial":)" + serial() +
                                R"(,"functionCode":3,"startAddress":0,"endAddress":1,"slaveId":1,"timeoutMs":100,)"
                                R"("baudRates":[9600,19200],"onEvent":{"__channel__":1}})",
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        CountingSilentLine device(pty->b);
        Harness h;
        // The fake channel still records each event it refuses, so the sequence checks below still
        // apply.
        h.channel->refuse = true;
        auto out = h.call(c.command, c.args);
        ASSERT_TRUE(out.ok) << out.text;
        EXPECT_EQ(out.text, "null");
        // Polled rather than read once, because the reader thread can lag behind the call's
        // return.
        EXPECT_TRUE(zelvorn::peers::wait_until([&] { return device.requests() == c.requests; })) << device.requests();
        EXPECT_EQ(h.channel->messages().back(), R"({"kind":"done"})");
        EXPECT_EQ(progress_of(h.channel->messages()).size(), 2u);
    }
}

TEST(SerialScanErrors, AnUnopenablePortFailsWithoutAnyEvent) {
    Harness h;
    // The flag is set before the call. The check at the end shows the scan clears it even though
    // opening the port fails.
    h.state.scan_cancelled->store(true);
    auto out = h.call("scan_serial_slaves",
                      R"({"serial":{"port":"/dev/zelvorn-no-such-port","baud_rate":9600,"data_bits":8,"stop_bits":1,)"
                      R"("parity":"None","timeout_ms":100},"functionCode":3,"startAddress":0,"endAddress":0,)"
                      R"("startSlave":1,"endSlave":2,"timeoutMs":100,"onEvent":{"__channel__":1}})");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text.rfind("Serial open error: ", 0), 0u) << out.text;
    EXPECT_GT(out.text.size(), std::string("Serial open error: ").size());
    // A failed open ends the slave scan with no progress and no done.
    EXPECT_TRUE(h.channel->messages().empty());
    EXPECT_FALSE(h.state.scan_cancelled->load()) << "the flag is cleared before the port is opened";

    // A baud scan skips rates it cannot open but still reports each one.
    out = h.call("scan_baud_rates",
                 R"({"serial":{"port":"/dev/zelvorn-no-such-port","baud_rate":9600,"data_bits":8,"stop_bits":1,)"
                 R"("parity":"None","timeout_ms":100},"functionCode":3,"startAddress":0,"endAddress":0,"slaveId":1,)"
                 R"("timeoutMs":100,"baudRates":[9600,19200],"onEvent":{"__channel__":1}})");
    ASSERT_TRUE(out.ok) << out.text;
    // Each rate that cannot be opened still reports progress. There is no hit, and done follows.
    EXPECT_EQ(h.channel->messages(), (std::vector<std::string>{R"({"kind":"progress","checked":1,"total":2})",
                                                               R"({"kind":"progress","checked":2,"total":2})",
                                                               R"({"kind":"done"})"}));
}

TEST(SerialScanErrors, ArgumentChecksComeInTheirOrder) {
    struct Case {
        const char* command;
        const char* tail;
        const char* error;
    };
    const std::string serial =
        R"({"port":"x","baud_rate":9600,"data_bits":8,"stop_bits":1,"parity":"None","timeout_ms":100})";
    // A startSlave of 0 is rejected. When both ranges are reversed, the slave-range error wins. A
    // baud scan's address check comes before its empty-rate check. Each expected text is a check
    // message, not "Serial open error: ", so these checks come before the port "x" is opened.
    const Case cases[] = {
        {"scan_serial_slaves", R"("startAddress":0,"endAddress":0,"startSlave":0,"endSlave":5)", "Invalid slave ID range"},
        {"scan_serial_slaves", R"("startAddress":5,"endAddress":4,"startSlave":5,"endSlave":4)", "Invalid slave ID range"},
        {"scan_serial_slaves", R"("startAddress":5,"endAddress":4,"startSlave":1,"endSlave":4)", "Invalid address range"},
        {"scan_baud_rates", R"("startAddress":5,"endAddress":4,"slaveId":1,"baudRates":[])", "Invalid address range"},
        {"scan_baud_rates", R"("startAddress":0,"endAddress":4,"slaveId":1,"baudRates":[])", "No baud rates to scan"},
    };
    for (const auto& c : cases) {
        Harness h;
        auto out = h.call(c.command, R"({"serial":)" + serial + R"(,"functionCode":3,"timeoutMs":100,)" + c.tail +
                                         R"(,"onEvent":{"__channel__":1}})");
        EXPECT_EQ(out.text, c.error) << c.tail;
        EXPECT_TRUE(h.channel->messages().empty());
    }
}

}  // namespace
