#include "lib/dispatcher.hpp"

namespace zelvorn {

void register_project_commands(Dispatcher&) {}

}  // namespace zelvorn
