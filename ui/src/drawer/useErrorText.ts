// The drawer's views word a failed command as every other view does.
export { useErrorDetail, useErrorText } from '../views/useErrorText';
