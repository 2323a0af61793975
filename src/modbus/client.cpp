/*
 * Modbus master over TCP and RTU. ModbusClient::request encodes the request and refuses it if
 * encoding fails or the connection is closed. It then races the transport's transact against an
 * optional timer. After a timeout or a failure it calls forget_pending, so the next request cannot
 * take the abandoned answer. TcpClient numbers frames with MBAP transaction ids and skips late
 * answers whose ids it has remembered. RtuClient waits for line silence, adds a CRC, and reads
 * until judge_rtu_answer accepts or rejects the buffered bytes. TcpClient closes its socket when
 * the stream falls out of step; RtuClient flushes its input instead.
 */
#include "modbus/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/file.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>

namespace zelvorn::modbus {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

// For example, a 500 ms limit gives "Timeout after 500ms".
std::string timeout_text(Millis limit) { return "Timeout after " + std::to_string(limit.count()) + "ms"; }

namespace {

// Turns a transport outcome into the caller's reply; an exception reply also gets exception_text
// for the device's code.
Reply reply_from(Outcome out) {
    Reply r;
    switch (out.kind) {
    case Outcome::Kind::ok:
        r.status = Reply::Status::ok;
        r.values = std::move(out.values);
        break;
    case Outcome::Kind::exception:
        r.status = Reply::Status::exception;
        r.exception = out.exception;
        r.error = exception_text(out.exception);
        break;
    case Outcome::Kind::failure:
        r.status = Reply::Status::failure;
        r.error = std::move(out.error);
        break;
    }
    return r;
}

Reply failure_reply(std::string text) {
    Reply r;
    r.status = Reply::Status::failure;
    r.error = std::move(text);
    return r;
}

}  // namespace

// ---- ModbusClient ----------------------------------------------------------

asio::awaitable<Outcome> ModbusClient::guarded_transact(const Request& req, const Bytes& pdu) {
    // A throwing side would make the time limit's `||` wait for the timer.
    try {
        Outcome out = co_await transact(req, pdu);
        co_return out;
    } catch (const std::exception& e) {
        // Every exception becomes a failure outcome, so the race always ends on this side and the
        // caller gets a reply instead of a throw.
        co_return Outcome::failure(e.what());
    }
}

// Encoding comes first, so a request that cannot be encoded fails without touching the connection.
asio::awaitable<Reply> ModbusClient::request(Request req, std::optional<Millis> limit) {
    auto encoded = encode_request(req);
    if (auto* err = std::get_if<std::string>(&encoded)) co_return failure_reply(*err);
    if (!is_open()) co_return failure_reply("Connection is closed");
    const Bytes& pdu = std::get<Bytes>(encoded);
    Outcome out;
    if (limit) {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex, *limit);
        // The operator `||` returns on whichever side finishes first and cancels the other; in
        // `first`, index 0 is the transact outcome and index 1 is the timer.
        auto first = co_await (guarded_transact(req, pdu) || limit_wait(timer));
        if (limit_expired(first)) {
            // The connection stays open unless the timeout hit during a TCP write.
            forget_pending();
            Reply r;
            r.status = Reply::Status::timeout;
            r.error = timeout_text(*limit);
            co_return r;
        }
        out = std::get<0>(std::move(first));
    } else {
        out = co_await guarded_transact(req, pdu);
    }
    // Failures also forget the request. Ok and exception outcomes do not, because their answer was
    // taken.
    if (out.kind == Outcome::Kind::failure) forget_pending();
    co_return reply_from(std::move(out));
}

asio::awaitable<Reply> ModbusClient::read(std::uint8_t fc, std::uint16_t address, std::uint16_t quantity,
                                          std::optional<Millis> limit) {
    Request req;
    req.function = fc;
    req.address = address;
    req.quantity = quantity;
    Reply r = co_await request(std::move(req), limit);
    co_return r;
}

asio::awaitable<Reply> ModbusClient::write(std::uint8_t fc, std::uint16_t address, std::vector<std::uint16_t> values,
                                           std::optional<Millis> limit) {
    Request req;
    req.function = fc;
    req.address = address;
    req.quantity = static_cast<std::uint16_t>(values.size());
    req.values = std::move(values);
    Reply r = co_await request(std::move(req), limit);
    co_return r;
}

