#pragma once

// Test-only: a dbusmenu layout as a desktop's tray reads it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace platform::dbus_testing {

using MenuProperties = std::map<std::string, sdbus::Variant>;
using MenuLayout = sdbus::Struct<std::int32_t, MenuProperties, std::vector<sdbus::Variant>>;

// The layout as "label(children)" text, separators as "-".
inline std::string read_menu_layout(const MenuLayout& l) {
  std::string out;
  const auto& props = l.get<1>();
  if (auto t = props.find("type"); t != props.end() && t->second.get<std::string>() == "separator") {
    out = "-";
  } else if (auto label = props.find("label"); label != props.end()) {
    out = label->second.get<std::string>();
  }
  if (!l.get<2>().empty()) {
    out += "(";
    for (size_t i = 0; i < l.get<2>().size(); ++i) {
      if (i) out += ",";
      out += read_menu_layout(l.get<2>()[i].get<MenuLayout>());
    }
    out += ")";
  }
  return out;
}

}  // namespace platform::dbus_testing
