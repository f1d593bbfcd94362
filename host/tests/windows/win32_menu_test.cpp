// The application menu's popup under Wine: the HMENU built from the page's items, read back through
// GetMenuItemInfoW, and a chosen command id mapped back to the item and sent to the page.

#include "shell/win32/win32_menu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/windows_text.hpp"

namespace mirelvanta::shell::win32 {
namespace {

using Json = nlohmann::ordered_json;

// One entry as user32 reports it.
struct Entry {
  std::wstring label;
  UINT id = 0;
  bool separator = false;
  bool disabled = false;
  HMENU submenu = nullptr;
};

// Reads one entry by its zero-based position. A failed read is recorded with EXPECT, since ASSERT
// cannot be used in a function that returns a value, so the caller still gets an Entry, though not
// a meaningful one.
Entry entry(HMENU menu, int position) {
  wchar_t text[256] = {};
  MENUITEMINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
  info.dwTypeData = text;
  // Counted in characters, not bytes. It must be set before the call, because user32 copies at
  // most this many, terminator included, into the buffer.
  info.cch = static_cast<UINT>(std::size(text));
  // TRUE makes the second argument a position. With FALSE it would be taken as a command id, and
  // separators and submenus could not be addressed reliably.
  EXPECT_TRUE(GetMenuItemInfoW(menu, static_cast<UINT>(position), TRUE, &info)) << "position " << position;
  // The label is copied out of the local buffer here, so the Entry stays valid after the return.
  // The submenu handle is only borrowed from the menu that was read.
  return {text, info.wID, (info.fType & MFT_SEPARATOR) != 0, (info.fState & MFS_DISABLED) != 0, info.hSubMenu};
}

MenuItem command(std::string id, std::string label, std::optional<Accelerator> accelerator = {}, bool enabled = true) {
  MenuItem item;
  item.id = std::move(id);
  item.label = std::move(label);
  item.accelerator = std::move(accelerator);
  item.enabled = enabled;
  return item;
}

// The id stays empty: a submenu is opened, not chosen, so the tests expect no command for it.
MenuItem submenu(std::string label, std::vector<MenuItem> items, bool enabled = true) {
  MenuItem item;
  item.label = std::move(label);
  item.items = std::move(items);
  item.enabled = enabled;
  return item;
}

MenuItem separator() {
  MenuItem item;
  item.separator = true;
  return item;
}

// Covers nesting two levels deep, a separator, a disabled command, a disabled submenu, a label
// with "&" and non-ASCII text, and a command at the top level. The tests rely on this order for
// both positions and ids.
std::vector<MenuItem> sample() {
  return {submenu("File", {command("open", "Open", Accelerator{true, false, false, false, "O"}), separator(),
                           submenu("Recent", {command("recent-1", "Café & Co")}),
                           command("quit", "Quit", Accelerator{true, true, true, true, "F4"}, false)}),
          submenu("Help", {command("about", "About")}, false), command("top", "Top level")};
}

TEST(Win32Menu, BuildsSubmenusSeparatorsStatesAndLabelsFromTheItems) {
  Win32Menu menu(sample());
  HMENU top = menu.handle();
  ASSERT_NE(top, nullptr);
  ASSERT_EQ(GetMenuItemCount(top), 3);

  const Entry file = entry(top, 0);
  EXPECT_EQ(file.label, L"File");
  EXPECT_FALSE(file.disabled);
  ASSERT_NE(file.submenu, nullptr);
  // The separator takes a position too: Open is 0, the separator 1, Recent 2 and Quit 3.
  ASSERT_EQ(GetMenuItemCount(file.submenu), 4);

  const Entry open = entry(file.submenu, 0);
  EXPECT_EQ(open.label, L"Open\tCtrl+O");  // the accelerator is the label's tab-separated suffix
  EXPECT_FALSE(open.separator);
  EXPECT_FALSE(open.disabled);
  EXPECT_EQ(open.submenu, nullptr);
  EXPECT_EQ(menu.item_for(open.id), "open");

  EXPECT_TRUE(entry(file.submenu, 1).separator);

  const Entry recent = entry(file.submenu, 2);
  EXPECT_EQ(recent.label, L"Recent");
  ASSERT_NE(recent.submenu, nullptr);
  ASSERT_EQ(GetMenuItemCount(recent.submenu), 1);
  const Entry cafe = entry(recent.submenu, 0);
  EXPECT_EQ(cafe.label, windows::widen("Café && Co"));  // shown as one "&", not a mnemonic
  EXPECT_EQ(menu.item_for(cafe.id), "recent-1");

  const Entry quit = entry(file.submenu, 3);
  EXPECT_EQ(quit.label, L"Quit\tCtrl+Win+Alt+Shift+F4");
  EXPECT_TRUE(quit.disabled);
  // Disabling an item does not take away its id, so the ids after it do not shift.
  EXPECT_EQ(menu.item_for(quit.id), "quit");

  const Entry help = entry(top, 1);
  EXPECT_EQ(help.label, L"Help");
  EXPECT_TRUE(help.disabled);
  ASSERT_NE(help.submenu, nullptr);
  EXPECT_EQ(menu.item_for(entry(help.submenu, 0).id), "about");

  const Entry plain = entry(top, 2);
  EXPECT_EQ(plain.submenu, nullptr);
  EXPECT_EQ(menu.item_for(plain.id), "top");
}

TEST(Win32Menu, CommandIdsMapBackToTheirItemsOnlyAndEachIsDistinct) {
  Win32Menu menu(sample());
  std::vector<std::string> seen;
  // Walks upwards until an id has no item, which shows that the ids are consecutive. They follow
  // the items depth first, and separators and submenus take none: "open" is kFirstMenuCommand,
  // "recent-1" is +1, "quit" +2, "about" +3 and "top" +4, so +5 is the first free one.
  for (UINT id = kFirstMenuCommand; auto item = menu.item_for(id); ++id) seen.push_back(*item);
  EXPECT_EQ(seen, (std::vector<std::string>{"open", "recent-1", "quit", "about", "top"}));
  EXPECT_EQ(menu.item_for(0), std::nullopt);  // TrackPopupMenu's "nothing chosen"
  EXPECT_EQ(menu.item_for(kFirstMenuCommand + 5), std::nullopt);
  EXPECT_EQ(menu.item_for(0xFFFFFFFFu), std::nullopt);
}

TEST(Win32Menu, NoItemsMakeNoMenuAndAReplacedMenuKeepsOnlyItsOwnIds) {
  EXPECT_EQ(Win32Menu(std::vector<MenuItem>{}).handle(), nullptr);
  EXPECT_EQ(Win32Menu(std::vector<MenuItem>{}).item_for(kFirstMenuCommand), std::nullopt);

  Win32Menu menu(sample());
  HMENU old = menu.handle();
  // The new menu is built while the old one still exists, so its handle cannot be the old value
  // used again, and IsMenu below really asks about the replaced popup.
  menu = Win32Menu({command("only", "Only")});
  EXPECT_FALSE(IsMenu(old));  // the replaced popup and its submenus are freed
  ASSERT_EQ(GetMenuItemCount(menu.handle()), 1);
  EXPECT_EQ(menu.item_for(kFirstMenuCommand), "only");
  // Numbering starts afresh for each menu. This id was "recent-1" in the replaced menu and must
  // not find it any more.
  EXPECT_EQ(menu.item_for(kFirstMenuCommand + 1), std::nullopt);
}

// Records what the shell sends to the page.
class Events final : public EventEmitter {
 public:
  std::expected<void, std::string> emit_to_all(std::string_view event, const Json& payload) override {
    // The name is copied because the string_view may not outlive the call.
    sent.emplace_back(std::string(event), payload);
    return {};
  }
  std::vector<std::pair<std::string, Json>> sent;
};

TEST(Win32Menu, AChosenItemReachesThePageAsTheLinuxShellSendsIt) {
  Win32Menu menu(sample());
  Events events;
  // Goes from the top level through File to Open, taking the id from the built menu as a real
  // choice would deliver it.
  const UINT chosen = entry(entry(menu.handle(), 0).submenu, 0).id;
  send_menu_choice(events, *menu.item_for(chosen));
  ASSERT_EQ(events.sent.size(), 1u);
  EXPECT_EQ(events.sent[0].first, "shell://menu");
  EXPECT_EQ(events.sent[0].second.dump(), R"({"id":"open"})");
}

}  // namespace
}  // namespace mirelvanta::shell::win32