// ---- TCP -------------------------------------------------------------------

TcpClient::TcpClient(asio::ip::tcp::socket socket, std::uint8_t unit)
    : ModbusClient(unit), socket_(std::move(socket)) {}

// Errors are ignored. Clearing rx_ drops partial frames; after this, is_open is false and request
// refuses new work.
void TcpClient::close() {
    error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    rx_.clear();
}

// A cut write breaks the stream, so the socket is closed. A sent request whose answer is still due
// has its id remembered, so that the answer is skipped when it comes.
void TcpClient::forget_pending() {
    if (writing_) {
        // Part of a request may have gone out: the stream cannot be trusted.
        writing_ = false;
        close();
    } else if (in_flight_) {
        forgotten_.push_back(current_);
        // Bounded at 64 ids. The 65th remembered id drops the oldest, and a late answer for that
        // dropped id then fails a later request as a wrong transaction id.
        if (forgotten_.size() > 64) forgotten_.pop_front();
    }
    in_flight_ = false;
}

asio::awaitable<Outcome> TcpClient::transact(const Request& req, const Bytes& pdu) {
    // The 16-bit counter wraps from 65535 back to 0.
    const std::uint16_t tid = next_transaction_++;
    current_ = tid;
    in_flight_ = true;
    const Bytes frame = encode_mbap(tid, unit_, pdu);
    error_code ec;
    // Set before the write, so a forget_pending that lands during the write closes the socket.
    writing_ = true;
    co_await asio::async_write(socket_, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    // writing_ stays true here, so request's forget_pending closes the socket.
    if (ec == asio::error::operation_aborted) co_return Outcome::failure("Request abandoned");
    writing_ = false;
    if (ec) {
        close();
        co_return Outcome::failure("Send error: " + ec.message());
    }
    std::array<std::uint8_t, 512> buf;
    for (;;) {
        for (;;) {
            // Frames already in rx_ are used before any new read, since one earlier read may have
            // brought in several frames.
            auto took = take_mbap_frame(rx_);
            if (took.status == FrameStatus::need_more) break;
            if (took.status == FrameStatus::bad) {
                close();
                co_return Outcome::failure(std::move(took.error));
            }
            const auto& h = took.header;
            // An id that is neither current nor remembered falls through and fails below, leaving
            // in_flight_ set, so forget_pending then remembers this request's id.
            if (h.transaction != tid) {
                if (auto it = std::find(forgotten_.begin(), forgotten_.end(), h.transaction); it != forgotten_.end()) {
                    forgotten_.erase(it);  // the late answer of an abandoned request
                    continue;
                }
            }
            // Its length says where it ends, so the stream is still in step.
            if (h.protocol != 0) {
                // Only a frame for this request clears in_flight_. For another id, in_flight_
                // stays set, so this request's id is remembered.
                if (h.transaction == tid) in_flight_ = false;
                co_return Outcome::failure("Invalid answer: protocol id " + std::to_string(h.protocol) + ", expected 0");
            }
            if (h.transaction != tid)
                co_return Outcome::failure("Invalid answer: transaction id " + std::to_string(h.transaction) +
                                           ", expected " + std::to_string(tid));
            // The answer is now taken, so a failure below does not add tid to the forgotten list.
            in_flight_ = false;
            if (h.unit != unit_)
                co_return Outcome::failure("Invalid answer: unit id " + std::to_string(h.unit) + ", expected " +
                                           std::to_string(unit_));
            co_return decode_answer(req, took.pdu);
        }
        const std::size_t n =
            co_await socket_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        // Data is appended before `ec` is checked, because a read can return bytes together with
        // an error.
        rx_.insert(rx_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec == asio::error::operation_aborted) co_return Outcome::failure("Request abandoned");
        if (ec) {
            close();
            co_return Outcome::failure(ec == asio::error::eof ? std::string("Connection closed by the device")
                                                              : "Receive error: " + ec.message());
        }
    }
}

asio::awaitable<TcpConnect> connect_tcp_client(asio::ip::tcp::endpoint endpoint, std::uint8_t unit,
                                               std::optional<Millis> limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    error_code ec;
    if (limit) {
        asio::steady_timer timer(ex, *limit);
        // as_tuple makes a connect error a value instead of a throw; index 0 holds a tuple whose
        // first element is that error code.
        auto first = co_await (socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)) ||
                               limit_wait(timer));
        if (limit_expired(first)) {
            error_code ignored;
            socket.close(ignored);
            // The socket is closed before returning, which ends the connect attempt on a timeout.
            co_return TcpConnect{nullptr, asio::error::timed_out};
        }
        ec = std::get<0>(std::get<0>(first));
    } else {
        co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return TcpConnect{nullptr, ec};
    // No TCP_NODELAY: a request is written whole, one at a time, and the
    // answer to the one before has acknowledged it, so Nagle never holds one
    // back; the option would be one more system call per connection.
    co_return TcpConnect{std::make_unique<TcpClient>(std::move(socket), unit), {}};
}

