// The LAN sync commands: one typed function per command, argument and reply types from the
// native handlers' record descriptions.
// (Being written: the types below are the names the LAN screens import; their fields follow.)
export interface LanSyncStatus {
  [field: string]: unknown;
}

export interface LanDiscoveryStatus {
  [field: string]: unknown;
}
