// The date library with the English and Chinese locales.
import dayjs from 'dayjs';
import en from 'dayjs/locale/en';
import zhCn from 'dayjs/locale/zh-cn';

export function registerDateLocales() {
  dayjs.locale(en, null, true);
  dayjs.locale(zhCn, null, true);
}

export default dayjs;