// ---- RTU -------------------------------------------------------------------

std::unique_ptr<asio::serial_port> open_serial_port(const asio::any_io_executor& ex, const SerialLine& line,
                                                    error_code& ec) {
    auto port = std::make_unique<asio::serial_port>(ex);
    port->open(line.port, ec);
    if (ec) return nullptr;
    // Two openers of one port would mix their bytes on the line.
    if (::flock(port->native_handle(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno == EWOULDBLOCK ? EBUSY : errno;
        ec = error_code(err, boost::system::system_category());
        return nullptr;
    }
    using sp = asio::serial_port_base;
    port->set_option(sp::baud_rate(line.baud_rate), ec);
    if (!ec) port->set_option(sp::character_size(line.data_bits), ec);
    if (!ec)
        port->set_option(sp::parity(line.parity == Parity::even  ? sp::parity::even
                                    : line.parity == Parity::odd ? sp::parity::odd
                                                                 : sp::parity::none),
                         ec);
    // Any stop_bits value other than 2 gives one stop bit.
    if (!ec) port->set_option(sp::stop_bits(line.stop_bits == 2 ? sp::stop_bits::two : sp::stop_bits::one), ec);
    if (!ec) port->set_option(sp::flow_control(sp::flow_control::none), ec);
    // On failure the unique_ptr frees the port as it goes out of scope, and the caller gets null
    // with `ec` set.
    if (ec) return nullptr;
    return port;
}

namespace {

// At 9600 baud and 3.5 characters: 3.5 × 11 × 1e6 / 9600 = 4010.4, which truncates to 4010, plus 1
// gives 4011 µs. The +1 keeps every result above zero.
std::chrono::microseconds char_times(std::uint32_t baud, double chars) {
    // 11 bits per character: start, 8 data, parity or a second stop, stop.
    if (baud == 0) baud = 9600;
    return std::chrono::microseconds(static_cast<long long>(chars * 11.0 * 1e6 / baud) + 1);
}

}  // namespace

RtuClient::RtuClient(std::unique_ptr<asio::serial_port> port, std::uint32_t baud_rate, std::uint8_t unit)
    : ModbusClient(unit), port_(std::move(port)) {
    // Above 19200 bit/s the silence is fixed at 1.75 ms.
    silence_ = baud_rate > 19200 ? std::chrono::microseconds(1750) : char_times(baud_rate, 3.5);
    // At 9600 baud, 10 × 4011 µs = 40.11 ms is the gap. Above 19200, 10 × 1.75 ms = 17.5 ms, so
    // the 20 ms floor applies.
    gap_ = std::max<std::chrono::microseconds>(std::chrono::milliseconds(20), silence_ * 10);
}

void RtuClient::close() {
    if (port_) {
        error_code ignored;
        port_->close(ignored);
    }
    rx_.clear();
}

// Flushes pending input first if an earlier request left some. Each round then races a read into
// `sink` against a silence_ timer, and the timer winning means the line was quiet long enough.
asio::awaitable<void> RtuClient::wait_for_silence() {
    auto ex = co_await asio::this_coro::executor;
    if (dirty_) {
        ::tcflush(port_->native_handle(), TCIFLUSH);
        dirty_ = false;
    }
    std::array<std::uint8_t, 256> sink;
    // Any byte restarts the wait; the caller's time limit ends an endless babble.
    for (int round = 0; round < 100000; ++round) {
        asio::steady_timer quiet(ex, silence_);
        auto first = co_await (port_->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable)) ||
                               limit_wait(quiet));
        if (limit_expired(first)) co_return;
        auto [ec, n] = std::get<0>(first);
        // On a read error the wait ends, and the request goes on to its write.
        if (ec) co_return;  // a broken port shows up on the write
    }
}

