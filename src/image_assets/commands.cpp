/*
 * Hands the caller's registry to each part's register function in turn; a new part's commands stay
 * unbound until its call joins this list.
 */
#include "image_assets/commands.h"

#include "image_assets/file_writing.h"

namespace tova {

void register_image_assets_commands(CommandRegistry& registry) {
  register_image_read_commands(registry);
  register_thumbnail_commands(registry);
  register_image_delete_commands(registry);
  register_ocr_image_commands(registry);
  register_annotation_commands(registry);
  register_dedup_preference_commands(registry);
  register_file_writing_commands(registry);
}

}  // namespace tova
