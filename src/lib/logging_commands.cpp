#include "lib/dispatcher.hpp"

namespace zelvorn {

void register_logging_commands(Dispatcher&) {}

}  // namespace zelvorn
