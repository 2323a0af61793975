// The state that commands share. Each slot has its own lock; no step holds two.
// The slot types belong to their subsystems and are only named here, so that a
// subsystem's header changes rebuild only what uses it.
#pragma once

#include "lib/slot.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvorn {

class ServerHandle;        // modbus_server/server.hpp
class SharedRegisterTables;  // modbus_server/register_tables.hpp
class CsvLog;              // lib/csv_log.hpp
class MqttHandle;          // lib/mqtt.hpp
class FairAsyncLock;       // modbus/fair_lock.hpp

struct AppState {
    AppState();
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // An empty pointer is an empty slot.
    Slot<std::unique_ptr<ServerHandle>> server_handle;
    std::shared_ptr<SharedRegisterTables> register_tables;
    std::shared_ptr<std::atomic<bool>> scan_cancelled;
    Slot<std::unique_ptr<CsvLog>> csv_log;
    Slot<std::unique_ptr<MqttHandle>> mqtt_handle;
    Slot<std::map<std::string, std::shared_ptr<FairAsyncLock>>> connection_locks;
    std::atomic<bool> unsaved_changes{false};
    // The page's project file, as it last reported it: a page that starts
    // again after its web process died saves where the one before did.
    Slot<std::optional<std::string>> project_path;
    // What the page last reported of itself, for the one that starts after
    // it stopped: a fingerprint of the tables its local storage holds (none
    // when the last write there failed), and what it was running (JSON text).
    Slot<std::optional<std::string>> stored_tables;
    Slot<std::string> page_running;
    // When the page last stopped (its web process ended, or its views threw),
    // in ms since the epoch; told once, to the page that starts next.
    Slot<std::optional<std::int64_t>> page_stopped_at;
    // Closes told to the page ("close-requested" carries the number) that it
    // may still take up; the program's own question withdraws one.
    Slot<std::vector<std::uint64_t>> standing_closes;
    std::atomic<std::uint64_t> last_close{0};
};

}  // namespace zelvorn
