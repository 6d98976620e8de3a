// A system permission as the in-memory twins play it: granted or not without asking, whether one
// request grants it (a grant then holds), and how often each was asked. The twin guards it.
#pragma once

namespace tova {

struct ScriptedPermission {
  bool granted = true;
  bool request_grants = true;
  int preflights = 0;
  int requests = 0;

  bool preflight() {
    ++preflights;
    return granted;
  }
  bool request() {
    ++requests;
    if (request_grants) granted = true;
    return granted;
  }
};

}  // namespace tova
