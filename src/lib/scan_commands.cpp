#include "lib/dispatcher.hpp"

namespace zelvorn {

void register_scan_commands(Dispatcher&) {}

}  // namespace zelvorn
