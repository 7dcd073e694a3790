/* Between the interface code and the sysctl tree. */
#pragma once

#include <optional>
#include <string>

/* Driver name of the interface with this index, as the interface MIB reports it. */
std::optional<std::string> if_driver_name(int index);
