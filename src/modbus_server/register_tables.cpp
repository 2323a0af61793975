#include "modbus_server/register_tables.hpp"

namespace zelvorn {

std::shared_ptr<SharedRegisterTables> new_register_tables() { return std::make_shared<SharedRegisterTables>(); }

}  // namespace zelvorn
