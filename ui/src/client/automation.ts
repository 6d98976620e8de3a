// The device-transfer and AI-access commands: one typed function per command, argument and reply
// types following the native records key for key, in their wire order.

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

// Text reading and image paths, per content workspace.
export interface ContentWorkspaces {
  images: boolean;
  paste: boolean;
}

// The changes AI clients may make.
export interface ActionPermissions {
  createRecords: boolean;
  editText: boolean;
  removeTags: boolean;
  removeFavorites: boolean;
  manageGroups: boolean;
  managePins: boolean;
  suggestCleanup: boolean;
}

// What AI clients may see and do.
export interface AiPermissions {
  images: boolean;
  paste: boolean;
  references: boolean;
  transfer: boolean;
  groups: boolean;
  tags: boolean;
  favorites: boolean;
  readText: ContentWorkspaces;
  readNotes: boolean;
  imagePaths: ContentWorkspaces;
  actions: ActionPermissions;
}

// Records hidden from AI clients. Times are milliseconds since the Unix epoch, null when unset.
export interface AiRecordFilter {
  privateRecords: 'exclude' | 'redact';
  excludeFavorites: boolean;
  excludeGrouped: boolean;
  excludeArchived: boolean;
  excludedTagIds: string[];
  excludedReferenceFolders: string[];
  fromMs: number | null;
  toMs: number | null;
}

// The page size of one listing per workspace, each 1 to 100.
export interface AiRecordQueryLimits {
  images: number;
  paste: number;
  references: number;
}

// The AI-access settings as the window sees them (never the token), from the commands and from
// the "device-transfer-settings-changed" event.
export interface DeviceTransferSettingsView {
  integrationVersion: string;
  realtimeTextEnabled: boolean;
  aiEnabled: boolean;
  permissions: AiPermissions;
  recordFilter: AiRecordFilter;
  recordQueryLimits: AiRecordQueryLimits;
  // The local endpoint is running.
  running: boolean;
  port: number;
  // "http://127.0.0.1:<port>/mcp".
  endpoint: string;
  allowedFolders: string[];
  restrictFileAccess: boolean;
  // The endpoint's last start failure.
  error: string | null;
  // The guard handed back with target and live-text changes ("TRANSFER_INPUT_CHANGED" when stale).
  automationVersion: number;
}

// The receiving devices: every connected device, or the listed ones in order.
export type Target = { mode: 'all' } | { mode: 'selected'; deviceIds: string[] };

// The recipients stored for one LAN session, with the window's change counter (0 before any).
export interface DeviceTransferTargets {
  target: Target;
  revision: number;
}

// A change of the recipients: `revision` rises with every change (never 0); `automationVersion`
// is the settings view's.
export interface DeviceTransferTargetsChange {
  localPeerId: string;
  target: Target;
  revision: number;
  automationVersion: number;
}

// What an AI client last wrote into the transfer editor.
export interface DeviceTransferInput {
  version: number;
  localPeerId: string;
  targets: string[];
  target: Target;
  text: string;
  submitted: boolean;
  submittedAt: number | null;
  liveVersion: number | null;
  error: string | null;
}

// The configuration an AI client takes to reach the local endpoint. It carries the bearer token:
// it is shown for copying and never kept, logged or stored by the window.
export interface McpClientConfig {
  mcpServers: {
    tovaline: {
      type: 'http';
      url: string;
      headers: { Authorization: string };
    };
  };
}

// Visible records on one local day ("YYYY-MM-DD").
export interface AiRecordDay {
  date: string;
  count: number;
}

// Visible path references in one folder; the received pseudo folder "tovaline:received/" lists
// the folders of the received ones as `members`.
export interface AiReferenceFolder {
  path: string;
  count: number;
  members?: string[];
}

// How many records AI clients can see under the current settings.
export interface AiRecordCounts {
  images: number;
  paste: number;
  references: number;
  timeline: { images: AiRecordDay[]; paste: AiRecordDay[]; references: AiRecordDay[] };
  referenceFolders: AiReferenceFolder[];
}

// One save of the AI-access configuration. Every member is sent: the window always edits the
// whole configuration, so nothing is left to the stored value by omission.
export interface DeviceTransferAiConfigChange {
  enabled: boolean;
  allowedFolders: string[];
  restrictFileAccess: boolean;
  port: number;
  permissions: AiPermissions;
  recordFilter: AiRecordFilter;
  recordQueryLimits: AiRecordQueryLimits;
}

export function automationCommands(call: Call) {
  return {
    getDeviceTransferSettings: () => call<DeviceTransferSettingsView>('get_device_transfer_settings'),
    // Answers the target all with revision 0 until recipients are stored for this session.
    getDeviceTransferTargets: (localPeerId: string) =>
      call<DeviceTransferTargets>('get_device_transfer_targets', { localPeerId }),
    setDeviceTransferTargets: (change: DeviceTransferTargetsChange) =>
      call<null>('set_device_transfer_targets', {
        localPeerId: change.localPeerId,
        target: change.target,
        revision: change.revision,
        automationVersion: change.automationVersion,
      }),
    // The main window only; "TRANSFER_AI_DISABLED" while AI access is off.
    getDeviceTransferAiConfig: () => call<McpClientConfig>('get_device_transfer_ai_config'),
    // Null when no input waits.
    getDeviceTransferInput: () => call<DeviceTransferInput | null>('get_device_transfer_input'),
    ackDeviceTransferInput: (version: number) => call<null>('ack_device_transfer_input', { version }),
    // The main window only; answers the settings view after the change.
    resetDeviceTransferAiToken: () => call<DeviceTransferSettingsView>('reset_device_transfer_ai_token'),
    setDeviceTransferRealtime: (enabled: boolean) =>
      call<DeviceTransferSettingsView>('set_device_transfer_realtime', { enabled }),
    // The main window only; answers the settings view after the change, which also comes as the
    // "device-transfer-settings-changed" event.
    configureDeviceTransferAi: (change: DeviceTransferAiConfigChange) =>
      call<DeviceTransferSettingsView>('configure_device_transfer_ai', {
        enabled: change.enabled,
        allowedFolders: change.allowedFolders,
        restrictFileAccess: change.restrictFileAccess,
        port: change.port,
        permissions: change.permissions,
        recordFilter: change.recordFilter,
        recordQueryLimits: change.recordQueryLimits,
      }),
    // The main window only.
    getDeviceTransferAiRecordCounts: () => call<AiRecordCounts>('get_device_transfer_ai_record_counts'),
  };
}
