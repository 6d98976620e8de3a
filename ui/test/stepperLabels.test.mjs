import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { installDom } from '../testing/dom.mjs';
import { nameNumberSteppers } from '../src/boot/stepperLabels.js';

let dom;
before(() => {
  dom = installDom();
});
after(async () => {
  await dom.close();
});

// A number field's steppers as the component library draws them, with its own English names.
function numberField() {
  const field = document.createElement('div');
  field.className = 'ant-input-number';
  field.innerHTML = '<span role="button" aria-label="Increase Value" class="ant-input-number-action ant-input-number-action-up"></span>'
    + '<span role="button" aria-label="Decrease Value" class="ant-input-number-action ant-input-number-action-down"></span>';
  return field;
}
const names = (root) => [...root.querySelectorAll('[role=button]')].map((el) => el.getAttribute('aria-label'));
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('number steppers', () => {
  it('are named in the window\'s language, when drawn and when the library names them again', async () => {
    for (const [lang, expected] of [['zh-CN', ['增加', '减少']], ['en-US', ['Increase', 'Decrease']]]) {
      document.documentElement.lang = lang;
      document.body.innerHTML = '';
      const before = numberField();
      document.body.append(before);
      const stop = nameNumberSteppers(document.body);
      assert.deepEqual(names(before), expected, `${lang}: drawn before`);
      const later = numberField();
      document.body.append(later);
      await settled();
      assert.deepEqual(names(later), expected, `${lang}: drawn later`);
      later.querySelector('.ant-input-number-action-up').setAttribute('aria-label', 'Increase Value');
      await settled();
      assert.deepEqual(names(later), expected, `${lang}: named again by the library`);
      stop();
    }
  });
});
