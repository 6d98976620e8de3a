// The application a record came from, as its producers see it and the records store it.
#pragma once

#include <string>

namespace tova {

// An application's identity: `id` is the platform, ":" and the lower-case hex SHA-256 of its
// identifier (on Linux the desktop entry's file name without ".desktop"); `path` the canonical
// entry file.
struct ApplicationInfo {
  std::string id;
  std::string name;
  std::string path;
  std::string platform;
  bool operator==(const ApplicationInfo&) const = default;
};

// How an application was tied to a record, in its stored order; `Foreground` is the one inferred kind.
enum class SourceEvidence {
  ClipboardOwner = 0,
  ApplicationDeclared = 1,
  ApplicationHistory = 2,
  ScreenshotRegion = 3,
  ScreenshotForeground = 4,
  Foreground = 5,
};

// An application seen by a producer of records, with how it was seen.
struct ObservedApplication {
  ApplicationInfo application;
  SourceEvidence evidence = SourceEvidence::Foreground;
  bool operator==(const ObservedApplication&) const = default;
};

}  // namespace tova
