#pragma once

#include <string>

#include "shell/menu.hpp"

namespace mirelvanta::shell::gtk {

// The GTK accelerator text of an accelerator: "<Control><Shift>p", "<Alt>F4", "<Control>plus".
std::string gtk_accelerator_text(const Accelerator& accelerator);

}  // namespace mirelvanta::shell::gtk
