#pragma once

// The application menu as a Win32 popup menu, built from the page's items. The frameless window has
// no menu bar: the shell opens the popup below the title bar when F10 or Alt alone is pressed, and a
// chosen command id maps back to its item's id.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/menu.hpp"

namespace mirelvanta::shell::win32 {

// Command ids start here (0 means "nothing chosen" to TrackPopupMenu).
inline constexpr UINT kFirstMenuCommand = 1;

class Win32Menu {
 public:
  Win32Menu() = default;
  // Top-level items with "items" become submenus; a top-level item without is a command of its own.
  explicit Win32Menu(const std::vector<MenuItem>& items);
  ~Win32Menu();
  Win32Menu(Win32Menu&& other) noexcept;
  Win32Menu& operator=(Win32Menu&& other) noexcept;
  Win32Menu(const Win32Menu&) = delete;
  Win32Menu& operator=(const Win32Menu&) = delete;

  // Null when there are no items (or the system could not make the menu).
  HMENU handle() const { return menu_; }
  // The id of the item with this command id; none for an id this menu did not give.
  std::optional<std::string> item_for(UINT command) const;

 private:
  void append(HMENU parent, const std::vector<MenuItem>& items);

  HMENU menu_ = nullptr;
  std::vector<std::string> ids_;  // ids_[i] belongs to command kFirstMenuCommand + i
};

// A label as the menu shows it: "&" is doubled (Windows would take it as a mnemonic), the
// accelerator follows a tab, which Windows right-aligns.
std::wstring menu_label(const MenuItem& item);

}  // namespace mirelvanta::shell::win32
