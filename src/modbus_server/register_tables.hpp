// The simulator's four tables, shared by its commands and connection tasks
// under one lock. The shared block is never replaced; a reset exchanges the
// tables inside it, so every holder sees the new contents at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zelvorn {

inline constexpr std::size_t kTableSize = 65536;

// Bits are held one byte each (0 or 1): a copy for the snapshot is a plain
// memcpy and the request handler never shifts to read a single coil.
struct RegisterTables {
    std::array<std::uint8_t, kTableSize> coils{};
    std::array<std::uint8_t, kTableSize> discrete_inputs{};
    std::array<std::uint16_t, kTableSize> holding_registers{};
    std::array<std::uint16_t, kTableSize> input_registers{};
};

class SharedRegisterTables {
public:
    explicit SharedRegisterTables(std::unique_ptr<RegisterTables> tables) : tables_(std::move(tables)) {}

    // Runs one step with the lock held. A step that throws releases the lock
    // and leaves the tables as it left them.
    template <class F>
    decltype(auto) with(F&& step) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(step)(*tables_);
    }

    // Puts `fresh` in place of the current tables; the old ones are freed
    // after the lock is released.
    void replace(std::unique_ptr<RegisterTables> fresh);

private:
    std::mutex mutex_;
    std::unique_ptr<RegisterTables> tables_;
};

// Four zeroed tables, built outside any lock.
std::unique_ptr<RegisterTables> zeroed_register_tables();

// The shared block holding zeroed tables, made once at start-up.
std::shared_ptr<SharedRegisterTables> new_register_tables();

// The snapshot object {coils, discrete_inputs, holding_registers,
// input_registers} as JSON text, 65,536 elements per array.
std::string snapshot_json(const RegisterTables& tables);

}  // namespace zelvorn
