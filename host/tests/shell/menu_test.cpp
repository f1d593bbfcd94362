/*
 * Checks the path from a menu described by the page to one that GTK can show. Accelerator texts
 * are parsed into modifiers and a key, and these are written back in GTK's notation, which GTK
 * itself then has to understand. Menus arrive as JSON and become nested items; parse_menu uses the
 * same accelerator rules and returns either the whole menu or one error that names the place of
 * the bad item.
 */
#include "shell/menu.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "shell/gtk/gtk_accelerator.hpp"

namespace mirelvanta::shell {
namespace {

using Json = nlohmann::ordered_json;

TEST(AcceleratorTest, ReadsModifiersAndKeys) {
  struct Case {
    const char* text;
    // The flags stand for Ctrl, Shift, Alt and Super, in this order, followed by the key's name.
    Accelerator expected;
  };
  // Names are read without regard to case and brought to one spelling: "k" becomes "K" and ","
  // becomes "Comma". In "Control++" the first plus separates and the second is the key.
  // "CmdOrCtrl" gives Ctrl here, while "Cmd" alone gives Super.
  const Case cases[] = {
      {"CmdOrCtrl+Shift+P", {true, true, false, false, "P"}},
      {"CommandOrControl+k", {true, false, false, false, "K"}},
      {"Ctrl+,", {true, false, false, false, "Comma"}},
      {"Control++", {true, false, false, false, "Plus"}},
      {"Ctrl+Plus", {true, false, false, false, "Plus"}},
      {"Alt+F4", {false, false, true, false, "F4"}},
      {"Option+f12", {false, false, true, false, "F12"}},
      {"Super+Space", {false, false, false, true, "Space"}},
      {"Cmd+Enter", {false, false, false, true, "Enter"}},
      {"Shift+Escape", {false, true, false, false, "Escape"}},
      {"F11", {false, false, false, false, "F11"}},
      {"Ctrl+PageDown", {true, false, false, false, "PageDown"}},
      {"ctrl+shift+1", {true, true, false, false, "1"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(AcceleratorTest, RefusesWhatItCannotBind) {
  // An accelerator needs exactly one key, at the end: modifiers alone are refused, and so are two
  // keys as in "A+B". Function keys run from F1 to F24, so F0 and F25 fall outside.
  const char* texts[] = {"", "Ctrl+", "Ctrl+Shift", "Hyper+A", "Ctrl+F25", "Ctrl+F0", "Ctrl++A", "Ctrl+Foo", "A+B"};
  for (const char* text : texts) EXPECT_FALSE(parse_accelerator(text)) << text;
  // The message quotes the unknown part and the whole text, and menu errors pass it on unchanged.
  EXPECT_EQ(parse_accelerator("Ctrl+Foo").error(), "unknown key \"Foo\" in accelerator \"Ctrl+Foo\"");
}

// Every key the page may name must become a key GTK can bind.
TEST(AcceleratorTest, EveryKeyHasAGtkName) {
  const char* keys[] = {"A", "Z", "0", "9", "F1", "F24", "Plus", "Minus", "Equal", "Comma", "Period", "Slash",
                        "Backslash", "Semicolon", "Quote", "Backquote", "[", "]", "Space", "Enter", "Escape",
                        "Backspace", "Delete", "Tab", "Insert", "Home", "End", "PageUp", "PageDown", "Up", "Down",
                        "Left", "Right"};
  for (const char* key : keys) {
    auto parsed = parse_accelerator(std::string("CmdOrCtrl+Shift+") + key);
    ASSERT_TRUE(parsed) << key;
    guint keyval = 0;
    GdkModifierType mods{};
    // gtk_accelerator_parse reports a text it cannot read by setting the key value to zero, so a
    // name GTK does not know shows up in the check below.
    gtk_accelerator_parse(gtk::gtk_accelerator_text(*parsed).c_str(), &keyval, &mods);
    EXPECT_NE(keyval, 0u) << key << " -> " << gtk::gtk_accelerator_text(*parsed);
    // The masks must be equal, so an extra modifier fails as much as a lost one.
    EXPECT_EQ(mods, GDK_CONTROL_MASK | GDK_SHIFT_MASK) << key;
  }
  // GTK spells some keys differently: the letter is written in lower case, and Enter is called
  // Return.
  EXPECT_EQ(gtk::gtk_accelerator_text(*parse_accelerator("CmdOrCtrl+Shift+P")), "<Control><Shift>p");
  EXPECT_EQ(gtk::gtk_accelerator_text(*parse_accelerator("Alt+Super+Enter")), "<Alt><Super>Return");
}

TEST(MenuTest, ReadsNestedMenus) {
  auto items = parse_menu(Json::parse(R"([
    {"label": "File", "items": [
      {"id": "open", "label": "Open", "accelerator": "CmdOrCtrl+O"},
      {"separator": true},
      {"id": "quit", "label": "Quit", "enabled": false},
      {"label": "Recent", "items": [{"id": "recent-1", "label": "a.png"}]}
    ]},
    {"id": "about", "label": "About"}
  ])"));
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 2u);
  const auto& file = (*items)[0];
  // The optional list is what makes an entry a submenu. "File" has one and needs no id, while
  // "About" has none and is a plain item.
  ASSERT_TRUE(file.items);
  ASSERT_EQ(file.items->size(), 4u);
  EXPECT_EQ((*file.items)[0].id, "open");
  EXPECT_EQ((*file.items)[0].accelerator->key, "O");
  EXPECT_TRUE((*file.items)[1].separator);
  // An item is enabled unless it says otherwise; "Quit" turns it off explicitly.
  EXPECT_FALSE((*file.items)[2].enabled);
  EXPECT_EQ((*(*file.items)[3].items)[0].id, "recent-1");
  EXPECT_FALSE((*items)[1].items);
}

TEST(MenuTest, NamesTheFirstBadItem) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"label": "x"})", "menu: items must be a list"},
      {R"([{"id": "a"}])", "menu[0]: label must be text"},
      {R"([{"label": "a"}])", "menu[0]: id must be non-empty text"},
      {R"([{"label": "File", "items": [{"id": "o", "label": "O", "accelerator": "Ctrl+Nope"}]}])",
       "menu[0].items[0]: unknown key \"Nope\" in accelerator \"Ctrl+Nope\""},
      {R"([{"id": "a", "label": "a", "enabled": "yes"}])", "menu[0]: enabled must be a boolean"},
      {R"([7])", "menu[0]: not an object"},
  };
  for (const auto& c : cases) {
    auto items = parse_menu(Json::parse(c.json));
    ASSERT_FALSE(items) << c.json;
    EXPECT_EQ(items.error(), c.error);
  }
  Json deep = Json::array({Json{{"id", "leaf"}, {"label", "leaf"}}});
  // The leaf's list is wrapped nine times, which makes ten lists inside each other, past the limit
  // of eight. The items themselves are well formed, so depth is the only reason left to refuse
  // them.
  for (int i = 0; i < 9; ++i) deep = Json::array({Json{{"label", "level"}, {"items", deep}}});
  auto too_deep = parse_menu(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "menu nested deeper than 8 levels");
}

}  // namespace
}  // namespace mirelvanta::shell
