/*
 * Builds the shared state with fresh register tables and a scan-cancel flag that starts out false.
 */
#include "lib/app_state.hpp"

#include "lib/csv_log.hpp"
#include "lib/mqtt.hpp"
#include "modbus/fair_lock.hpp"
#include "modbus_server/register_tables.hpp"
#include "modbus_server/server_handle.hpp"

namespace zelvorn {

AppState::AppState()
    : register_tables(new_register_tables()), scan_cancelled(std::make_shared<std::atomic<bool>>(false)) {}

// Defined here, where the included headers make the slot types complete.
AppState::~AppState() = default;

}  // namespace zelvorn
