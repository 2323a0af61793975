#include "lib/dispatcher.hpp"

namespace zelvorn {

void register_master_commands(Dispatcher&) {}

}  // namespace zelvorn
