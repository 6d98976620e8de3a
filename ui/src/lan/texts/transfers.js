// Texts of the LAN screens (transfers), per UI language; spread into the window's one text table.
export const LAN_TRANSFERS_TEXTS = Object.freeze({
  zh_CN: Object.freeze({}),
  en_US: Object.freeze({}),
});
