'use strict';
// The Downloads screen as the tests read and click it, through `driver()`,
// the current WebDriver session (a restart of the application brings a new one).
const { waitFor } = require('./harness.cjs');

function downloadsScreen(driver) {
  const page = (script, ...args) => driver().executeScript(script, ...args);
  const cards = () => page(`return [...document.querySelectorAll('[data-task]')].map((c) => ({ id: c.dataset.task, status: c.dataset.status,
    line: c.querySelector('[data-state]').textContent.replace(/\\s+/g, ' ').trim(), title: c.querySelector('[data-title]').textContent }))`);
  const card = async (id) => (await cards()).find((c) => c.id === id);
  const click = (selector) => page(`const el = document.querySelector(arguments[0]); if (!el) throw new Error('no ' + arguments[0]); el.click();`, selector);

  async function waitStatus(id, status, ms = 30000) {
    let last;
    return waitFor(`task ${id} ${status}`, async () => {
      last = await card(id);
      return last?.status === status && last;
    }, ms).catch((error) => {
      throw new Error(`${error.message}; card: ${JSON.stringify(last)}`);
    });
  }

  return { page, cards, card, click, waitStatus };
}

module.exports = { downloadsScreen };
