// Test support: AI-access settings as the native side answers them, for the page's tests.

// The grants of a fresh installation: device transfer alone.
export const defaultPermissions = () => ({
  images: false, paste: false, references: false, transfer: true, groups: false, tags: false, favorites: false,
  readText: { images: false, paste: false }, readNotes: false, imagePaths: { images: false, paste: false },
  actions: { createRecords: false, editText: false, removeTags: false, removeFavorites: false, manageGroups: false, managePins: false, suggestCleanup: false },
});

// A settings view with AI access off on the default port; `change` replaces members.
export const settingsView = (change = {}) => ({
  integrationVersion: '1.4.0',
  realtimeTextEnabled: true,
  aiEnabled: false,
  permissions: defaultPermissions(),
  recordFilter: {
    privateRecords: 'exclude', excludeFavorites: false, excludeGrouped: false, excludeArchived: false,
    excludedTagIds: [], excludedReferenceFolders: [], fromMs: null, toMs: null,
  },
  recordQueryLimits: { images: 20, paste: 20, references: 20 },
  running: false,
  port: 19422,
  endpoint: 'http://127.0.0.1:19422/mcp',
  allowedFolders: ['/home/me/docs'],
  restrictFileAccess: true,
  error: null,
  automationVersion: 0,
  ...change,
});
