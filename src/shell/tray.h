// The agent's tray icon: a StatusNotifier item made through an AppIndicator
// library loaded at run time, with a menu of plain items. Main thread only.
#pragma once

#include "util/result.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pelmor::shell {

// The libraries tried, in this order; the first that loads is used.
inline constexpr const char* tray_libraries[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1",
                                                 "libayatana-appindicator3.so", "libappindicator3.so"};

struct TrayItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

class TrayIcon {
 public:
  // `id`: the item's identifier on the bus; `icon`: its image; `on_item`
  // gets the chosen item's id. The item is made once the session bus is
  // connected. Without an AppIndicator library, a session bus or a
  // StatusNotifier host, or when the library cannot make the item, there is
  // no visible icon: that is said once on standard error and is not an
  // error; where the library falls back to the older X tray, the icon is
  // there, with the same looks, and the line says so. An error is a menu
  // that cannot be made or an image that cannot be written.
  static Result<std::unique_ptr<TrayIcon>> make(const std::string& id, GdkPixbuf* icon,
                                                std::vector<TrayItem> items,
                                                std::function<void(const std::string&)> on_item);
  // Shows `image` as the icon, named `name` on the bus (written once into
  // the icon's directory), and `title` as its title (the X tray's icon: its
  // tooltip). An item not yet on the bus takes the newest look once there.
  Status show_state(const std::string& name, GdkPixbuf* image, const std::string& title);

  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

 private:
  TrayIcon() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmor::shell