asio::awaitable<Outcome> RtuClient::transact(const Request& req, const Bytes& pdu) {
    auto ex = co_await asio::this_coro::executor;
    // Cleared first, so a request abandoned while waiting for silence reports request_sent() as
    // false.
    sent_ = false;
    co_await wait_for_silence();
    // Bytes left from the previous answer are dropped, so the judge sees only this answer.
    rx_.clear();
    Bytes frame;
    frame.reserve(pdu.size() + 3);
    frame.push_back(unit_);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    // The CRC goes out low byte first, after the unit id and the PDU.
    const auto crc = crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    dirty_ = true;  // until its whole answer has been taken
    sent_ = true;   // from the first byte that may have gone out
    error_code ec;
    co_await asio::async_write(*port_, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    // dirty_ stays true, so the next transact flushes whatever this request's answer brings.
    if (ec == asio::error::operation_aborted) co_return Outcome::failure("Request abandoned");
    if (ec) co_return Outcome::failure("Send error: " + ec.message());

    std::array<std::uint8_t, 300> buf;
    // read_more appends whatever was read before returning its error code.
    auto read_more = [&]() -> asio::awaitable<error_code> {
        error_code rec;
        const std::size_t n =
            co_await port_->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, rec));
        rx_.insert(rx_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        co_return rec;
    };
    for (;;) {
        const auto judged = judge_rtu_answer(rx_, unit_);
        if (judged.status == FrameStatus::bad) co_return Outcome::failure(judged.error);
        if (judged.status == FrameStatus::frame) {
            // Only a buffer that ends exactly at the frame counts as clean. Extra bytes keep
            // dirty_ set, so the next wait flushes them.
            if (rx_.size() == judged.length) dirty_ = false;  // else trailing bytes: flush before the next
            // Skips the unit byte and the two CRC bytes: a 7-byte frame gives a 4-byte PDU
            // starting at offset 1.
            co_return decode_answer(req, ByteView(rx_).subspan(1, judged.length - 3));
        }
        // The first byte of an answer has no gap limit; only the caller's time limit bounds that
        // wait.
        if (rx_.empty()) {
            ec = co_await read_more();
        } else {
            asio::steady_timer gap(ex, gap_);
            auto first = co_await (read_more() || limit_wait(gap));
            // A started answer that pauses for gap_ fails as incomplete. dirty_ stays true, so its
            // rest is flushed before the next request.
            if (limit_expired(first))
                co_return Outcome::failure("Invalid answer: incomplete frame of " + std::to_string(rx_.size()) +
                                           " bytes");
            ec = std::get<0>(first);
        }
        if (ec == asio::error::operation_aborted) co_return Outcome::failure("Request abandoned");
        if (ec) co_return Outcome::failure("Receive error: " + ec.message());
    }
}

// On failure, open_serial_port has already set `ec`, and the caller gets null.
std::unique_ptr<RtuClient> open_rtu_client(const asio::any_io_executor& ex, const SerialLine& line, std::uint8_t unit,
                                           error_code& ec) {
    auto port = open_serial_port(ex, line, ec);
    if (!port) return nullptr;
    return std::make_unique<RtuClient>(std::move(port), line.baud_rate, unit);
}

}  // namespace zelvorn::modbus
