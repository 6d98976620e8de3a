// Binds the receive worker into the session follow-up (the file-transfer worker slot).
#pragma once

namespace tova::lan_sync {

void install_lan_file_worker();

}  // namespace tova::lan_sync
