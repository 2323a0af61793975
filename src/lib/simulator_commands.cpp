#include "lib/dispatcher.hpp"

namespace zelvorn {

void register_simulator_commands(Dispatcher&) {}

}  // namespace zelvorn
