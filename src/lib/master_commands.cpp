/*
 * Registers the master command bodies with the dispatcher under the names the page calls.
 * list_serial_ports runs synchronously, so it is wrapped in a coroutine that returns its answer at
 * once.
 */
#include "lib/dispatcher.hpp"

namespace zelvorn {

boost::asio::awaitable<Answer> read_modbus(CallContext& ctx);
boost::asio::awaitable<Answer> write_modbus(CallContext& ctx);
boost::asio::awaitable<Answer> connect_tcp(CallContext& ctx);
boost::asio::awaitable<Answer> connect_serial(CallContext& ctx);
Answer list_serial_ports();

void register_master_commands(Dispatcher& d) {
    d.add_task("read_modbus", read_modbus);
    d.add_task("write_modbus", write_modbus);
    d.add_task("connect_tcp", connect_tcp);
    d.add_task("connect_serial", connect_serial);
    d.add_task("list_serial_ports", [](CallContext&) -> boost::asio::awaitable<Answer> {
        Answer answer = list_serial_ports();
        co_return answer;
    });
}

}  // namespace zelvorn
