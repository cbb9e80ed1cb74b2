'use strict';
// The Downloads screen as the tests read and click it, through `driver()`,
// the current WebDriver session (a restart of the application brings a new one).
const { waitFor } = require('./harness.cjs');

const UNITS = { B: 1, KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3, TB: 1024 ** 4 };

// The bytes a card's state line counts ("1.50 MB/s · 30.00 MB / 200.00 MB",
// "Paused · 30.00 MB", a completed size), not its speed; null for a line
// without a count.
function shownBytes(line) {
  const found = /([\d.]+) (B|KB|MB|GB|TB)(?!\/s)/.exec(line);
  return found ? Number(found[1]) * UNITS[found[2]] : null;
}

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

module.exports = { downloadsScreen, shownBytes };
