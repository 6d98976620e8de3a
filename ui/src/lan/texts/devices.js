// Texts of the LAN screens (devices), per UI language; spread into the window's one text table.
export const LAN_DEVICES_TEXTS = Object.freeze({
  zh_CN: Object.freeze({}),
  en_US: Object.freeze({}),
});
