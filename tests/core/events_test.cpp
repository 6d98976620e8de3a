#include <gtest/gtest.h>

#include <stdexcept>

#include "core/events.h"

using namespace tova;

TEST(Events, EveryListenerHearsEachEventUntilRemoved) {
  EventEmitter emitter;
  std::vector<std::string> a, b;
  int id_a = emitter.add_listener([&](std::string_view name, const json::Value& payload,
                                      std::string_view target) {
    a.push_back(std::string(name) + " " + json::to_compact(payload) + " " + std::string(target));
  });
  emitter.add_listener([&](std::string_view, const json::Value&, std::string_view) {
    throw std::runtime_error("window gone");  // one failing listener does not stop the others
  });
  emitter.add_listener([&](std::string_view name, const json::Value&, std::string_view) {
    b.push_back(std::string(name));
  });
  emitter.emit("privacy-management-changed", json::Value(json::Object{{"count", json::Value(1)}}));
  emitter.emit_to("main", "application-quit-requested", json::Value(3));
  emitter.remove_listener(id_a);
  emitter.emit("ai-workspace-changed", json::Value());
  EXPECT_EQ(a, (std::vector<std::string>{R"(privacy-management-changed {"count":1} )",
                                         "application-quit-requested 3 main"}));
  EXPECT_EQ(b, (std::vector<std::string>{"privacy-management-changed",
                                         "application-quit-requested", "ai-workspace-changed"}));
}
