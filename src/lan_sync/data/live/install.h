// Start-up binding of the live-text layer.
#pragma once

namespace tova::lan_sync {

// Starts a live-text thread with every session.
void install_lan_live_text();

}  // namespace tova::lan_sync
