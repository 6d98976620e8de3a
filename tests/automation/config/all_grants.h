// AI-access permissions with every grant on, for tests of what the permission gate lets through.
#pragma once

#include "automation/config/model.h"

namespace tova::testing {

inline automation::Permissions all_ai_grants() {
  automation::Permissions p;
  p.images = p.paste = p.references = p.transfer = p.groups = p.tags = p.favorites = true;
  p.read_text = {true, true};
  p.read_notes = true;
  p.image_paths = {true, true};
  p.actions = {true, true, true, true, true, true, true};
  return p;
}

}  // namespace tova::testing
