/*
 * Turns a tree of menu items into a native popup menu and translates a chosen command back into
 * the item's id. Construction walks the tree depth first; submenus recurse into the same id list,
 * so command numbers run on across all levels. The object owns the top menu handle, and a move
 * leaves the source without one, so that it is destroyed once.
 */
#include "shell/win32/win32_menu.hpp"

#include <utility>

#include "common/windows_text.hpp"

namespace mirelvanta::shell::win32 {

std::wstring menu_label(const MenuItem& item) {
  std::wstring label;
  for (wchar_t c : windows::widen(item.label)) {
    label += c;
    if (c == L'&') label += L'&';
  }
  // Shown only: the page's own shortcuts handle the keys, as on Linux.
  if (item.accelerator) label += L"\t" + windows::widen(accelerator_label(*item.accelerator));
  return label;
}

Win32Menu::Win32Menu(const std::vector<MenuItem>& items) {
  if (items.empty()) return;
  menu_ = CreatePopupMenu();
  if (menu_ != nullptr) append(menu_, items);
}

Win32Menu::~Win32Menu() {
  if (menu_ != nullptr) DestroyMenu(menu_);  // and its submenus with it
}

Win32Menu::Win32Menu(Win32Menu&& other) noexcept
    : menu_(std::exchange(other.menu_, nullptr)), ids_(std::move(other.ids_)) {}

Win32Menu& Win32Menu::operator=(Win32Menu&& other) noexcept {
  if (this != &other) {
    if (menu_ != nullptr) DestroyMenu(menu_);
    menu_ = std::exchange(other.menu_, nullptr);
    ids_ = std::move(other.ids_);
  }
  return *this;
}

std::optional<std::string> Win32Menu::item_for(UINT command) const {
  // The lower bound is tested first, because the unsigned subtraction would wrap for 0, which a
  // cancelled popup returns.
  if (command < kFirstMenuCommand || command - kFirstMenuCommand >= ids_.size()) return std::nullopt;
  return ids_[command - kFirstMenuCommand];
}

void Win32Menu::append(HMENU parent, const std::vector<MenuItem>& items) {
  for (const auto& item : items) {
    if (item.separator) {
      AppendMenuW(parent, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    const UINT state = item.enabled ? MF_ENABLED : MF_GRAYED;
    const std::wstring label = menu_label(item);
    if (item.items) {
      HMENU submenu = CreatePopupMenu();
      if (submenu == nullptr) continue;
      append(submenu, *item.items);
      // The parent owns the submenu once appended; one that could not be appended is ours to free.
      if (!AppendMenuW(parent, MF_POPUP | MF_STRING | state, reinterpret_cast<UINT_PTR>(submenu), label.c_str())) {
        DestroyMenu(submenu);
      }
      continue;
    }
    // Taken before the push, so that the number matches the new id's index: File with New and
    // Open, then a plain Help, gives 1, 2 and 3. Separators and submenu headings use no number.
    const auto command = static_cast<UINT>(kFirstMenuCommand + ids_.size());
    ids_.push_back(item.id);
    AppendMenuW(parent, MF_STRING | state, command, label.c_str());
  }
}

}  // namespace mirelvanta::shell::win32
