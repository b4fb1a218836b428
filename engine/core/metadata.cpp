// Game metadata rows (first cut: interface only).
#include "engine/core/metadata.h"

GameMetadata game_metadata;
const GameMetadataRow* metadata_rows() { return nullptr; }
bool metadata_define_cvars() { return false; }
MetadataResult metadata_load(const char*) { return MetadataResult::failed; }
void metadata_apply_orientation() {}
