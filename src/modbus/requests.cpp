#include "modbus/requests.hpp"

namespace zelvorn::modbus {

namespace asio = boost::asio;

asio::awaitable<ReadOutcome> perform_read(ModbusClient& client, const ModbusConfig& config,
                                          std::optional<Millis> limit) {
    if (!is_read_function(config.function_code))
        co_return "Unsupported function code: " + std::to_string(config.function_code);
    auto reply = co_await client.read(config.function_code, config.start_address, config.quantity, limit);
    if (!reply.ok()) co_return std::move(reply.error);
    co_return std::move(reply.values);
}

asio::awaitable<WriteOutcome> perform_write(ModbusClient& client, const WriteRequest& request,
                                            std::optional<Millis> limit) {
    if (!is_write_function(request.function_code))
        co_return "Unsupported write function code: " + std::to_string(request.function_code);
    auto reply = co_await client.write(request.function_code, request.address, request.values, limit);
    if (!reply.ok()) co_return std::move(reply.error);
    co_return std::nullopt;
}

asio::awaitable<ReadOutcome> tcp_read(asio::ip::tcp::endpoint address, const ModbusConfig& config) {
    auto c = co_await connect_tcp_client(address, config.slave_id);
    if (!c.client) co_return "TCP connect error: " + c.error.message();
    ReadOutcome out = co_await perform_read(*c.client, config);
    co_return out;
}

asio::awaitable<WriteOutcome> tcp_write(asio::ip::tcp::endpoint address, const WriteRequest& request) {
    auto c = co_await connect_tcp_client(address, request.slave_id);
    if (!c.client) co_return "TCP connect error: " + c.error.message();
    WriteOutcome out = co_await perform_write(*c.client, request);
    co_return out;
}

}  // namespace zelvorn::modbus
