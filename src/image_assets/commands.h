// The commands of the image assets module; each part binds its own in its file.
#pragma once

namespace tova {

class CommandRegistry;

// read_image_asset_binary, read_image_file_binary, read_image_file, check_path_exists
void register_image_read_commands(CommandRegistry& registry);
// read_image_thumbnail_binary
void register_thumbnail_commands(CommandRegistry& registry);
// delete_image_file
void register_image_delete_commands(CommandRegistry& registry);
// save_ocr_image_binary, save_imported_ocr_image_binary, save_ocr_image
void register_ocr_image_commands(CommandRegistry& registry);
// upsert_/get_/delete_image_annotation_document, save_annotated_image_binary
void register_annotation_commands(CommandRegistry& registry);
// set_image_dedup_preferences
void register_dedup_preference_commands(CommandRegistry& registry);
// write_file: register_file_writing_commands (file_writing.h)

// Every command above.
void register_image_assets_commands(CommandRegistry& registry);

}  // namespace tova
