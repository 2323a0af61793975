// The simulator's four tables, shared by its commands and connection tasks
// under one lock. The block is never replaced: a reset zeroes it in place.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zelvorn {

struct RegisterTables {
    std::bitset<65536> coils;
    std::bitset<65536> discrete_inputs;
    std::array<std::uint16_t, 65536> holding_registers{};
    std::array<std::uint16_t, 65536> input_registers{};
};

class SharedRegisterTables {
public:
    template <class F>
    decltype(auto) with(F&& step) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(step)(tables_);
    }

private:
    std::mutex mutex_;
    RegisterTables tables_{};
};

std::shared_ptr<SharedRegisterTables> new_register_tables();

}  // namespace zelvorn
