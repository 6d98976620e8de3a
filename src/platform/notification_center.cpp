#include "platform/notification_center.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tova {

std::string notification_body_as_sent(const std::vector<std::string>& capabilities, std::string_view body) {
  if (std::find(capabilities.begin(), capabilities.end(), kBodyMarkupCapability) == capabilities.end())
    return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

struct NotificationCenterSlot {
  std::mutex mutex;
  std::shared_ptr<NotificationCenter> installed;  // guarded by mutex
  std::shared_ptr<NotificationCenter> system;     // guarded by mutex; made on first use
};

// Leaked: a command on a blocking worker may still ask for the center while the process exits.
NotificationCenterSlot& notification_center_slot() {
  static NotificationCenterSlot& slot = *new NotificationCenterSlot();
  return slot;
}

}  // namespace

std::shared_ptr<NotificationCenter> notification_center() {
  NotificationCenterSlot& slot = notification_center_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.installed) return slot.installed;
  if (!slot.system) slot.system = make_dbus_notification_center();
  return slot.system;
}

void set_notification_center(std::shared_ptr<NotificationCenter> center) {
  NotificationCenterSlot& slot = notification_center_slot();
  std::lock_guard lock(slot.mutex);
  slot.installed = std::move(center);
}

}  // namespace tova
